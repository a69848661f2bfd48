// Helpers shared by the test binaries: real temporary directories, whole-file I/O, and the
// source and build directories of the project.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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
// True when a program is found on PATH.
bool HaveProgram(std::string_view name);

// A small real baseline JPEG (made with cjpeg from a generated image; distinct per seed), with
// no Exif block. Aborts the test when cjpeg fails.
std::string SmallJpeg(int seed = 0, int width = 32, int height = 24);

std::string SourceDir();  // the project's source tree
std::string BinaryDir();  // the build tree

}  // namespace lodemark::testing
