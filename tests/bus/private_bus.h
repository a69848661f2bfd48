// A private D-Bus session or system bus for tests, with scripted peers on it.
//
// PrivateBus starts its own dbus-daemon (never the machine's buses) on a socket in a
// temporary directory, points DBUS_SESSION_BUS_ADDRESS (DBUS_SYSTEM_BUS_ADDRESS for a system
// bus) at it for the life of the object, and
// on destruction stops every mock it started, then the daemon, and restores the variable.
// The mocks are tests/bus/mock_services.py run with /usr/bin/python3; see the comment at the
// top of that script for their options and for the format of the call log that they share.
//
//   testing::PrivateBus bus;
//   if (!bus.ok()) GTEST_SKIP() << bus.why();
//   bus.StartGeoclue("Hybris", {"--position", "7,0,48.1,-3.4,0,6,12,0"});
//   ... code under test talks to the bus ...
//   EXPECT_THAT(bus.CallLog(), ElementsAre("Hybris AddReference", ...));
//
// Every child runs with PR_SET_PDEATHSIG, so a test that dies leaves no daemon behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace lodemark::testing {

class PrivateBus {
 public:
  // Which bus of the machine it stands in for.
  enum class Role { kSession, kSystem };

  // extra_config is XML put inside the daemon's <busconfig>, for example
  // <limit name="max_match_rules_per_connection">1</limit>.
  explicit PrivateBus(std::string_view extra_config = {}, Role role = Role::kSession);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // False when the daemon could not be started (tools missing); why() says what failed.
  bool ok() const { return daemon_ > 0; }
  const std::string& why() const { return why_; }
  const std::string& address() const { return address_; }
  // A scratch directory that lives as long as the bus.
  const std::string& dir() const { return dir_.path(); }
  // The call log that the Start* helpers pass to their mocks.
  std::string CallLogPath() const { return dir_ / "calls.log"; }

  // Starts mock_services.py with args and waits until the mock owns bus_name. Adds a test
  // failure and returns -1 when the mock dies or the name does not appear within 10 s.
  pid_t StartMock(std::string_view bus_name, const std::vector<std::string>& args);
  // "geoclue --provider <provider> --log <CallLogPath()> <options...>".
  pid_t StartGeoclue(std::string_view provider, const std::vector<std::string>& options = {});
  // "geoclue2 --log <CallLogPath()> <options...>", on a bus of Role::kSystem.
  pid_t StartGeoclue2(const std::vector<std::string>& options = {});
  // "notifications --log <CallLogPath()> <options...>".
  pid_t StartNotifications(const std::vector<std::string>& options = {});
  // Stops one mock (SIGTERM, then SIGKILL after 2 s) and reaps it.
  void StopMock(pid_t pid);

  // Kills the daemon outright, as when the session ends under a client.
  void KillDaemon();

  // The lines of the call log (empty when nothing was logged).
  std::vector<std::string> CallLog() const;
  // The notifications mock's lines of the call log: "summary ..." and "body ..." of each post.
  std::vector<std::string> Notifications() const;
  // The number of connections on the bus (mocks and clients), not counting the one this
  // call makes to ask. -1 when the bus cannot be asked.
  int Connections() const;
  // Polls Connections() until it equals n; false if it still differs after the timeout.
  // Disconnects reach the daemon asynchronously, so tests of "connection closed" use this.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(3));

  // The mock script in the source tree.
  static std::string MockScript();

 private:
  TempDir dir_;
  std::string address_;
  std::string why_;
  pid_t daemon_ = -1;
  std::vector<pid_t> mocks_;
  // The role's variable, pointed at the bus once the daemon runs; as a member it is restored
  // only after the destructor's body has stopped the mocks and the daemon.
  std::optional<ScopedEnv> env_;
};

}  // namespace lodemark::testing
