/*
 * Runs a Python script as a child and turns the first line it prints into a verdict: a bus
 * address, a reason to skip, or an error. The constructor passes the positions as arguments, keeps
 * the write end of the script's standard input in lifeline_ and waits for that line. On "ready"
 * the script stays running and the environment points at its bus; otherwise the child is reaped at
 * once. The log readers look at files in dir_, the directory given to the script.
 */
#include "geoclue2/real_geoclue2.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

namespace lodemark::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Its first line, or what there was when fd closed or the time ran out.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The cast drops fractions, so 0.4 ms left would become 0 and make the loop spin; the added 1
    // makes poll wait 1 ms.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// Waits up to timeout for pid, then kills it; always reaps.
void Reap(pid_t pid, std::chrono::milliseconds timeout) {
  // No signal is sent before the timeout, which leaves the script time to stop what it started.
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::string RealGeoclue2::Script() { return SourceDir() + "/tests/geoclue2/real_geoclue2.py"; }

RealGeoclue2::RealGeoclue2(const Options& options) {
  if (::access("/usr/bin/python3", X_OK) != 0) {
    skipped_ = true;
    why_ = "/usr/bin/python3 is missing";
    return;
  }
  char position[96];
  std::snprintf(position, sizeof position, "%.9f,%.9f,%.3f", options.lat, options.lon, options.alt);
  std::vector<std::string> argv = {"/usr/bin/python3", Script(),     "--dir",
                                   dir_.path(),        "--position", position};
  // The old fix shares the altitude of the current one; with old_age at 0 or below, the option is
  // left out.
  if (options.old_age > 0) {
    char old[128];
    std::snprintf(old, sizeof old, "%.9f,%.9f,%.3f,%d", options.old_lat, options.old_lon,
                  options.alt, options.old_age);
    argv.insert(argv.end(), {"--old", old});
  }
  if (options.agent) argv.push_back("--agent");
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // Close-on-exec matters for in[1]: if the script inherited the write end of its own standard
  // input, closing lifeline_ would never give it end of file.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why_ = "pipe failed";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    why_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec; dup2 clears close-on-exec on the copies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  lifeline_ = in[1];
  // The script gives the service 10 s to come up and the agent 10 s more.
  const std::string line = pid_ > 0 ? ReadLine(out[0], std::chrono::seconds(60)) : "";
  ::close(out[0]);

  // The prefix, space included, is 6 characters long, so the rest of the line is the address.
  // Setting address_ is what makes ok() true.
  if (line.starts_with("ready ")) {
    address_ = line.substr(6);
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_);
    return;
  }
  if (line.starts_with("skip ")) {
    skipped_ = true;
    why_ = line.substr(5);
  } else {
    // An unknown line is quoted whole; silence until the timeout shows up as empty quotes.
    why_ = line.starts_with("error ") ? line.substr(6) : "real_geoclue2.py said: \"" + line + "\"";
  }
  if (pid_ > 0) Reap(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

RealGeoclue2::~RealGeoclue2() {
  // The variable is restored while the bus still runs. The lifeline must close before Reap, or the
  // script would not learn that it should stop and the wait would run its full 10 s.
  env_.reset();
  if (lifeline_ >= 0) ::close(lifeline_);
  if (pid_ > 0) Reap(pid_, std::chrono::seconds(10));
}

int RealGeoclue2::NmeaConnections() const {
  const std::string events = dir_ / "events.log";
  if (!Exists(events)) return 0;
  std::istringstream in(ReadFileOrDie(events));
  int n = 0;
  // The comparison adds 1 for a line that matches exactly and 0 for any other.
  for (std::string line; std::getline(in, line);) n += line == "nmea connected";
  return n;
}

std::string RealGeoclue2::DaemonLog() const {
  const std::string log = dir_ / "geoclue.log";
  return Exists(log) ? ReadFileOrDie(log) : "";
}

}  // namespace lodemark::testing
