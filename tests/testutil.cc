#include "testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(std::string_view name) {
  return RunShell("command -v " + std::string(name) + " >/dev/null") == 0;
}

std::string SmallJpeg(int seed, int width, int height) {
  TempDir dir;
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  uint32_t state = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  for (int i = 0; i < width * height * 3; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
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

std::string SourceDir() {
  const char* d = std::getenv("LODEMARK_SOURCE_DIR");
  return d != nullptr ? d : LODEMARK_SOURCE_DIR;
}

std::string BinaryDir() {
  const char* d = std::getenv("LODEMARK_BINARY_DIR");
  return d != nullptr ? d : LODEMARK_BINARY_DIR;
}

}  // namespace lodemark::testing
