#!/usr/bin/python3
"""Writes the video fixtures of the isobmff tests into a directory: tiny movies (1 s or less,
64x48) made by the real muxers (GStreamer's mp4mux and qtmux with H.264 and AAC as a phone's
camera writes them, or H.264 and MP3 as GNOME Snapshot does, ffmpeg, exiftool's writer), then files crafted from them for the cases no
muxer writes. Every crafted file still decodes but for the broken ones.

Usage: make_videos.py OUT_DIR
Prints nothing and exits 0 when every file was made; exits 1 with the failing step otherwise.
"""

import os
import struct
import subprocess
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"edts", b"dinf"}


def run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, shell=True, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("make_videos: %s\n%s%s" % (cmd, r.stdout, r.stderr))


# Boxes as lists: [type, children or bytes, header length]. Only the containers on the way to
# the chunk offset tables and udta are opened.
def parse(b, start, end, top=False):
    boxes = []
    at = start
    while end - at >= 8:
        size, typ = struct.unpack(">I4s", b[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", b[at + 8:at + 16])[0]
            header = 16
        elif size == 0 and top:
            size = end - at
        body = (at + header, at + size)
        if typ in CONTAINERS:
            boxes.append([typ, parse(b, *body), header])
        else:
            boxes.append([typ, b[body[0]:body[1]], header])
        at += size
    return boxes


def serialize(boxes):
    out = b""
    for typ, content, header in boxes:
        body = serialize(content) if isinstance(content, list) else content
        if header == 16:
            out += struct.pack(">I4sQ", 1, typ, 16 + len(body)) + body
        else:
            out += struct.pack(">I4s", 8 + len(body), typ) + body
    return out


def find(boxes, typ):
    return [b for b in boxes if b[0] == typ]


def tables(moov):
    for trak in find(moov[1], b"trak"):
        for mdia in find(trak[1], b"mdia"):
            for minf in find(mdia[1], b"minf"):
                for stbl in find(minf[1], b"stbl"):
                    for box in stbl[1]:
                        if box[0] in (b"stco", b"co64"):
                            yield box


def entries(box):
    width = 8 if box[0] == b"co64" else 4
    count = struct.unpack(">I", box[1][4:8])[0]
    return [struct.unpack(">Q" if width == 8 else ">I", box[1][8 + i * width:8 + (i + 1) * width])[0]
            for i in range(count)]


def set_entries(box, values, wide):
    box[0] = b"co64" if wide else b"stco"
    fmt = ">%d%s" % (len(values), "Q" if wide else "I")
    box[1] = box[1][:4] + struct.pack(">I", len(values)) + struct.pack(fmt, *values)


def shift_offsets(moov, delta, wide=None):
    for t in tables(moov):
        w = (t[0] == b"co64") if wide is None else wide
        set_entries(t, [e + delta for e in entries(t)], w)


def front(path):
    """A moov-first file as its boxes, with moov's index."""
    b = open(path, "rb").read()
    top = parse(b, 0, len(b), True)
    i = [k for k, box in enumerate(top) if box[0] == b"moov"][0]
    return top, i


def craft_front(src, dst, change_moov, after_moov=b""):
    """Rewrites a moov-first file: moov changed by change_moov, then after_moov inserted after it,
    and the chunk offsets moved to where the media data lands."""
    top, i = front(src)
    old = len(serialize([top[i]]))
    change_moov(top[i])
    grown = len(serialize([top[i]])) - old + len(after_moov)
    shift_offsets(top[i], grown)
    data = serialize(top[:i + 1]) + after_moov + serialize(top[i + 1:])
    open(dst, "wb").write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    video = "videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48,framerate=15/1 ! x264enc"
    audio = "audiotestsrc num-buffers=8 ! audioconvert ! avenc_aac ! aacparse"
    mp3 = "audiotestsrc num-buffers=8 ! audioconvert ! lamemp3enc ! mpegaudioparse"
    ff_in = ("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
             "-f lavfi -i sine=frequency=440:duration=1 -c:v libx264 -c:a aac -shortest")
    steps = [
        # The phone camera's muxers: media data first, moov last, unless told otherwise.
        "gst-launch-1.0 -q %s ! mp4mux name=m ! filesink location=gst-mp4.mp4 %s ! m." % (video, audio),
        "gst-launch-1.0 -q %s ! mp4mux faststart=true name=m ! filesink location=gst-fast.mp4 %s ! m." % (video, audio),
        # GNOME Snapshot 49 and later, where an H.264 encoder is installed: H.264 and MP3.
        "gst-launch-1.0 -q %s ! mp4mux name=m ! filesink location=gst-mp3.mp4 %s ! m." % (video, mp3),
        "gst-launch-1.0 -q %s ! qtmux name=m ! filesink location=gst-qt.mov %s ! m." % (video, audio),
        "gst-launch-1.0 -q %s ! qtmux faststart=true name=m ! filesink location=gst-qt-fast.mov %s ! m." % (video, audio),
        "gst-launch-1.0 -q %s ! mp4mux fragment-duration=300 name=m ! filesink location=gst-frag.mp4 %s ! m." % (video, audio),
        "ffmpeg -v error -y %s ff.mp4" % ff_in,
        "ffmpeg -v error -y -i ff.mp4 -map 0 -c copy -movflags +faststart ff-fast.mp4",
        # A front moov with room left after it, in a free box.
        "ffmpeg -v error -y -i ff.mp4 -map 0 -c copy -moov_size 4096 ff-room.mp4",
        "ffmpeg -v error -y -i ff.mp4 -map 0 -c copy ff.mov",
        "ffmpeg -v error -y -i ff.mp4 -map 0 -c copy -movflags frag_keyframe+empty_moov ff-frag.mp4",
        # Already tagged: loci (MP4), ©xyz (QuickTime), the mdta key in udta/meta.
        "ffmpeg -v error -y -i ff.mp4 -map 0 -c copy -metadata location=+48.8583+002.2944/ ff-loci.mp4",
        "ffmpeg -v error -y -i ff.mp4 -map 0 -c copy -metadata location=+48.8583+002.2944/ ff-xyz.mov",
        "ffmpeg -v error -y -i ff.mp4 -map 0 -c copy -movflags use_metadata_tags "
        "-metadata com.apple.quicktime.location.ISO6709=+48.8583+002.2944/ ff-keys.mp4",
        # The key in moov/meta as Apple writes it, and ©xyz in udta/meta/ilst.
        "exiftool -q -o ex-keys.mov '-Keys:GPSCoordinates=48.85837, 2.29448, 35' ff.mov",
        "exiftool -q -o ex-ilst.mp4 '-ItemList:GPSCoordinates=48.85837, 2.29448' ff-fast.mp4",
    ]
    for step in steps:
        run(step, out)

    def path(name):
        return os.path.join(out, name)

    # A recording cut off in its media data, before moov was written.
    b = open(path("ff.mp4"), "rb").read()
    top = parse(b, 0, len(b), True)
    moov_at = len(serialize(top[:[t[0] for t in top].index(b"moov")]))
    open(path("cut.mp4"), "wb").write(b[:moov_at // 2])
    # Cut inside moov: moov's size runs past the end.
    open(path("cut-moov.mp4"), "wb").write(b[:moov_at + 200])
    # moov last, with size 0 ("to the end of the file").
    open(path("moov-zero.mp4"), "wb").write(b[:moov_at] + b"\0\0\0\0" + b[moov_at + 4:])
    # ffmpeg reserves 8 bytes (a free box) before mdat for a 64-bit size: use them.
    free_at = b.index(b"free") - 4
    mdat_size = struct.unpack(">I", b[free_at + 8:free_at + 12])[0]
    assert b[free_at + 12:free_at + 16] == b"mdat"
    open(path("mdat64.mp4"), "wb").write(
        b[:free_at] + struct.pack(">I4sQ", 1, b"mdat", mdat_size + 8) + b[free_at + 16:])

    # From the front-moov file: co64 tables; a free box too small to take the growth; no udta;
    # media data of size 0 ("to the end"); a 64-bit moov header.
    craft_front(path("ff-fast.mp4"), path("co64.mp4"), lambda m: shift_offsets(m, 0, wide=True))
    craft_front(path("ff-fast.mp4"), path("free-small.mp4"), lambda m: None,
                struct.pack(">I4s", 24, b"free") + bytes(16))
    craft_front(path("ff-fast.mp4"), path("no-udta.mp4"),
                lambda m: m.__setitem__(1, [c for c in m[1] if c[0] != b"udta"]))
    craft_front(path("ff-fast.mp4"), path("moov64.mp4"), lambda m: m.__setitem__(2, 16))
    b = open(path("ff-fast.mp4"), "rb").read()
    at = b.index(b"mdat") - 4
    open(path("mdat-zero.mp4"), "wb").write(b[:at] + b"\0\0\0\0" + b[at + 4:])


if __name__ == "__main__":
    main()
