#!/usr/bin/python3
"""Writes RESULTS.md from the figures of one bench/run: hyperfine's JSON exports (tag-N.json,
one a block of rounds, scan.json, video-tag.json, video-scan.json), memory.txt and the text files of bench/videos
(video-*.txt), all in RESULTS_DIR. Prints the budget lines and exits with status 1 when one is
over.

  report.py RESULTS_DIR RESULTS.md

A ratio is the median time of one command over the median of the other. Its range pairs the
i-th round of one with the i-th round of the other (hyperfine runs all rounds of a command
before the next command), so it shows how far the machine's noise moves the ratio.
"""

import json
import os
import platform
import statistics
import subprocess
import sys
import time

MB = 1 << 20


def load(path):
    with open(path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def load_blocks(results_dir, name):
    """The rounds of hyperfine's exports NAME-1.json, NAME-2.json ... in one, block after block:
    round i of one command and round i of another then ran in the same block."""
    merged, block = {}, 1
    while os.path.exists(os.path.join(results_dir, "%s-%d.json" % (name, block))):
        for command, r in load(os.path.join(results_dir, "%s-%d.json" % (name, block))).items():
            merged.setdefault(command, {"command": command, "times": []})["times"] += r["times"]
        block += 1
    return merged


def median(result):
    return statistics.median(result["times"])


def ratio(a, b):
    """The ratio of medians of a over b, and the lowest and highest round-by-round ratio."""
    rounds = [x / y for x, y in zip(a["times"], b["times"])]
    return median(a) / median(b), min(rounds), max(rounds)


def fmt_ratio(r):
    mid, low, high = r
    return "%.3f (%.3f–%.3f)" % (mid, low, high)


def verdict(ok):
    return "not measured" if ok is None else "within" if ok else "OVER"


def tool_version(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout
        return out.strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        return "unknown"


def times_table(results, names):
    rows = ["| command | median | fastest | slowest | rounds |", "|---|---|---|---|---|"]

    def text(t):
        # Passes with nothing to do take milliseconds: seconds to three places would hide them.
        return "%.2f ms" % (t * 1000) if t < 0.1 else "%.3f s" % t

    for name in names:
        r = results[name]
        rows.append("| %s | %s | %s | %s | %d |" % (
            name, text(median(r)), text(min(r["times"])), text(max(r["times"])),
            len(r["times"])))
    return rows


def strace_counts(path):
    """The calls and errors by system call of a `strace -c` summary ("total" among them), or
    None when there is none."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 5 or not fields[0].replace(".", "").isdigit():
            continue
        counts[fields[-1]] = (int(fields[3]), int(fields[4]) if len(fields) == 6 else 0)
    return counts


def syscalls_section(path, files, intro):
    """The system calls of one idle pass by kind, from `strace -c`, as a table."""
    counts = strace_counts(path)
    if counts is None:
        return ["strace was not available: no count of system calls.", ""]
    total = counts.pop("total", None)
    rows = sorted(((calls, errors, name) for name, (calls, errors) in counts.items()),
                  key=lambda r: (-r[0], r[2]))
    out = [
        "System calls of one pass with nothing to do over %s files (`strace -f -c`), by" % files,
        "kind. %s" % intro,
        "",
        "| system call | calls | errors |",
        "|---|---|---|",
    ]
    out += ["| %s | %d | %s |" % (name, calls, errors or "") for calls, errors, name in rows]
    if total:
        out.append("| total | %d | %d |" % total)
    out.append("")
    return out


def folder_count(results_dir, n):
    """How many folders the pass walks in the tree of n files (bench/run's list)."""
    try:
        with open(os.path.join(os.path.dirname(results_dir), "run", "folders-%d.list" % n)) as f:
            return "%d" % sum(1 for _ in f)
    except OSError:
        return "?"


def mean_pass(full_ms, idle_ms, period_min):
    """The mean cost of a pass every 5 minutes with one full walk in period_min minutes."""
    passes = period_min / 5
    return (full_ms + (passes - 1) * idle_ms) / passes


# The photos of the tagging comparison (bench/run).
TAG_PHOTOS = 100

# The calls of the per-photo table, in the order of a replace; the others are start-up, the bus
# and the walk's directories.
TAG_CALLS = ["openat", "newfstatat", "fcntl", "read", "write", "copy_file_range", "fchmod",
             "utimensat", "sync_file_range", "fsync", "close", "rename", "unlink"]


def tag_syscalls_section(results_dir):
    """The system calls per photo of the tagging pass against the I/O limit, as a table."""
    lm = strace_counts(os.path.join(results_dir, "strace-tag-lodemark.txt"))
    io = strace_counts(os.path.join(results_dir, "strace-tag-iolimit.txt"))
    if lm is None or io is None:
        return ["strace was not available: no count of system calls.", ""]
    out = [
        "System calls per photo (`strace -f -c` of one round, over %d):" % TAG_PHOTOS,
        "",
        "| call | lodemark | iolimit |",
        "|---|---|---|",
    ]
    for name in TAG_CALLS:
        out.append("| %s | %.2f | %.2f |" % (name, lm.get(name, (0, 0))[0] / TAG_PHOTOS,
                                            io.get(name, (0, 0))[0] / TAG_PHOTOS))
    out += [
        "",
        "Per photo beyond iolimit's: the walk's check (the photo's status by name, an open, a",
        "status query of the open file and one read of its metadata, about 33 kB: it decides",
        "whether positioning goes on at all); at the photo's turn one more open, with its status",
        "query, one read of the metadata again (from the page cache; the new file's plan is made",
        "from it) and the lease that tells whether a camera still writes the photo (three fcntl",
        "calls), asked again just before the rename; the status of the photo for its mode before",
        "the pending file is made and the pending file's own (its mode is changed only where the",
        "umask took bits); the status compared just before the rename. The image data is copied",
        "by the kernel (copy_file_range) and never read into memory; each pending file's",
        "write-back is begun once it is written (sync_file_range), so that the flushes of a batch",
        "overlap. The seen cache records the new file from what the pass knows of it, without a",
        "status query. The probe that places the pending files (two files made and closed, a",
        "rename, a removal) runs once for the folder, not once per photo.",
        "",
    ]
    return out


def read_pairs(path):
    """The lines of a results text file, each split into words."""
    with open(path) as f:
        return [line.split() for line in f if line.strip()]


def size_text(n):
    if abs(n) >= MB:
        return "%.1f MiB" % (n / MB)
    return "%.1f KiB" % (n / 1024)


def system_ms(result):
    """The mean CPU time a command spent in the kernel, in milliseconds."""
    return 1000 * result["system"]


class Videos:
    """The figures of bench/videos."""

    def __init__(self, results_dir):
        path = lambda name: os.path.join(results_dir, name)
        self.tag = load(path("video-tag.json"))
        self.scan = load(path("video-scan.json"))
        files = {w[0]: [int(x) for x in w[1:]] for w in read_pairs(path("video-file.txt"))}
        self.moov_at, self.moov_size, self.size = files["moov"]
        self.tagged_moov_size = files["tagged-moov"][1]
        self.space = {}  # name: (file system type, used before, used after)
        self.no_reflink = None  # why the file system that shares blocks was not measured
        for w in read_pairs(path("video-space.txt")):
            if w[0] == "unavailable":
                self.no_reflink = " ".join(w[1:])
            else:
                self.space[w[0]] = (w[1], int(w[2]), int(w[3]))
        self.peaks, self.big, self.big_moov = [], 0, 0
        for w in read_pairs(path("video-memory.txt")):
            if w[0] == "movie":
                self.big, self.big_moov = int(w[1]), int(w[2])
            else:
                self.peaks.append(int(w[1]) * 1024)
        times = {w[0]: int(w[1]) for w in read_pairs(path("video-time.txt"))}
        self.generated, self.took = times["generate"], times["total"]

    def added(self, name):
        _, before, after = self.space[name]
        return after - before


def videos_section(v, r_tag, r_scan):
    mb = v.size / 1e6
    lines = [
        "## 4. Videos",
        "",
        "bench/videos, on a private bus of its own with the same provider. The movies are raw",
        "1920×1080 video ('2vuy', 4 MB a frame) from ffmpeg's test source, written as a camera",
        "writes them: the media data first, the movie box (moov) last.",
        "The part took %d s%s."
        % (v.took, ", of which %d s making data not kept from an earlier run" % v.generated
           if v.generated else " (its data kept from an earlier run)"),
        "",
        "### 4.1 Tagging a %.0f MB movie" % mb,
        "",
        "The release binary over a video directory holding one movie of %d bytes (moov of %d"
        % (v.size, v.moov_size),
        "bytes at its end; %d after tagging), its picture directory empty, against the copy"
        % v.tagged_moov_size,
        "floor (`bench/iolimit.c -stream`): the movie read and written through a 1 MiB buffer",
        "to a pending file beside it with read and write, as cp copies, its times restored,",
        "flushed to storage with fsync and renamed over it. Each round starts from a fresh copy",
        "(modification time now) that is on storage before the round. lodemark copies the",
        "media data with copy_file_range, which on %s copies inside the kernel (no block is" %
        v.space["bench"][0],
        "shared), writes the new moov and flushes: the same I/O as the floor, less the trips",
        "through user space. The tagged movie reads back with the position",
        "(`exiftool -n -GPSCoordinates`), its bytes before moov are unchanged (`cmp`), a",
        "second pass finds it already tagged and leaves it as it is (the seen cache gains the",
        "record of its folder, whose times the tagging moved), and a third writes nothing.",
        "",
    ]
    lines += times_table(v.tag, ["lodemark", "copy floor"])
    lines += [
        "",
        "| ratio | median (range) |",
        "|---|---|",
        "| lodemark / copy floor | %s |" % fmt_ratio(r_tag),
        "",
        "Time in the kernel (hyperfine's mean system time): lodemark %.0f ms, the copy floor"
        % system_ms(v.tag["lodemark"]),
        "%.0f ms. Both wait for the movie's data to reach storage; the floor also moves every"
        % system_ms(v.tag["copy floor"]),
        "byte through user space, which the kernel's copy spares lodemark.",
        "",
        "### 4.2 Space added by tagging it",
        "",
        "The movie is copied to the file system and kept under a second name (a hard link), as",
        "the original is kept until the rename (or by a snapshot or a backup); the space in use",
        "(statfs: blocks less free blocks) is read after sync before and after a tagging pass.",
        "The difference is what the pass needs beside the original; the movie itself is %s."
        % size_text(v.size),
        "",
        "| file system | in use before | in use after | added |",
        "|---|---|---|---|",
    ]
    labels = {"xfs-reflink": "XFS with reflink (`mkfs.xfs -m reflink=1`, 1 GiB on a loop device)",
              "bench": "the bench's own (%s)"}
    for name in ["xfs-reflink", "bench"]:
        if name not in v.space:
            continue
        fstype, before, after = v.space[name]
        lines.append("| %s | %d bytes | %d bytes | %s |" % (
            labels[name].replace("%s", fstype), before, after, size_text(after - before)))
    if v.no_reflink is not None:
        lines += ["", "No file system that shares blocks could be made here: %s." %
                  v.no_reflink]
    lines += [
        "",
        "On XFS with reflink the kernel shares the blocks of the media data between the old",
        "and the new movie: what takes new space is the last, partly filled block of the media",
        "data, copied with the new moov behind it. On a file system that cannot share blocks",
        "the pass needs the movie's whole size again until the rename. The bench's file system",
        "is shared with other work on this machine, so its figure also moves by whatever else",
        "was written meanwhile.",
        "",
        "### 4.3 Peak memory over a 1 GB movie",
        "",
        "Maximum resident set size (`/usr/bin/time`) of a tagging pass over one movie of %d"
        % v.big,
        "bytes (moov of %d bytes, last), over %d rounds: %s MB. The media data is never read"
        % (v.big_moov, len(v.peaks), ", ".join("%.1f" % (p / MB) for p in v.peaks)),
        "into memory: the codec reads the top-level box headers and moov, and the kernel copies",
        "the rest. The movie is made afresh for each round and removed afterwards.",
        "",
        "### 4.4 A pass with nothing to do, with videos",
        "",
        "The 20,000-file tree of section 2 (young pictures already with GPS, the seen cache",
        "warm) and a video directory of 2,000 small videos (13 KB each) in a Camera folder,",
        "recorded between a day and six years ago. floor is `bench/walk.c -floor DIR -videos",
        "VDIR`: the walk floor of section 2 over the picture tree, then in the same process over",
        "the video tree, each video's status queried by its name in the open directory.",
        "\"photos\" are the same two without the video directory. The pass logs no eligible",
        "file, and leaves the seen cache as it was. As in section 2, the floor queries only",
        "the JPEGs of the picture tree; lodemark also queries its 400 raw (DNG) photos.",
        "Measured before the other video figures, so that the writes and removals of the",
        "movies do not fall on the rounds of one command and not on the other's.",
        "",
    ]
    lines += times_table(v.scan, ["lodemark", "floor", "lodemark photos", "floor photos"])
    lines += [
        "",
        "| ratio | median (range) |",
        "|---|---|",
        "| lodemark / floor, 20,000 files + 2,000 videos | %s |" % fmt_ratio(r_scan),
        "| lodemark / floor, 20,000 files | %s |" %
        fmt_ratio(ratio(v.scan["lodemark photos"], v.scan["floor photos"])),
        "",
    ]
    return lines


def main():
    results_dir, out_path = sys.argv[1], sys.argv[2]
    tag = load_blocks(results_dir, "tag")
    scan = load(os.path.join(results_dir, "scan.json"))
    peaks, largest = [], 0
    with open(os.path.join(results_dir, "memory.txt")) as f:
        for line in f:
            key, value = line.split()
            if key == "largest":
                largest = int(value)
            else:
                peaks.append(int(value) * 1024)

    with open(os.path.join(results_dir, "machine.txt")) as f:
        machine = f.read().strip()

    checks = []  # (what, value text, limit text, within)

    def check(what, r, limit):
        checks.append((what, fmt_ratio(r), "≤ %.2f" % limit, r[0] <= limit))

    lm = tag["lodemark"]
    r_io = ratio(lm, tag["iolimit"])
    r_et = ratio(lm, tag["exiftool"])
    r_e2 = ratio(lm, tag["exiv2"])
    check("tagging 100 photos: lodemark / I/O limit", r_io, 1.05)
    check("tagging 100 photos: lodemark / exiv2", r_e2, 1.00)
    check("tagging 100 photos: lodemark / exiftool", r_et, 0.7)

    full = load(os.path.join(results_dir, "scan-full.json"))
    r_floor = ratio(scan["lodemark 20000"], scan["floor 20000"])
    r_walk = ratio(scan["lodemark 20000"], scan["walk 20000"])
    r_grow = ratio(scan["lodemark 100000"], scan["lodemark 20000"])
    r_idle = ratio(scan["lodemark 100000"], scan["floor 100000"])
    r_fixed = ratio(scan["lodemark 100000"], scan["lodemark 0"])
    check("nothing to do, 100,000 files: lodemark / per-file floor", r_idle, 0.05)
    check("nothing to do, 100,000 files: lodemark / a pass over an empty folder", r_fixed, 2.0)
    check("nothing to do, 20,000 files: lodemark / walk floor", r_floor, 1.10)
    check("nothing to do, 20,000 files: lodemark / bare walk", r_walk, 1.00)
    check("nothing to do: lodemark 100,000 files / 20,000 files", r_grow, 5.5)

    peak = max(peaks)
    limit = 2 * largest + 8 * MB
    checks.append(("peak memory of a tagging pass",
                   "%.1f MB (%.2f× the largest photo)" % (peak / MB, peak / largest),
                   "≤ 2 × %.1f MB + 8 MB = %.1f MB" % (largest / MB, limit / MB),
                   peak <= limit))

    v = Videos(results_dir)
    r_vtag = ratio(v.tag["lodemark"], v.tag["copy floor"])
    check("tagging a %.0f MB movie: lodemark / copy floor" % (v.size / 1e6), r_vtag, 1.10)
    if "xfs-reflink" in v.space:
        added = v.added("xfs-reflink")
        checks.append(("space added by tagging it on XFS with reflink", size_text(added),
                       "< 1 MiB", added < MB))
    else:
        checks.append(("space added by tagging it on XFS with reflink",
                       "not measured: " + v.no_reflink, "< 1 MiB", None))
    vpeak = max(v.peaks)
    checks.append(("peak memory of a pass over a %.2f GB movie" % (v.big / 1e9),
                   "%.1f MB" % (vpeak / MB), "≤ 32 MB", vpeak <= 32 * MB))
    r_vscan = ratio(v.scan["lodemark"], v.scan["floor"])
    check("nothing to do, 20,000 files + 2,000 videos: lodemark / walk floor", r_vscan, 1.10)

    lines = [
        "# Whole-pass benchmark results",
        "",
        "Written by `make bench` (bench/run, then bench/report.py) on %s." %
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "Machine: %s, %s. %s, %s, %s." % (
            platform.machine(), machine,
            tool_version(["hyperfine", "--version"]),
            "exiftool " + tool_version(["exiftool", "-ver"]),
            tool_version(["exiv2", "--version"])),
        "The machine is shared and noisy: compare the ratios, not the times. A ratio is the",
        "ratio of medians; the range in brackets pairs round i of one command with round i of",
        "the other.",
        "",
        "## Budget",
        "",
        "| what | measured | budget | |",
        "|---|---|---|---|",
    ]
    for what, value, lim, ok in checks:
        lines.append("| %s | %s | %s | %s |" % (what, value, lim, verdict(ok)))

    lines += [
        "",
        "## 1. Tagging 100 photos of 4000×3000 (3–5 MB each)",
        "",
        "Fresh copies every round (modification time now, on storage before the round), a private",
        "bus whose simulated Hybris provider answers at once, `notify: never`. exiftool runs",
        "once over the directory with `-overwrite_original -P`; exiv2 once over all files with",
        "`-k`; iolimit (bench/iolimit.c) reads each file whole, writes it to a pending file,",
        "restores its times, flushes it to storage and renames it over the original, one file",
        "after the other; batched limit (`iolimit -batch 16`) does the same I/O in a pass's",
        "batches of 16: each pending file's write-back begun once it is written, then each",
        "flushed and renamed in turn. The rounds run in blocks of two, each block running all",
        "five commands, so that a busy spell of the machine falls on all of them; a ratio's",
        "range pairs rounds of one block.",
        "",
    ]
    lines += times_table(tag, ["lodemark", "iolimit", "batched limit", "exiftool", "exiv2"])
    lines += [
        "",
        "| ratio | median (range) |",
        "|---|---|",
        "| lodemark / iolimit | %s |" % fmt_ratio(r_io),
        "| lodemark / batched limit | %s |" % fmt_ratio(ratio(lm, tag["batched limit"])),
        "| lodemark / exiftool | %s |" % fmt_ratio(r_et),
        "| lodemark / exiv2 | %s |" % fmt_ratio(r_e2),
        "| exiv2 / iolimit | %s |" % fmt_ratio(ratio(tag["exiv2"], tag["iolimit"])),
        "| exiv2 / batched limit | %s |" % fmt_ratio(ratio(tag["exiv2"], tag["batched limit"])),
    ]
    lines += [
        "",
        "A pass writes its photos in batches whose flushes overlap, where iolimit waits for each",
        "photo's flush before it reads the next: so it takes less time than iolimit. The batched",
        "limit does that I/O in the pass's order, but reads each photo whole and writes it from",
        "memory, where a pass reads the metadata and has the kernel copy the image data. After its",
        "last rename a pass waits until the clock the kernel stamps file times with has passed",
        "its folders' times before it walks them again (a photo saved meanwhile must change a",
        "folder's time): the rest of one tick, a few milliseconds.",
        "",
        "exiv2 rewrites each file in place: no pending file, no flush to storage, no rename. A",
        "crash or a full disk during its write leaves a truncated picture, and its data reaches",
        "storage whenever the kernel writes it back, after the command has ended. lodemark and",
        "both limits wait for every picture's data to be on storage before the rename that makes",
        "it visible, so they pay for the write-back inside the measured time: the exiv2 /",
        "batched limit ratio is what that safety costs on this machine with the flushes",
        "overlapped, and it bounds what lodemark / exiv2 can reach.",
        "",
    ]
    lines += tag_syscalls_section(results_dir)
    lines += [
        "## 2. A pass with nothing to do",
        "",
        "A picture tree in a phone's layout (Camera/year/month, Screenshots, Default, messenger",
        "and download folders, videos, raw and PNG files among the JPEGs); 99 % of the files are",
        "older than two hours, the young ones already carry GPS and the seen cache is warm, its",
        "folder records included: the pass takes every folder as it was, with one status query",
        "of each, and lists none. floor (`bench/walk.c -floor`), the per-file floor, is the least",
        "a pass that lists every folder can do: it walks the tree in sorted order without the",
        "skipped folders, opening each directory by its name in its parent, and queries each",
        "JPEG's status once by its name in the open directory; it saves nothing. folders",
        "(`bench/walk.c -folders`), the per-folder floor, queries the status of each folder the",
        "pass walks (%s and %s in the two trees) from a list, lists none and saves nothing. walk"
        % (folder_count(results_dir, 20000), folder_count(results_dir, 100000)),
        "(bench/walk.c) walks as the floor does with each status queried by its whole path, and",
        "saves the young JPEGs to a small cache file with a flush and a rename, as a naive pass",
        "would; find runs `find DIR -name '*.jpg' -newermt '-2 hours'`. \"0\" is an empty",
        "picture folder: a pass's fixed cost.",
        "",
    ]
    lines += times_table(scan, ["lodemark 0", "floor 0", "walk 0",
                                "lodemark 20000", "floor 20000", "folders 20000", "walk 20000",
                                "find 20000", "lodemark 100000", "floor 100000", "folders 100000",
                                "walk 100000", "find 100000"])
    lines += [
        "",
        "| ratio | median (range) |",
        "|---|---|",
        "| lodemark / per-file floor, 100,000 files | %s |" % fmt_ratio(r_idle),
        "| lodemark / per-folder floor, 100,000 files | %s |" %
        fmt_ratio(ratio(scan["lodemark 100000"], scan["folders 100000"])),
        "| lodemark 100,000 files / empty folder | %s |" % fmt_ratio(r_fixed),
        "| lodemark 20,000 files / empty folder | %s |" %
        fmt_ratio(ratio(scan["lodemark 20000"], scan["lodemark 0"])),
        "| lodemark / floor, 20,000 files | %s |" % fmt_ratio(r_floor),
        "| lodemark / walk, 20,000 files | %s |" % fmt_ratio(r_walk),
        "| lodemark / find, 20,000 files | %s |" %
        fmt_ratio(ratio(scan["lodemark 20000"], scan["find 20000"])),
        "| lodemark / walk, 100,000 files | %s |" %
        fmt_ratio(ratio(scan["lodemark 100000"], scan["walk 100000"])),
        "| lodemark / find, 100,000 files | %s |" %
        fmt_ratio(ratio(scan["lodemark 100000"], scan["find 100000"])),
        "| lodemark, 100,000 / 20,000 files | %s |" % fmt_ratio(r_grow),
        "| lodemark / floor, empty folder | %s |" %
        fmt_ratio(ratio(scan["lodemark 0"], scan["floor 0"])),
        "| floor, 100,000 / 20,000 files | %s |" %
        fmt_ratio(ratio(scan["floor 100000"], scan["floor 20000"])),
        "",
        "On an empty folder (\"0\") a pass is only its start-up: with nothing new, the seen cache",
        "is read and left as it is. Like the floor, the program loads only the C library (and",
        "libm): it carries the C++ runtime, yaml-cpp and fmt's compiled part, and loads",
        "libsystemd only when a pass goes on the bus, which none does here.",
        "",
        "### The full walk",
        "",
        "At least once an hour a pass lists every folder, to find what no folder's times show",
        "(a file written in place in a folder taken as it was). Measured over 100,000 files, each",
        "round from the seen cache without its folder records, so that the pass lists every",
        "folder, makes the records anew and writes the cache, as the hourly walk does:",
        "",
    ]
    lines += times_table(full, ["lodemark 100000 full"])
    full_ms = median(full["lodemark 100000 full"]) * 1000
    idle_ms = median(scan["lodemark 100000"]) * 1000
    lines += [
        "",
        "A full walk costs %.0f times an idle pass. Its cost per pass falls with its period: over"
        % (full_ms / idle_ms),
        "the passes of one period, one full walk and the rest idle, the mean pass costs",
        "%.1f ms at 15 minutes, %.1f ms at 30 and %.1f ms at 54.5, against %.1f ms for an idle"
        % (mean_pass(full_ms, idle_ms, 15), mean_pass(full_ms, idle_ms, 30),
           mean_pass(full_ms, idle_ms, 54.5), idle_ms),
        "pass. So the period is the longest the hour allows: 1 hour less the timer's period and",
        "its 30 s of slack (54 min 30 s with a pass every 5 minutes), so that full walks lie at",
        "most an hour apart.",
        "",
    ]
    lines += syscalls_section(
        os.path.join(results_dir, "strace-100000.txt"), "100,000",
        "One newfstatat per folder, and two more for each\n"
        "of the folders where a photo lands directly, which the pass watches for changes while it\n"
        "runs; no picture's status is queried, and no folder is listed but the root (to find\n"
        "those folders) and the temporary directory; the rest is start-up, reading the\n"
        "configuration and the seen cache's folder records, and the three log lines. Nothing is\n"
        "created, renamed, removed or flushed.")
    lines += [
        "## 3. Peak memory of a tagging pass",
        "",
        "Maximum resident set size (`/usr/bin/time`) of the tagging pass of section 1, over %d"
        % len(peaks),
        "rounds: %s MB. Largest photo: %.2f MB. Peak / largest photo: %.2f." % (
            ", ".join("%.1f" % (p / MB) for p in peaks), largest / MB, peak / largest),
        "",
    ]
    lines += videos_section(v, r_vtag, r_vscan)
    with open(out_path, "w") as f:
        f.write("\n".join(lines))

    failed = False
    for what, value, lim, ok in checks:
        print("%-58s %-30s %s %s" % (what, value, lim, verdict(ok)))
        failed |= ok is False
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
