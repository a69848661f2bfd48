/*
 * Turns file times into clamped nanosecond counts and creates directories along with their missing
 * parents.
 */
#include "base/fsutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "base/path.h"

namespace lodemark {

int64_t Nanos(const timespec& t) {
  constexpr int64_t kBillion = 1'000'000'000;
  // Stopping one second short of the limit leaves room for tv_nsec, so the sum at the end cannot
  // overflow.
  if (t.tv_sec > std::numeric_limits<int64_t>::max() / kBillion - 1) {
    return std::numeric_limits<int64_t>::max();
  }
  if (t.tv_sec < std::numeric_limits<int64_t>::min() / kBillion + 1) {
    return std::numeric_limits<int64_t>::min();
  }
  return int64_t{t.tv_sec} * kBillion + t.tv_nsec;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  const std::string parent = DirName(path);
  // The recursion stops at "." and "/", which have no parent left to make.
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it meanwhile, or it names "." or "/".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(err, "mkdir", path);
  }
  return {};
}

}  // namespace lodemark
