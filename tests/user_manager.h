// A real systemd user manager for the units' tests, in a private mount namespace where
// /run/systemd/system exists (it refuses to start otherwise). Needs root for the namespace.
//
//   if (std::string why = testing::UserManager::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   testing::UserManager manager(tmp.path(), home, config_home);
//   if (!manager.ready()) GTEST_SKIP() << manager.why();
//   manager.Systemctl("is-active lodemark.timer");
#pragma once

#include <sys/types.h>

#include <string>

namespace lodemark::testing {

class UserManager {
 public:
  // Started with HOME and XDG_CONFIG_HOME as given, its runtime directory tmp/run, its output
  // in tmp/manager.log, and neither XDG_* nor DBUS_* variables of this process. Its own session
  // bus is masked (config_home/systemd/user/dbus.socket), so no real bus is ever started;
  // where the mask cannot be made, it adds a test failure and starts no manager. It runs in a
  // cgroup of its own where one can be made, so that managers of tests run side by side never
  // touch each other's services; the cgroup goes with it, and whatever is left in it.
  //
  // With api_bus (a test's private bus) the manager serves its D-Bus API there, as a session's
  // manager does on the session bus: it connects once it sees the bus up, that is once its
  // dbus.socket and dbus.service run, so stand-ins for both (a socket nobody uses, a sleeping
  // service) take the mask's place and are started. The constructor waits until the manager
  // owns org.freedesktop.systemd1 there; if it does not within 10 s, the manager is not ready.
  UserManager(const std::string& tmp, const std::string& home, const std::string& config_home,
              const std::string& api_bus = "");
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Why no manager can be started here ("" when one can be tried).
  static std::string Unavailable();

  bool ready() const;
  // Why the manager is not ready ("" when it is).
  const std::string& why() const { return why_; }
  const std::string& runtime() const { return runtime_; }
  // Runs "systemctl --user <args>" against this manager only (never a session bus), with its
  // home; returns the exit status and fills *output with stdout and stderr.
  int Systemctl(const std::string& args, std::string* output = nullptr) const;

 private:
  std::string runtime_;
  std::string home_;
  std::string config_home_;
  pid_t pid_ = -1;
  std::string why_;
  std::string cgroup_;  // the manager's own cgroup, removed with it; "" when it has none
};

}  // namespace lodemark::testing
