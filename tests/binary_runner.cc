/*
 * Launches the program under test as a child process with an environment built from scratch and
 * its standard error sent to a file, then lets a test signal it, wait for it and read what it
 * logged. The constructor fills env_, which a test may edit before Start turns it into the child's
 * environment. Start records the child in pid_ and the file in err_path_; Wait reaps the child and
 * clears pid_, so Signal and the destructor act only on a child not yet reaped.
 */
#include "binary_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

extern char** environ;

namespace lodemark::testing {

BinaryRunner::BinaryRunner() {
  env_["HOME"] = home_.path();
  env_["PATH"] = "/usr/bin:/bin";
  // Nothing here creates these two sockets, so a connection by the child fails unless the test
  // puts another address in env().
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (scratch_ / "no-bus");
  env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (scratch_ / "no-system-bus");
  env_["TZ"] = "UTC";
  env_["TMPDIR"] = scratch_.path();
}

BinaryRunner::~BinaryRunner() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void BinaryRunner::Start(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {LODEMARK_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
  // Keep the sanitizers' settings of the test run.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("ASAN_") || v.starts_with("UBSAN_") || v.starts_with("LSAN_")) {
      envs.emplace_back(v);
    }
  }
  // These arrays point into the strings of argv and envs, so neither vector may change from here
  // to the exec. Building them before the fork leaves the child with system calls only.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Each start gets its own file, stderr.1, then stderr.2, and err() reads only the latest.
  err_path_ = scratch_ / ("stderr." + std::to_string(++runs_));
  int fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fd, 2);
    // A failed chdir and a failed exec both end the child with 127, which Wait returns like any
    // exit status.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fd);
}

int BinaryRunner::Wait() {
  int status = 0;
  // The result -2 means there was no child to wait for or waitpid failed. Clearing pid_ after a
  // successful wait makes a second Wait return -2 and keeps later signals from a reused process
  // number.
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -2;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BinaryRunner::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool BinaryRunner::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Each pass rereads the whole file, so a line logged before this call counts too.
    for (const std::string& m : Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string BinaryRunner::err() const {
  return err_path_.empty() || !Exists(err_path_) ? "" : ReadFileOrDie(err_path_);
}

std::vector<std::string> BinaryRunner::Messages() const { return LogMessages(err()); }

std::vector<std::string> LogMessages(const std::string& text) {
  static const std::regex header(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d lodemark: )");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Without a final newline nl is npos, and the huge count is cut at the end of the text: "a\nb"
    // gives "a" and "b". A line without the header is kept as it is.
    out.push_back(std::regex_replace(text.substr(start, nl - start), header, ""));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace lodemark::testing
