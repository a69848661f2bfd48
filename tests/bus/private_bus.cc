/*
 * Runs a dbus-daemon on a socket in a temporary directory, starts scripted peers on it and asks
 * the daemon who is connected. The constructor writes the configuration, spawns the daemon and
 * reads the bus address from a pipe. StartMock and Connections use that address through
 * short-lived connections of their own, apart from those of the code under test. StartMock records
 * its children in mocks_, which the destructor stops before the daemon. The three service helpers
 * hand their mocks one log path, which CallLog reads back.
 */
#include "bus/private_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace lodemark::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Lets BusPtr close the connection on every return path, a half-configured one in Connect
// included.
struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// Forks and execs argv; pass_fd (if >= 0) stays open across the exec.
pid_t Spawn(const std::vector<std::string>& argv, int pass_fd = -1) {
  // The pointers refer to the caller's strings, and the array is complete before the fork because
  // the child must not allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // The parent leaves here with the child's pid, or with -1 when the fork failed.
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Close-on-exec is cleared in the child alone, so the parent's descriptor keeps the flag and
  // does not leak into other children.
  if (pass_fd >= 0) {
    int flags = ::fcntl(pass_fd, F_GETFD);
    ::fcntl(pass_fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Sends SIGTERM, waits up to 2 s, then SIGKILL; always reaps.
void Stop(pid_t pid) {
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, so
  // neither may get past this line.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // ECHILD means that the child has already been reaped, so there is nothing left to wait for.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Opens a new connection instead of the shared default one. The address and the bus-client flag
// have to be set before the start; the flag makes sd-bus say Hello, for which the daemon assigns a
// unique name. Returns null on any failure.
BusPtr Connect(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  BusPtr bus(raw);
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0) return nullptr;
  if (sd_bus_set_bus_client(bus.get(), 1) < 0) return nullptr;
  if (sd_bus_start(bus.get()) < 0) return nullptr;
  return bus;
}

bool HasOwner(const std::string& address, std::string_view name) {
  BusPtr bus = Connect(address);
  // A failed connection or call counts as "no owner", so StartMock simply polls again.
  if (!bus) return false;
  sd_bus_message* reply = nullptr;
  std::string n(name);
  int r =
      sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", n.c_str());
  if (r < 0) return false;
  // sd-bus stores a "b" value in an int; a C++ bool would be too small for it.
  int has = 0;
  r = sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  return r >= 0 && has != 0;
}

}  // namespace

PrivateBus::PrivateBus(std::string_view extra_config, Role role) {
  // Every early return from here on sets why_ and leaves daemon_ at -1, so ok() is false.
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
    why_ = "dbus-daemon is not installed";
    return;
  }
  if (::access("/usr/bin/python3", X_OK) != 0) {
    why_ = "/usr/bin/python3 is missing";
    return;
  }
  const std::string config = dir_ / "bus.conf";
  WriteFileOrDie(
      config,
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:path=" +
          (dir_ / "bus") +
          "</listen>\n"
          "  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n"
          "    <allow own=\"*\"/>\n"
          "  </policy>\n" +
          std::string(extra_config) + "\n</busconfig>\n");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why_ = "pipe failed";
    return;
  }
  daemon_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                   "--print-address=" + std::to_string(fds[1])},
                  fds[1]);
  ::close(fds[1]);
  // The parent's write end is closed by now, so a daemon that dies before printing its address
  // yields end of file and an empty line instead of blocking the read.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  if (daemon_ < 0 || line.empty()) {
    why_ = "dbus-daemon did not start";
    Stop(daemon_);
    daemon_ = -1;
    return;
  }
  address_ = line;
  // Set only on success, so a bus that failed to start leaves the environment untouched.
  env_.emplace(role == Role::kSystem ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS",
               address_);
}

PrivateBus::~PrivateBus() {
  for (pid_t pid : mocks_) Stop(pid);
  Stop(daemon_);
}

std::string PrivateBus::MockScript() { return SourceDir() + "/tests/bus/mock_services.py"; }

pid_t PrivateBus::StartMock(std::string_view bus_name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", MockScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = Spawn(argv);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  // Recorded before the name appears, so that a mock that times out below is still stopped by the
  // destructor.
  mocks_.push_back(pid);
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    if (HasOwner(address_, bus_name)) return pid;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      // The waitpid above has reaped this child, so its number may be reused; left in mocks_, it
      // could make Stop signal another process.
      std::erase(mocks_, pid);
      ADD_FAILURE() << "mock for " << bus_name << " exited before owning its name";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "mock for " << bus_name << " did not own its name within 10 s";
  return -1;
}

pid_t PrivateBus::StartGeoclue(std::string_view provider, const std::vector<std::string>& options) {
  std::vector<std::string> args{"geoclue", "--provider", std::string(provider), "--log",
                                CallLogPath()};
  args.insert(args.end(), options.begin(), options.end());
  // The name follows the provider: "Hybris" is awaited as
  // org.freedesktop.Geoclue.Providers.Hybris.
  return StartMock("org.freedesktop.Geoclue.Providers." + std::string(provider), args);
}

pid_t PrivateBus::StartGeoclue2(const std::vector<std::string>& options) {
  std::vector<std::string> args{"geoclue2", "--log", CallLogPath()};
  args.insert(args.end(), options.begin(), options.end());
  return StartMock("org.freedesktop.GeoClue2", args);
}

pid_t PrivateBus::StartNotifications(const std::vector<std::string>& options) {
  std::vector<std::string> args{"notifications", "--log", CallLogPath()};
  args.insert(args.end(), options.begin(), options.end());
  return StartMock("org.freedesktop.Notifications", args);
}

void PrivateBus::StopMock(pid_t pid) {
  // Only a pid still in mocks_ is stopped, so a second call for the same mock does nothing.
  if (std::erase(mocks_, pid) > 0) Stop(pid);
}

void PrivateBus::KillDaemon() {
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGKILL);
  ::waitpid(daemon_, nullptr, 0);
  // Zero makes ok() false and the destructor skip the daemon. The address and the environment
  // variable stay, so clients keep pointing at the dead bus.
  daemon_ = 0;
}

std::vector<std::string> PrivateBus::CallLog() const {
  std::vector<std::string> lines;
  // A log that does not exist yet fails to open, and the loop then yields no lines.
  std::ifstream in(CallLogPath());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> PrivateBus::Notifications() const {
  std::vector<std::string> out;
  for (const std::string& line : CallLog()) {
    if (line.starts_with("summary ") || line.starts_with("body ")) out.push_back(line);
  }
  return out;
}

int PrivateBus::Connections() const {
  BusPtr bus = Connect(address_);
  if (!bus) return -1;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", nullptr, &reply, "") < 0) {
    return -1;
  }
  char** names = nullptr;
  int r = sd_bus_message_read_strv(reply, &names);
  sd_bus_message_unref(reply);
  if (r < 0) return -1;
  // ListNames mixes well-known names with unique ones, which start with a colon. A connection has
  // one unique name however many others it owns, so only those are counted: ":1.0", ":1.3" and
  // "org.freedesktop.DBus" give 2, less the asker 1. The strings and the array are the caller's to
  // free.
  int unique = 0;
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    if ((*n)[0] == ':') ++unique;
    std::free(*n);
  }
  std::free(names);
  return unique - 1;  // less the connection that asked
}

bool PrivateBus::WaitForConnections(int n, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  // The count is taken before the deadline is checked, so even a zero timeout asks once. A failed
  // query gives -1, which differs from any real count and is retried.
  while (Connections() != n) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace lodemark::testing
