// Helpers shared by the test binaries: real temporary directories, whole-file I/O, and the
// source and build directories of the project.
#pragma once

#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lodemark::testing {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with rel.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes data to path (creating missing parent directories) with the given mode; aborts the
// test on failure.
void WriteFileOrDie(const std::string& path, std::string_view data, mode_t mode = 0644);
// The whole file; aborts the test on failure.
std::string ReadFileOrDie(const std::string& path);
bool Exists(const std::string& path);
// Runs a shell command line; returns its exit status and fills *output with stdout+stderr.
int RunShell(const std::string& command, std::string* output = nullptr);
// Runs each step, a shell command, in dir in turn, as fixture suites make their files; "" when
// all succeed, else "a fixture: <step>\n<its output>" for the first that fails.
std::string RunSteps(const std::string& dir, std::span<const std::string> steps);
// True when a program is found on PATH.
bool HaveProgram(std::string_view name);

// A small real baseline JPEG (made with cjpeg from a generated image; distinct per seed), with
// no Exif block. Aborts the test when cjpeg fails.
std::string SmallJpeg(int seed = 0, int width = 32, int height = 24);

// The permission bits (07777) of path, links not followed; 07777 when it cannot be queried.
mode_t ModeOf(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The process's umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// A small tmpfs mounted on dir for the life of the object; tests skip when mounting is not
// allowed here (mounted() false, err() the reason).
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, const char* options);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  int err() const { return err_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  int err_ = 0;
};

// A small file system at dir (made if missing) holding files (name, bytes), then filled up, so
// that no copy of one can be written there, nor a pending file beside it; a pass whose TMPDIR
// lies on another file system then fails its writes there as on a full phone.
class FullDisk {
 public:
  FullDisk(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files);
  // False where mounting is not allowed; then nothing was written.
  bool mounted() const { return tmpfs_->mounted(); }
  // The files' paths, in the order given; empty when not mounted.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::unique_ptr<ScopedTmpfs> tmpfs_;
  std::vector<std::string> paths_;
};

// A small FAT file system mounted on dir (made when missing) for the life of the object, as a
// phone mounts an SD card: through the FUSE driver fusefat, which refuses every mode change, or
// by the kernel's own vfat driver on a loop device. Its image (8 MiB) lies beside dir, as
// "<dir>.img", and goes with the object. Where it cannot be mounted here (fusefat, mkfs.vfat or
// /dev/fuse missing, no vfat in the kernel, the mount refused), mounted() is false and why() says
// what stopped it, for the test to skip with. The destructor unmounts, and so does the FUSE driver
// when the test's process dies: the kernel stops the driver then, and it unmounts on its way out.
class FatCard {
 public:
  enum class Driver { kFuse, kKernel };
  FatCard(std::string dir, Driver driver);
  ~FatCard();
  FatCard(const FatCard&) = delete;
  FatCard& operator=(const FatCard&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Unmounts and mounts the image again, so that what is read next comes from the image rather
  // than from what the kernel or the driver kept in memory. False (why() set) when it fails.
  bool Remount();

 private:
  bool Mount();
  bool MountFuse();
  void Unmount();

  std::string dir_;
  std::string image_;
  Driver driver_;
  pid_t driver_pid_ = -1;  // fusefat, run in the foreground as a child
  bool mounted_ = false;
  std::string why_;
};

// The name of a driver ("Fuse", "Kernel"), as GoogleTest prints it and names the parameterised
// tests (::testing::PrintToStringParamName).
void PrintTo(FatCard::Driver driver, std::ostream* os);

// Writes data to a new file at path (creating missing parent directories) as a camera app saves
// a picture: created, written and closed, with the mode and times the file system gives it (a
// FAT card refuses every mode change). Aborts the test on failure.
void SaveFileOrDie(const std::string& path, std::string_view data);

// The names removed from and renamed out of some directories while the object lives (inotify's
// IN_DELETE and IN_MOVED_FROM), each directory's counted apart: the traces that a writer's
// short-lived files leave there.
class NameEvents {
 public:
  explicit NameEvents(const std::vector<std::string>& dirs);
  ~NameEvents();
  NameEvents(const NameEvents&) = delete;
  NameEvents& operator=(const NameEvents&) = delete;
  // How many names were removed from dir, and renamed out of it, so far.
  int Removed(const std::string& dir) { return Count(dir, true); }
  int RenamedOut(const std::string& dir) { return Count(dir, false); }

 private:
  int Count(const std::string& dir, bool removed);
  void Read();

  int fd_;
  std::vector<std::pair<int, std::string>> watches_;
  std::vector<std::pair<std::string, bool>> events_;  // directory, removed (else renamed out)
};

// Root passes every permission check, so tests of "no permission" run fn in a forked child as
// the user nobody and get back its text; fn runs in this process when not root. nullopt when
// privileges cannot be dropped or the child fails.
std::optional<std::string> AsNobody(const std::function<std::string()>& fn);

std::string SourceDir();  // the project's source tree
std::string BinaryDir();  // the build tree

}  // namespace lodemark::testing
