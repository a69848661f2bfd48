// Runs the built lodemark binary for tests: a throwaway home directory, an environment of the
// test's making (never the real session or system bus), standard error captured to a file that a
// test can watch while the process runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace lodemark::testing {

class BinaryRunner {
 public:
  BinaryRunner();
  ~BinaryRunner();

  // Starts the binary with args; standard error goes to a fresh file.
  void Start(const std::vector<std::string>& args, const std::string& cwd = "");
  // Waits for the process and returns its exit status (-1 when a signal ended it).
  int Wait();
  // Start, then Wait.
  int Run(const std::vector<std::string>& args, const std::string& cwd = "") {
    Start(args, cwd);
    return Wait();
  }
  void Signal(int sig);
  // Polls standard error until a line's message contains text; false on timeout.
  bool WaitForLine(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Standard error so far.
  std::string err() const;
  // Its lines without the date, time and "lodemark: " header.
  std::vector<std::string> Messages() const;

  const std::string& home() const { return home_.path(); }
  std::string operator/(std::string_view rel) const { return home_ / rel; }
  std::map<std::string, std::string>& env() { return env_; }

 private:
  TempDir home_;
  TempDir scratch_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  int runs_ = 0;
  std::string err_path_;
};

// The messages of a log text, headers removed.
std::vector<std::string> LogMessages(const std::string& text);

}  // namespace lodemark::testing
