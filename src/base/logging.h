// The process-wide logger. A line is the local date and time, the prefix "lodemark: ", the
// message and a newline (added when missing):
//   2025/06/01 14:03:22 lodemark: 0.1
// Lines go to standard error and, once a log file is attached, also to that file. There are no
// levels. Write errors are ignored. Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lodemark::logging {

void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Duplicates every later line to fd (not owned); -1 detaches.
void SetFile(int fd);

// A log file larger than this when it is opened is set aside and a new one started, so that
// a timer's passes, every few minutes for years, never fill the storage.
inline constexpr int64_t kRotateSize = 1 << 20;

struct OpenedFile {
  int fd = -1;                    // the caller's to close
  std::optional<Error> rotation;  // why the file could not be set aside; it was appended to
};

// Opens the log file at path for appending, creating it with mode 0600 when missing and
// narrowing it to 0600 (a failure to narrow is ignored). A regular file holding more than
// kRotateSize bytes is first renamed to path + ".1", replacing an older one, and a new file is
// started the same way; when that rename fails, the old file is appended to and the failure
// given in rotation ("rotate: rename <path> <path>.1: <reason>"). Two runs opening it at once
// may both rotate, and the older lines are then lost. Errors: "open <path>: <reason>".
Result<OpenedFile> OpenFile(const std::string& path);

// While alive, records the messages (without header or newline) of every line logged, and
// keeps them off standard error. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;
  // True when some line equals message exactly.
  bool Has(std::string_view message) const;
};

}  // namespace lodemark::logging
