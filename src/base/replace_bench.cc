// Replaces files through the atomic file writer as a pass replaces the photos it tags, and
// times each step of it (bench/replace runs it).
//
//   replace_bench FLUSH PLACEMENT DIR COUNT SIZE
//
// writes COUNT files of SIZE bytes in DIR (made when missing), then replaces each once: reads it
// whole, opens a pending file, writes a new head of 32 kB from memory and has the kernel copy
// the rest from the old file, sets its times, and commits. FLUSH says how the directory reaches
// storage: "each" (every commit flushes it), "once" (one flush after the last commit), "none"
// (never; the floor). PLACEMENT says where the pending files go: "probe" (a probe for every
// file) or "placed" (one record of placements for the run, so one probe for the directory).
// Prints the seconds the replaces took, the initial writes left out, then the seconds of each
// step summed over the files: read, open (the target's status, the probe, the pending file's
// creation), write, sync (the data's flush and the close), rename (with the directory's flush
// under "each"), flush (the directory's, under "once").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  using lodemark::atomicfile::DirectoryFlush;
  using lodemark::atomicfile::Pending;
  using lodemark::atomicfile::Placements;
  if (argc != 6) return Fail("usage: replace_bench each|once|none probe|placed DIR COUNT SIZE");
  const std::string mode = argv[1];
  const std::string placement = argv[2];
  const std::string dir = argv[3];
  const int count = std::atoi(argv[4]);
  const size_t size = static_cast<size_t>(std::atol(argv[5]));
  if (mode != "each" && mode != "once" && mode != "none") return Fail("unknown mode " + mode);
  if (placement != "probe" && placement != "placed") return Fail("unknown placement " + placement);
  const std::string data(size, 'x');
  const size_t head = std::min<size_t>(size, 32 * 1024);
  ::mkdir(dir.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    const std::string path = lodemark::JoinPath(dir, "IMG_" + std::to_string(i) + ".jpg");
    if (auto s = lodemark::atomicfile::WriteFile(path, data, {.mode = 0644}); !s) {
      return Fail(s.error().message());
    }
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(size + 1);
  Steps steps;
  const Clock::time_point start = Clock::now();
  Clock::time_point at = start;
  DirectoryFlush later;
  Placements placements;
  for (int i = 0; i < count; ++i) {
    const std::string path = lodemark::JoinPath(dir, "IMG_" + std::to_string(i) + ".jpg");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail("stat " + path);
    size_t have = 0;
    for (ssize_t n; (n = ::read(fd, buffer.get() + have, size + 1 - have)) > 0;) {
      have += static_cast<size_t>(n);
    }
    if (have != size) return Fail("read " + path);
    Lap(&at, &steps.read);

    auto pending = Pending::Open(path, {.mode = 0600, .keep_target_mode = true},
                                 placement == "placed" ? &placements : nullptr);
    if (!pending) return Fail(pending.error().message());
    Lap(&at, &steps.open);

    if (auto s = pending->Write({buffer.get(), head}); !s) return Fail(s.error().message());
    if (auto s = pending->Copy(fd, head, size - head, path); !s) return Fail(s.error().message());
    const timespec times[2] = {st.st_mtim, st.st_mtim};
    if (::futimens(pending->fd(), times) != 0) return Fail("chtimes " + pending->path());
    Lap(&at, &steps.write);

    auto s = pending->Commit(
        [&]() -> lodemark::Status {
          Lap(&at, &steps.sync);
          return {};
        },
        mode == "each" ? nullptr : &later);
    if (!s) return Fail(s.error().message());
    ::close(fd);
    Lap(&at, &steps.rename);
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
