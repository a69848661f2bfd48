// The follow-up request against a stand-in for the user manager on a private bus: what is
// asked, what its refusals and its silence give, and that no connection is left behind.
#include "again/again.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bus/private_bus.h"
#include "testutil.h"
#include "user_manager.h"

namespace lodemark::again {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class AgainBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
  }
  pid_t StartManager(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"systemd", "--log", bus_.CallLogPath()};
    args.insert(args.end(), options.begin(), options.end());
    return bus_.StartMock("org.freedesktop.systemd1", args);
  }
  // Restart, then check that its connection is gone: only the mocks are left on the bus.
  Status RestartAndCheckClosed(std::string_view unit, Duration timeout = kTimeout) {
    const int before = bus_.Connections();
    Status s = Restart(unit, timeout);
    EXPECT_TRUE(bus_.WaitForConnections(before)) << "Restart left its connection open";
    return s;
  }
  testing::TempDir tmp_;
  // No user manager of this machine is ever asked: its socket is not there.
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", tmp_.path()};
  testing::PrivateBus bus_;
};

TEST_F(AgainBusTest, RestartsTheUnitReplacingAnyJob) {
  ASSERT_GT(StartManager(), 0);
  Status s = RestartAndCheckClosed("lodemark-again.timer");
  ASSERT_TRUE(s) << s.error().message();
  s = RestartAndCheckClosed("lodemark-again.timer");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(bus_.CallLog(), ElementsAre("systemd RestartUnit lodemark-again.timer replace",
                                          "systemd RestartUnit lodemark-again.timer replace"));
}

TEST_F(AgainBusTest, Failures) {
  struct Case {
    std::vector<std::string> manager;  // empty: no manager on the bus
    std::string want;
  } cases[] = {
      {{},
       "RestartUnit lodemark-again.timer: "
       "The name org.freedesktop.systemd1 was not provided by any .service files"},
      {{"--refuse"}, "RestartUnit lodemark-again.timer: Unit lodemark-again.timer not found."},
      {{"--hang"}, "RestartUnit lodemark-again.timer: no answer within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const pid_t manager = c.manager.empty() ? -1 : StartManager(c.manager);
    if (!c.manager.empty()) {
      ASSERT_GT(manager, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    Status s = RestartAndCheckClosed("lodemark-again.timer", 300ms);
    // A manager that does not answer holds the pass up no longer than the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    if (manager > 0) bus_.StopMock(manager);
  }
}

TEST(AgainNoBus, UnreachableBusIsASessionBusError) {
  testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lodemark/bus");
  for (const char* runtime : {"/nonexistent/lodemark/run", "relative/run"}) {
    testing::ScopedEnv no_manager("XDG_RUNTIME_DIR", runtime);
    Status s = Restart("lodemark-again.timer");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "session bus: connect: no such file or directory");
  }
}

// A real user manager that joined no session bus, as where the desktop started the bus rather
// than the manager's dbus.socket: the restart reaches it on its own socket, and the timer's
// service runs. So it does where there is no session bus at all.
TEST(AgainUserManager, ReachesTheManagerThatTheSessionBusLacks) {
  if (std::string why = testing::UserManager::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.why();
  testing::TempDir tmp;
  const std::string home = tmp / "home", config = tmp / "home/.config", ran = tmp / "ran";
  testing::WriteFileOrDie(config + "/systemd/user/lodemark-again.timer",
                          "[Timer]\nOnActiveSec=10ms\nAccuracySec=1ms\nRemainAfterElapse=no\n");
  testing::WriteFileOrDie(
      config + "/systemd/user/lodemark-again.service",
      "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo ran >> " + ran + "'\n");
  testing::UserManager manager(tmp.path(), home, config);
  if (!manager.ready()) GTEST_SKIP() << manager.why();
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", manager.runtime());
  auto runs = [&](std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (testing::Exists(ran) && testing::ReadFileOrDie(ran).size() == 4 * n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  const int before = bus.Connections();
  Status s = Restart("lodemark-again.timer");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(runs(1)) << testing::ReadFileOrDie(tmp / "manager.log");
  EXPECT_TRUE(bus.WaitForConnections(before)) << "Restart left its connection open";

  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lodemark/bus");
  s = Restart("lodemark-again.timer");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(runs(2));
  // The manager's own refusal is what the pass logs then.
  s = Restart("lodemark-missing.timer");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "RestartUnit lodemark-missing.timer: Unit lodemark-missing.timer not found.");
}

}  // namespace
}  // namespace lodemark::again
