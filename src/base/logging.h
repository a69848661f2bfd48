// The process-wide logger. A line is the local date and time, the prefix "lodemark: ", the
// message and a newline (added when missing):
//   2025/06/01 14:03:22 lodemark: 0.1
// Lines go to standard error and, once a log file is attached, also to that file. There are no
// levels. Write errors are ignored. Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace lodemark::logging {

void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Duplicates every later line to fd (not owned); -1 detaches.
void SetFile(int fd);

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
