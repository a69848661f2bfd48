#include "base/atomicfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

#include "base/path.h"

namespace lodemark::atomicfile {
namespace {

constexpr int kMaxRetries = 10000;

uint64_t RandomNonNegative() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine() >> 1;  // a non-negative signed 64-bit value
}

NumberSource number_source = nullptr;
ChmodCall chmod_call = ::fchmod;

int RenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

RenameCall rename_no_replace = RenameNoReplace;

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno(errno, "rename", from + " " + to);
  }
  return {};
}

// Gives the file at from the name to, where nothing may be yet.
Status PutNew(const std::string& from, const std::string& to) {
  if (rename_no_replace(from.c_str(), to.c_str()) == 0) return {};
  // EINVAL: the file system knows no such flag; ENOSYS: the kernel has no such call.
  if (errno != EINVAL && errno != ENOSYS) {
    return Error::FromErrno(errno, "rename", from + " " + to);
  }
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  // EPERM: the file system has no links (FAT). The name is claimed instead by a file made
  // there exclusively, which fails when anything has it, and the whole file renamed over it.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
    return Error::FromErrno(errno, "link", from + " " + to);
  }
  const int claim = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (claim < 0) return Error::FromErrno(errno, "open", to);
  struct stat claimed;
  const bool known = ::fstat(claim, &claimed) == 0;
  ::close(claim);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    // The claim goes, unless someone else's file has taken its name meanwhile.
    struct stat now;
    if (known && ::lstat(to.c_str(), &now) == 0 && now.st_dev == claimed.st_dev &&
        now.st_ino == claimed.st_ino) {
      ::unlink(to.c_str());
    }
    return Error::FromErrno(err, "rename", from + " " + to);
  }
  return {};
}

std::string DrawPendingName(const std::string& dir, const std::string& base) {
  const uint64_t n = number_source != nullptr ? number_source() : RandomNonNegative();
  return JoinPath(dir, PendingName(base, n));
}

// Creates a fresh file "<dir>/.<base><digits>" exclusively; returns its fd and sets *name.
Result<int> CreateExclusive(const std::string& dir, const std::string& base, mode_t mode,
                            std::string* name) {
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    *name = DrawPendingName(dir, base);
    int fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return Error::FromErrno(errno, "open", *name);
  }
  return Error::FromErrno(EEXIST, "tempfile", *name);
}

// True when a file made in tmp can be renamed into target_dir, i.e. both lie on one file system.
bool TempDirUsable(const std::string& tmp, const std::string& target_dir, const std::string& base) {
  std::string in_tmp, in_target;
  Result<int> a = CreateExclusive(tmp, base, 0600, &in_tmp);
  if (!a) return false;
  ::close(*a);
  Result<int> b = CreateExclusive(target_dir, base, 0600, &in_target);
  if (!b) {
    ::unlink(in_tmp.c_str());
    return false;
  }
  ::close(*b);
  bool ok = ::rename(in_tmp.c_str(), in_target.c_str()) == 0;
  if (!ok) ::unlink(in_tmp.c_str());
  ::unlink(in_target.c_str());
  return ok;
}

// Flushes the directory's entries (the names renamed into it) to storage.
Status FlushDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", dir);
  const int r = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some network and FUSE file systems have no flush for a directory and say so with EINVAL;
  // there is nothing more a writer can do for its names there.
  if (r != 0 && err != EINVAL) return Error::FromErrno(err, "sync", dir);
  return {};
}

}  // namespace

void DirectoryFlush::Add(std::string dir) { dirs_.insert(std::move(dir)); }

Status DirectoryFlush::Flush() {
  Status first;
  for (const std::string& dir : dirs_) {
    Status s = FlushDirectory(dir);
    if (!s && first) first = std::move(s);
  }
  dirs_.clear();
  return first;
}

const Placements::Placement& Placements::Choose(const std::string& tmp,
                                                const std::string& target_dir,
                                                const std::string& base) {
  auto key = std::make_pair(tmp, target_dir);
  if (auto it = chosen_.find(key); it != chosen_.end()) return it->second;
  const bool usable = TempDirUsable(tmp, target_dir, base);
  struct statfs fs;
  const bool fuse = ::statfs(target_dir.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
  return chosen_.emplace(std::move(key), Placement{usable ? tmp : target_dir, fuse}).first->second;
}

Result<Pending> Pending::Open(const std::string& target, Options options, Placements* placements) {
  mode_t mode = options.mode;
  bool force_mode = options.exact_mode;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    if (options.keep_target_mode && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 0777;
      force_mode = true;
    }
  } else if (errno != ENOENT) {
    return Error::FromErrno(errno, "lstat", target);
  }

  const std::string base = BaseName(target);
  const std::string target_dir = DirName(target);
  const std::string tmp = TempDir();
  // Without the caller's record, one of this file's own: the probe runs for it alone.
  Placements own;
  const Placements::Placement& placement =
      (placements != nullptr ? *placements : own).Choose(tmp, target_dir, base);

  std::string name;
  Result<int> fd = CreateExclusive(placement.dir, base, mode, &name);
  if (!fd) return std::move(fd).error();
  Pending pending(target, std::move(name), *fd, options.no_replace, placement.restamp);
  // The umask may have removed some of the bits asked for; put them back. A file system that
  // keeps no permission bits (FAT through a FUSE driver) may refuse to change them at all; its
  // files then all have the same mode, so there is nothing to keep.
  struct stat made;
  if (force_mode && (::fstat(pending.fd_, &made) != 0 || (made.st_mode & 0777) != mode) &&
      chmod_call(pending.fd_, mode) != 0 && errno != ENOSYS && errno != EOPNOTSUPP &&
      errno != ENOTSUP) {
    return Error::FromErrno(errno, "chmod", pending.path_);
  }
  return pending;
}

Pending::Pending(Pending&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      no_replace_(other.no_replace_),
      restamp_(other.restamp_),
      done_(other.done_) {
  other.fd_ = -1;
  other.done_ = true;
}

Pending& Pending::operator=(Pending&& other) noexcept {
  if (this != &other) {
    Discard();
    target_ = std::move(other.target_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    no_replace_ = other.no_replace_;
    restamp_ = other.restamp_;
    done_ = other.done_;
    other.fd_ = -1;
    other.done_ = true;
  }
  return *this;
}

Status Pending::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "write", path_);
    if (n == 0) return Error::FromErrno(EIO, "write", path_);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// The errors by which copy_file_range says it cannot serve these two files at all, rather than
// that something went wrong: nothing has been copied, and plain reads and writes will do.
bool CopyUnsupported(int errnum) {
  return errnum == EXDEV || errnum == ENOSYS || errnum == EINVAL || errnum == EOPNOTSUPP;
}

Error EndedEarly(std::string_view from, std::uint64_t offset) {
  return Error("read " + std::string(from) + ": unexpected end of file at " +
               std::to_string(offset));
}

}  // namespace

Status Pending::Copy(int fd, std::uint64_t offset, std::uint64_t length, std::string_view from) {
  // Whole gigabytes per call would be allowed, but a call that returns now and then lets a
  // signal's EINTR through without losing much.
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 30;
  bool kernel = true;
  while (kernel && length > 0) {
    off_t in = static_cast<off_t>(offset);
    ssize_t n =
        ::copy_file_range(fd, &in, fd_, nullptr, static_cast<size_t>(std::min(length, kChunk)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && CopyUnsupported(errno)) {
      kernel = false;
      break;
    }
    if (n < 0) return Error::FromErrno(errno, "copy", std::string(from) + " to " + path_);
    if (n == 0) return EndedEarly(from, offset);
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  if (length == 0) return {};

  constexpr std::size_t kBuffer = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(length, kBuffer));
    ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read", from);
    if (n == 0) return EndedEarly(from, offset);
    if (Status s = Write({buffer.get(), static_cast<size_t>(n)}); !s) return s;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

void Pending::StartFlush() noexcept {
  // Errors (ESPIPE, EINVAL where the call has no meaning) leave the work to Commit's flush.
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status Pending::Commit(const std::function<Status()>& before_rename, DirectoryFlush* later) {
  if (::fsync(fd_) != 0) {
    Error e = Error::FromErrno(errno, "sync", path_);
    Discard();
    return e;
  }
  // A FUSE driver may stamp a file it renames with the time of the rename (fusefat does, onto a
  // new name and onto a file alike): there the times the pending file has now are set again
  // once it has its name.
  struct stat made;
  const bool restamp = restamp_ && ::fstat(fd_, &made) == 0;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    Error e = Error::FromErrno(errno, "close", path_);
    Discard();
    return e;
  }
  if (before_rename) {
    if (Status s = before_rename(); !s) {
      Discard();
      return s;
    }
  }
  if (Status s = no_replace_ ? PutNew(path_, target_) : Rename(path_, target_); !s) {
    Discard();
    return s;
  }
  done_ = true;
  Status stamped;
  if (restamp) {
    const timespec times[2] = {made.st_atim, made.st_mtim};
    if (::utimensat(AT_FDCWD, target_.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      stamped = Error::FromErrno(errno, "chtimes", target_);
    }
  }
  if (later != nullptr) {
    later->Add(DirName(target_));
    return stamped;
  }
  Status flushed = FlushDirectory(DirName(target_));
  if (!stamped) return stamped;
  return flushed;
}

void Pending::Discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_) {
    ::unlink(path_.c_str());
    done_ = true;
  }
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return (dir == nullptr || *dir == '\0') ? "/tmp" : dir;
}

namespace {

size_t TrailingDigits(std::string_view name) {
  size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
         name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  return digits;
}

// The target when the last digits of name are the writer's number; else empty.
std::string_view TargetWithDigits(std::string_view name, size_t digits) {
  // At least the dot and one character of the target before the digits.
  if (digits == 0 || name.size() < digits + 2 || name[0] != '.') return {};
  const std::string_view number = name.substr(name.size() - digits);
  // What std::to_string prints for 0 .. 2^63-1.
  constexpr std::string_view kMax = "9223372036854775807";
  if (number.size() > 1 && number[0] == '0') return {};
  if (number.size() > kMax.size() || (number.size() == kMax.size() && number > kMax)) return {};
  return name.substr(1, name.size() - 1 - digits);
}

}  // namespace

std::string PendingName(std::string_view target_name, std::uint64_t number) {
  std::string name = ".";
  name += target_name;
  name += std::to_string(number);
  return name;
}

bool CanBePendingInTempDir(const struct stat& found, const struct stat& target) {
  return found.st_dev == target.st_dev;
}

std::string_view PendingTarget(std::string_view name) {
  return TargetWithDigits(name, TrailingDigits(name));
}

std::vector<std::string_view> PendingTargets(std::string_view name) {
  std::vector<std::string_view> out;
  const size_t all = TrailingDigits(name);
  for (size_t digits = 1; digits <= all; ++digits) {
    if (std::string_view target = TargetWithDigits(name, digits); !target.empty()) {
      out.push_back(target);
    }
  }
  return out;
}

Status WriteFile(const std::string& target, std::string_view data, Options options) {
  Result<Pending> pending = Pending::Open(target, options);
  if (!pending) return std::move(pending).error();
  if (Status s = pending->Write(data); !s) return s;
  return pending->Commit();
}

ChmodCall SetChmodCallForTesting(ChmodCall call) {
  ChmodCall previous = chmod_call;
  chmod_call = call != nullptr ? call : ::fchmod;
  return previous;
}

RenameCall SetNoReplaceRenameForTesting(RenameCall call) {
  RenameCall previous = rename_no_replace;
  rename_no_replace = call != nullptr ? call : RenameNoReplace;
  return previous;
}

NumberSource SetNumberSourceForTesting(NumberSource source) {
  NumberSource previous = number_source;
  number_source = source;
  return previous;
}

}  // namespace lodemark::atomicfile
