/*
 * Writes log lines to standard error and an attached descriptor, and opens log files, setting
 * aside one that has grown too large. Printing, attaching and capturing share one State, and each
 * holds its mutex while using it, so lines from different threads do not mix. Opening a file
 * leaves that State alone: its descriptor gets lines only once it is passed to SetFile.
 */
#include "base/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace lodemark::logging {
namespace {

struct State {
  std::mutex mu;
  int file = -1;
  bool capturing = false;
  std::vector<std::string> captured;
};

// A local static is built on first use, so logging also works while other static objects are still
// being initialized.
State& state() {
  static State s;
  return s;
}

// One write may take only part of the data, hence the loop. An interrupted call is repeated; any
// other failure drops the rest.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

int OpenAppending(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // an older file may have been wider
  return fd;
}

}  // namespace

Result<OpenedFile> OpenFile(const std::string& path) {
  OpenedFile out;
  out.fd = OpenAppending(path);
  if (out.fd < 0) return Error::FromErrno(errno, "open", path);
  struct stat st;
  // Only a regular file of more than kRotateSize bytes goes on to be renamed; one of exactly that
  // size is kept.
  if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kRotateSize) return out;

  const std::string older = path + ".1";
  if (::rename(path.c_str(), older.c_str()) != 0) {
    const int err = errno;  // before building the message, which may allocate
    out.rotation = Error::Wrap(Error::FromErrno(err, "rename", path + " " + older), "rotate");
    return out;
  }
  ::close(out.fd);
  // The rename has freed the path, so this creates a new file; the descriptor just closed still
  // referred to the renamed one.
  out.fd = OpenAppending(path);
  if (out.fd < 0) return Error::FromErrno(errno, "open", path);
  return out;
}

void Print(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char header[32];
  std::strftime(header, sizeof header, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = header;
  line += "lodemark: ";
  line += message;
  if (line.back() != '\n') line += '\n';

  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.capturing) {
    std::string_view m = message;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    s.captured.emplace_back(m);
    // Returning here keeps a captured line out of the attached file as well.
    return;
  }
  WriteAll(STDERR_FILENO, line);
  if (s.file >= 0) WriteAll(s.file, line);
}

void SetFile(int fd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.file = fd;
}

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The shared State outlives a Capture, so lines from an earlier one must be dropped.
  s.captured.clear();
  s.capturing = true;
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.capturing = false;
}

std::vector<std::string> Capture::Lines() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.captured;
}

bool Capture::Has(std::string_view message) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

}  // namespace lodemark::logging
