// Replaces files through the atomic file writer, to weigh the directory flush after each
// rename against one flush per directory after all of them (bench/replace runs it).
//
//   replace_bench MODE DIR COUNT SIZE
//
// writes COUNT files of SIZE bytes in DIR (made when missing), then replaces each once, as a
// pass replaces the photos it tags; MODE says how the directory reaches storage: "each" (every
// commit flushes it), "once" (one flush after the last commit), "none" (never; the floor).
// Prints the seconds the replaces took, with the initial writes left out.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/atomicfile.h"
#include "base/path.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "replace_bench: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using lodemark::atomicfile::DirectoryFlush;
  using lodemark::atomicfile::Pending;
  if (argc != 5) return Fail("usage: replace_bench each|once|none DIR COUNT SIZE");
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const int count = std::atoi(argv[3]);
  const std::string data(static_cast<size_t>(std::atol(argv[4])), 'x');
  if (mode != "each" && mode != "once" && mode != "none") return Fail("unknown mode " + mode);
  ::mkdir(dir.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    const std::string path = lodemark::JoinPath(dir, "IMG_" + std::to_string(i) + ".jpg");
    if (auto s = lodemark::atomicfile::WriteFile(path, data, {.mode = 0644}); !s) {
      return Fail(s.error().message());
    }
  }
  const auto start = std::chrono::steady_clock::now();
  DirectoryFlush later;
  for (int i = 0; i < count; ++i) {
    const std::string path = lodemark::JoinPath(dir, "IMG_" + std::to_string(i) + ".jpg");
    auto pending = Pending::Open(path, {.mode = 0600, .keep_target_mode = true});
    if (!pending) return Fail(pending.error().message());
    if (auto s = pending->Write(data); !s) return Fail(s.error().message());
    if (auto s = pending->Commit(nullptr, mode == "each" ? nullptr : &later); !s) {
      return Fail(s.error().message());
    }
  }
  if (mode == "once") {
    if (auto s = later.Flush(); !s) return Fail(s.error().message());
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.4f\n", took.count());
  return 0;
}
