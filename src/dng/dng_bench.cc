// What tagging raw photos costs the codec alone, for bench/dng: each file is planned with
// dng::SetGPS and carried out through a pending file (ranges copied by the kernel, the new
// bytes written, flushed, renamed over the file); or, for comparison, copied whole the same
// way. No seen cache, no times restored, no position fix: those belong to the tagging pass.
//
// Usage: dng_bench {tag|copy} FILE...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/atomicfile.h"
#include "dng/dng.h"

namespace lodemark {
namespace {

const tiff::Position kPosition{.lat = 60.1699,
                               .lon = 24.9384,
                               .alt = 25.5,
                               .has_alt = true,
                               .time = std::chrono::system_clock::time_point{}};

// The file replaced by the plan `tag` makes, or by a whole copy of itself.
Status Replace(const std::string& path, bool tag) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "stat", path);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  splice::Plan plan;
  if (tag) {
    splice::FdSource file(fd, size, path);
    auto planned = dng::SetGPS(file, kPosition);
    if (!planned) {
      ::close(fd);
      return Error::Wrap(std::move(planned).error(), path);
    }
    plan = std::move(*planned);
  } else {
    plan.Copy(0, size);
  }
  Status done = [&]() -> Status {
    auto pending = atomicfile::Pending::Open(path, {.mode = 0600, .keep_target_mode = true});
    if (!pending) return std::move(pending).error();
    for (const splice::Piece& p : plan.pieces) {
      Status s =
          p.copied
              ? pending->Copy(fd, p.offset, p.length, path)
              : pending->Write({reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()});
      if (!s) return s;
    }
    return pending->Commit();
  }();
  ::close(fd);
  return done;
}

}  // namespace
}  // namespace lodemark

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "tag") != 0 && std::strcmp(argv[1], "copy") != 0)) {
    std::fprintf(stderr, "usage: %s {tag|copy} FILE...\n", argv[0]);
    return 2;
  }
  const bool tag = std::strcmp(argv[1], "tag") == 0;
  for (int i = 2; i < argc; ++i) {
    if (lodemark::Status s = lodemark::Replace(argv[i], tag); !s) {
      std::fprintf(stderr, "dng_bench: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
