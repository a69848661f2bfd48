#include "base/fsutil.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"

namespace lodemark {

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile, or it names "." or "/".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(err, "mkdir", path);
  }
  return {};
}

}  // namespace lodemark
