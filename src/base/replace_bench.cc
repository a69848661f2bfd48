// Replaces files through the atomic file writer as a pass replaces the photos it tags, and
// times each step of it (bench/replace runs it).
//
//   replace_bench FLUSH PLACEMENT DIR COUNT SIZE [BATCH]
//
// writes COUNT files of SIZE bytes in DIR (made when missing), then replaces each once, BATCH
// files at a time (default 1): for each file of a batch, opens it, reads its first 64 kB (where
// a photo's metadata lies), opens a pending file, writes a new head of 32 kB from memory and
// has the kernel copy the rest from the old file, sets its times and begins its write-back;
// then, for each in order, commits it (the data's flush, the close, the rename). FLUSH says how
// the directory reaches storage: "each" (every commit flushes it), "once" (one flush after the
// last commit), "none" (never; the floor). PLACEMENT says where the pending files go: "probe"
// (a probe for every file) or "placed" (one record of placements for the run, so one probe for
// the directory). Prints the seconds the replaces took, the initial writes left out, then the
// seconds of each step summed over the files: read (the open, the status, the head's read),
// open (the target's status, the probe, the pending file's creation), write (the head, the
// copy, the times, the write-back begun), sync (the data's flush and the close), rename (with
// the directory's flush under "each", and the old file's removal), flush (the directory's,
// under "once").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/path.h"

namespace {

using Clock = std::chrono::steady_clock;

int Fail(const std::string& message) {
  std::fprintf(stderr, "replace_bench: %s\n", message.c_str());
  return 1;
}

// Seconds summed per step.
struct Steps {
  double read = 0, open = 0, write = 0, sync = 0, rename = 0, flush = 0;
};

// Adds the seconds since *from to *to and restarts *from.
void Lap(Clock::time_point* from, double* to) {
  const Clock::time_point now = Clock::now();
  *to += std::chrono::duration<double>(now - *from).count();
  *from = now;
}

// One file of a batch between its pending file's write and its commit.
struct Staged {
  int fd = -1;  // the old file, open until its commit, as a pass holds it
  std::optional<lodemark::atomicfile::Pending> pending;
};

}  // namespace

int main(int argc, char** argv) {
  using lodemark::atomicfile::DirectoryFlush;
  using lodemark::atomicfile::Pending;
  using lodemark::atomicfile::Placements;
  if (argc != 6 && argc != 7) {
    return Fail("usage: replace_bench each|once|none probe|placed DIR COUNT SIZE [BATCH]");
  }
  const std::string mode = argv[1];
  const std::string placement = argv[2];
  const std::string dir = argv[3];
  const int count = std::atoi(argv[4]);
  const size_t size = static_cast<size_t>(std::atol(argv[5]));
  const int batch = argc == 7 ? std::atoi(argv[6]) : 1;
  if (mode != "each" && mode != "once" && mode != "none") return Fail("unknown mode " + mode);
  if (placement != "probe" && placement != "placed") return Fail("unknown placement " + placement);
  if (batch < 1) return Fail("a batch holds at least one file");
  const std::string data(size, 'x');
  const size_t head = std::min<size_t>(size, 32 * 1024);
  const size_t metadata = std::min<size_t>(size, 64 * 1024);
  ::mkdir(dir.c_str(), 0755);
  auto name = [&](int i) { return lodemark::JoinPath(dir, "IMG_" + std::to_string(i) + ".jpg"); };
  for (int i = 0; i < count; ++i) {
    if (auto s = lodemark::atomicfile::WriteFile(name(i), data, {.mode = 0644}); !s) {
      return Fail(s.error().message());
    }
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(metadata);
  Steps steps;
  const Clock::time_point start = Clock::now();
  Clock::time_point at = start;
  DirectoryFlush later;
  Placements placements;
  for (int first = 0; first < count; first += batch) {
    std::vector<Staged> staged;
    for (int i = first; i < count && i < first + batch; ++i) {
      const std::string path = name(i);
      Staged s;
      s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (s.fd < 0) return Fail("open " + path);
      struct stat st;
      if (::fstat(s.fd, &st) != 0) return Fail("stat " + path);
      if (::read(s.fd, buffer.get(), metadata) != static_cast<ssize_t>(metadata)) {
        return Fail("read " + path);
      }
      Lap(&at, &steps.read);

      auto pending = Pending::Open(path, {.mode = 0600, .keep_target_mode = true},
                                   placement == "placed" ? &placements : nullptr);
      if (!pending) return Fail(pending.error().message());
      Lap(&at, &steps.open);

      if (auto w = pending->Write({buffer.get(), head}); !w) return Fail(w.error().message());
      if (auto c = pending->Copy(s.fd, head, size - head, path); !c) {
        return Fail(c.error().message());
      }
      const timespec times[2] = {st.st_mtim, st.st_mtim};
      if (::futimens(pending->fd(), times) != 0) return Fail("chtimes " + pending->path());
      pending->StartFlush();
      s.pending = std::move(*pending);
      staged.push_back(std::move(s));
      Lap(&at, &steps.write);
    }
    for (Staged& s : staged) {
      auto c = s.pending->Commit(
          [&]() -> lodemark::Status {
            Lap(&at, &steps.sync);
            return {};
          },
          mode == "each" ? nullptr : &later);
      if (!c) return Fail(c.error().message());
      ::close(s.fd);
      Lap(&at, &steps.rename);
    }
  }
  if (mode == "once") {
    if (auto s = later.Flush(); !s) return Fail(s.error().message());
  }
  Lap(&at, &steps.flush);
  const std::chrono::duration<double> took = Clock::now() - start;
  std::printf("%.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", took.count(), steps.read, steps.open,
              steps.write, steps.sync, steps.rename, steps.flush);
  return 0;
}
