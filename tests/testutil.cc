/*
 * Sets up real directories, mounts, environment values and files for tests, and takes them down
 * again. Each scoped object acquires in its constructor and gives back in its destructor, so one
 * that mounts inside a TempDir must be destroyed before that TempDir. The environment and the
 * umask belong to the whole process, so nested scopes must end in reverse order. Broken fixtures
 * abort, while mounts that a machine may refuse report failure for the caller to act on. RunShell
 * carries the external tools: the JPEG maker, the FAT mounts and the fixture steps all read its
 * exit status.
 */
#include "testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace lodemark::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lodemark-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Directories a test made unreadable or unwritable must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The permissions are added while the iterator stands on the directory, before increment()
    // opens it to descend. Links are left out because fs::permissions follows them and could
    // change something outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

void WriteFileOrDie(const std::string& path, std::string_view data, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner scope closes the stream, and so flushes it, before the mode is set. chmod then
    // gives exactly the requested bits, whatever the umask took from the new file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) std::abort();
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) std::abort();
  }
  if (::chmod(path.c_str(), mode) != 0) std::abort();
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) std::abort();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int RunShell(const std::string& command, std::string* output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (output != nullptr) *output = out;
  // -1 stands for a shell that ended by a signal as well as for a failed popen; in the latter case
  // *output is left untouched.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(std::string_view name) {
  return RunShell("command -v " + std::string(name) + " >/dev/null") == 0;
}

std::string SmallJpeg(int seed, int width, int height) {
  TempDir dir;
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // Seed of a xorshift generator, whose state would stay zero forever if it began at zero. The
  // arithmetic is unsigned, so a negative seed wraps in a defined way.
  uint32_t state = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  for (int i = 0; i < width * height * 3; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // A ramp plus noise of 0 to 63, wrapped to a byte: at i = 100, 700 & 0xff is 188, so the
    // sample lies between 188 and 251.
    ppm += static_cast<char>((i * 7 + (state & 0x3f)) & 0xff);
  }
  WriteFileOrDie(dir / "in.ppm", ppm);
  std::string out;
  if (RunShell("cjpeg -quality 90 -outfile " + (dir / "out.jpg") + " " + (dir / "in.ppm"), &out) !=
      0) {
    std::abort();
  }
  return ReadFileOrDie(dir / "out.jpg");
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied, since the setenv below may invalidate what getenv returned. The name is kept as a bare
  // pointer and must outlive the object.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

ScopedTmpfs::ScopedTmpfs(const std::string& dir, const char* options) : dir_(dir) {
  mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  // errno is read straight after mount(), before another call can change it.
  err_ = mounted_ ? 0 : errno;
}

ScopedTmpfs::~ScopedTmpfs() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

FullDisk::FullDisk(const std::string& dir,
                   const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir);
  tmpfs_ = std::make_unique<ScopedTmpfs>(dir, "size=64k");
  if (!tmpfs_->mounted()) return;
  for (const auto& [name, bytes] : files) {
    paths_.push_back(dir + "/" + name);
    WriteFileOrDie(paths_.back(), bytes);
  }
  // cat is meant to fail once the 64 KiB are used up, so its status is ignored. The files are
  // written first, while there is still room.
  RunShell("cat /dev/zero > '" + dir + "/filler' 2>/dev/null");
}

namespace {

// Whether dir is the root of a file system mounted there.
bool IsMountPoint(const std::string& dir) {
  // A mounted root has another device number than its parent directory. For "/" both are the same,
  // so the answer is false.
  struct stat st, parent;
  return ::stat(dir.c_str(), &st) == 0 && ::stat((dir + "/..").c_str(), &parent) == 0 &&
         st.st_dev != parent.st_dev;
}

std::string Reason(const char* what) { return std::string(what) + ": " + ::strerror(errno); }

}  // namespace

// image_ is built from the member dir_, not from the moved-from parameter; this relies on dir_
// being declared first.
FatCard::FatCard(std::string dir, Driver driver)
    : dir_(std::move(dir)), image_(dir_ + ".img"), driver_(driver) {
  if (!HaveProgram("mkfs.vfat")) {
    why_ = "no mkfs.vfat (dosfstools) here";
    return;
  }
  std::string out;
  // -C creates the image itself, sized in blocks of 1024 bytes: 8192 * 1024 = 8388608 bytes.
  if (RunShell("mkfs.vfat -C '" + image_ + "' 8192", &out) != 0) {
    why_ = "mkfs.vfat: " + out;
    return;
  }
  std::error_code ec;
  fs::create_directories(dir_, ec);
  mounted_ = Mount();
}

FatCard::~FatCard() {
  // The image has to be released before its name is removed.
  Unmount();
  ::unlink(image_.c_str());
  ::unlink((image_ + ".log").c_str());
}

bool FatCard::Remount() {
  Unmount();
  mounted_ = Mount();
  return mounted_;
}

bool FatCard::Mount() {
  // MountFuse() takes an empty why_ as success, so a reason left from an earlier attempt would
  // make a good remount fail.
  why_.clear();
  if (driver_ == Driver::kFuse) return MountFuse();
  std::string out;
  if (RunShell("mount -t vfat -o loop '" + image_ + "' '" + dir_ + "'", &out) != 0) {
    why_ = "cannot mount a FAT image here: " + out;
    return false;
  }
  return true;
}

bool FatCard::MountFuse() {
  if (!HaveProgram("fusefat")) {
    why_ = "no fusefat here";
    return false;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = Reason("/dev/fuse");
    return false;
  }
  const std::string log = image_ + ".log";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mount table, polled: it reports each change to it.
  const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (out < 0 || mounts < 0) {
    why_ = Reason("open");
    if (out >= 0) ::close(out);
    if (mounts >= 0) ::close(mounts);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // In the foreground, and stopped by the kernel should the test's process die.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl() took effect, no death signal would follow; the changed
    // parent pid reveals that case.
    if (::getppid() != parent) _exit(1);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execlp("fusefat", "fusefat", "-f", "-o", "rw+", image_.c_str(), dir_.c_str(), nullptr);
    // A failed exec reaches the parent as exit status 127.
    _exit(127);
  }
  ::close(out);
  if (pid < 0) {
    why_ = Reason("fork");
    ::close(mounts);
    return false;
  }
  // Recorded before the wait, so that Unmount() can stop and reap the driver on the failure paths
  // below.
  driver_pid_ = pid;
  // A pidfd becomes readable when its process exits, which lets one poll() wait for either the
  // mount or the driver's death.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exited < 0) why_ = Reason("pidfd_open");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The mount table was opened before the fork, so a mount made between this check and poll()
  // still wakes the poll. A wake-up for some unrelated mount just leads back to the check.
  while (exited >= 0 && !IsMountPoint(dir_)) {
    // Recomputed on each round, so unrelated mount changes and interrupted polls cannot stretch
    // the 10 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why_ = "fusefat did not mount " + dir_ + " within 10 s";
      break;
    }
    pollfd fds[2] = {{.fd = mounts, .events = POLLPRI, .revents = 0},
                     {.fd = exited, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      why_ = Reason("poll");
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Already reaped: the pid may be reused, and Unmount() must not signal it.
      driver_pid_ = -1;
      why_ = "fusefat cannot mount here (exit status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
             "): " + ReadFileOrDie(log);
      break;
    }
  }
  ::close(mounts);
  if (exited >= 0) ::close(exited);
  if (!why_.empty()) {
    // mounted_ is still false here, so this only ends a driver that is still running.
    Unmount();
    return false;
  }
  return true;
}

void FatCard::Unmount() {
  if (driver_ == Driver::kKernel) {
    if (mounted_) RunShell("umount '" + dir_ + "'");
    mounted_ = false;
    return;
  }
  // umount2 needs privileges that an ordinary user lacks; fusermount is the fallback for that.
  if (mounted_ && ::umount2(dir_.c_str(), MNT_DETACH) != 0) {
    RunShell("fusermount -u -z '" + dir_ + "'");
  }
  mounted_ = false;
  // The guard matters: kill(-1) would signal every process it may reach. Waiting for the driver to
  // exit also keeps Remount() from starting a second one on an image still in use.
  if (driver_pid_ > 0) {
    ::kill(driver_pid_, SIGTERM);
    ::waitpid(driver_pid_, nullptr, 0);
    driver_pid_ = -1;
  }
}

void PrintTo(FatCard::Driver driver, std::ostream* os) {
  *os << (driver == FatCard::Driver::kFuse ? "Fuse" : "Kernel");
}

void SaveFileOrDie(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) std::abort();
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed before the check, so that an error in the final flush also aborts.
  out.close();
  if (!out) std::abort();
}

NameEvents::NameEvents(const std::vector<std::string>& dirs)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
  for (const std::string& dir : dirs) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_DELETE | IN_MOVED_FROM);
    if (wd < 0) throw std::runtime_error("inotify_add_watch " + dir + " failed");
    watches_.emplace_back(wd, dir);
  }
}

NameEvents::~NameEvents() { ::close(fd_); }

void NameEvents::Read() {
  alignas(inotify_event) char buf[8192];
  // The descriptor is non-blocking, so read() fails once the queue is empty and the loop ends
  // instead of hanging.
  for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // Two paths to one directory share a watch descriptor, and the event is then recorded under
      // both.
      for (const auto& [wd, dir] : watches_) {
        if (wd == e->wd) events_.emplace_back(dir, (e->mask & IN_DELETE) != 0);
      }
      // Records vary in length: len counts the name with its padding, which keeps the next header
      // aligned.
      p += sizeof(inotify_event) + e->len;
    }
  }
}

int NameEvents::Count(const std::string& dir, bool removed) {
  // Drains the queue first; events_ is never cleared, so counts run from the object's
  // construction.
  Read();
  int n = 0;
  for (const auto& [d, r] : events_) n += d == dir && r == removed;
  return n;
}

std::optional<std::string> AsNobody(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The user id goes last, because changing groups needs the root rights that setuid gives up.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const std::string text = fn();
    // _exit keeps the child from running the test process's exit handlers and flushing its copied
    // stdio buffers.
    _exit(::write(fds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Read to the end before waiting: a child with more text than the pipe holds would otherwise
  // block in write() while the parent waits for it. The end comes only because the parent's own
  // write end is closed.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::string SourceDir() {
  const char* d = std::getenv("LODEMARK_SOURCE_DIR");
  // A variable that is set but empty still wins over the compiled-in path.
  return d != nullptr ? d : LODEMARK_SOURCE_DIR;
}

std::string BinaryDir() {
  const char* d = std::getenv("LODEMARK_BINARY_DIR");
  return d != nullptr ? d : LODEMARK_BINARY_DIR;
}

std::string RunSteps(const std::string& dir, std::span<const std::string> steps) {
  for (const std::string& step : steps) {
    std::string out;
    // Each step gets a new shell, so a cd or a variable does not carry over to the next. dir goes
    // in unquoted and must contain no spaces or shell characters.
    if (RunShell("cd " + dir + " && " + step, &out) != 0) return "a fixture: " + step + "\n" + out;
  }
  return "";
}

}  // namespace lodemark::testing
