#include "leftover/leftover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomicfile.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/path.h"

namespace lodemark::leftover {
namespace {

int Lock(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Only a regular file of this user can be a pending file this user's passes left; a link, a
// directory or someone else's file of the same name is not touched.
bool OursToRemove(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

}  // namespace

Sweep Sweep::Begin(const std::string& lock_path, const std::string& tmp_dir) {
  Sweep s;
  s.lock_path_ = lock_path;
  // The first pass makes it, so that every later one only opens it.
  (void)MakeDirs(DirName(lock_path), 0700);
  s.fd_ = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (s.fd_ < 0) return s;
  if (::flock(s.fd_, LOCK_EX | LOCK_NB) == 0) {
    s.active_ = true;
  } else if (errno != EWOULDBLOCK || Lock(s.fd_, LOCK_SH) != 0) {
    ::close(s.fd_);
    s.fd_ = -1;
    return s;
  }
  if (!s.active_) return s;

  s.tmp_dir_ = tmp_dir;
  int dir_fd = ::open(tmp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return s;
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return s;
  }
  while (const dirent* e = ::readdir(d)) {
    // A name that could belong to several targets is kept under each: only the one that the
    // walk lists has its pending files removed.
    for (std::string_view picture : atomicfile::PendingTargets(e->d_name)) {
      s.in_tmp_[std::string(picture)].push_back(e->d_name);
    }
  }
  ::closedir(d);
  return s;
}

Sweep::Sweep(Sweep&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      fd_(other.fd_),
      active_(other.active_),
      tmp_dir_(std::move(other.tmp_dir_)),
      in_tmp_(std::move(other.in_tmp_)) {
  other.fd_ = -1;
  other.active_ = false;
}

Sweep::~Sweep() {
  if (fd_ >= 0) ::close(fd_);
}

void Sweep::Picture(const std::string& path) {
  if (!active_ || in_tmp_.empty()) return;
  struct stat picture;
  if (!in_tmp_.contains(BaseName(path)) || ::lstat(path.c_str(), &picture) != 0) return;
  RemoveInTmp(BaseName(path), picture);
}

void Sweep::Owned(const std::string& path) {
  if (!active_ || path.empty()) return;
  const std::string dir = DirName(path);
  const std::string name = BaseName(path);
  struct stat folder;
  if (::stat(dir.c_str(), &folder) != 0) return;
  RemoveInTmp(name, folder);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::vector<std::string_view> targets = atomicfile::PendingTargets(e->d_name);
    if (std::find(targets.begin(), targets.end(), name) == targets.end()) continue;
    struct stat st;
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && OursToRemove(st)) {
      stale.push_back(JoinPath(dir, e->d_name));
    }
  }
  ::closedir(d);
  for (const std::string& pending : stale) Remove(pending);
}

void Sweep::RemoveInTmp(const std::string& name, const struct stat& target) {
  auto it = in_tmp_.find(name);
  if (it == in_tmp_.end()) return;
  std::erase_if(it->second, [&](const std::string& pending_name) {
    const std::string pending = JoinPath(tmp_dir_, pending_name);
    struct stat st;
    if (::lstat(pending.c_str(), &st) != 0 || !OursToRemove(st)) return true;
    // Another target of that name may lie on the temporary directory's file system.
    if (!atomicfile::CanBePendingInTempDir(st, target)) return false;
    Remove(pending);
    return true;
  });
  if (it->second.empty()) in_tmp_.erase(it);
}

void Sweep::Leftover(const std::string& path) {
  if (!active_) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && OursToRemove(st)) Remove(path);
}

void Sweep::End() {
  if (!active_) return;
  active_ = false;
  in_tmp_.clear();
  // The kernel drops the exclusive lock before it grants the shared one, so a pass starting
  // in between may take it exclusively and sweep; this pass then waits here until that pass
  // has listed, and has written nothing that the sweep could take for a dead pass's.
  if (Lock(fd_, LOCK_SH) != 0) {
    logging::Printf("{}", Error::FromErrno(errno, "lock", lock_path_).message());
  }
}

void Sweep::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    logging::Printf("leftover: {}", Error::FromErrno(errno, "remove", path).message());
    return;
  }
  logging::Printf("removed leftover {}", path);
}

}  // namespace lodemark::leftover
