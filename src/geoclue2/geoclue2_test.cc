// The GeoClue 2 session against a scripted service on a private bus used as the system bus.
#include "geoclue2/geoclue2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <thread>

#include "base/logging.h"
#include "bus/private_bus.h"
#include "testutil.h"

namespace lodemark::geoclue2 {
namespace {

using fix::Fix;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Tests that restart the mock on the same bus still expect the number 1, so each mock has to count
// its clients from the start.
const std::string kClient = "/org/freedesktop/GeoClue2/Client/1";
// Taken a minute and a half second before the object is made: fresh.
const std::string kGood = "lat=48.1234567/lon=-3.4567891/acc=5/alt=134.56/ts=now-61.500000";
const std::string kGoodLine =
    "gps lat=48.123457 lon=-3.456789 acc=5m level=0 src=GeoClue2 alt=134.6";
// The order counts, because the call log is compared element by element. Every property is set
// before Start, so a step added to the session or moved within it needs the same change here.
const std::vector<std::string> kSetup = {
    "GeoClue2 CreateClient",
    "GeoClue2 Set DesktopId s \"lodemark\"",
    "GeoClue2 Set RequestedAccuracyLevel u 8",
    "GeoClue2 Set DistanceThreshold u 0",
    "GeoClue2 Set TimeThreshold u 0",
    "GeoClue2 Start",
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A Canceller whose eventfd could not be made, as in a process out of file descriptors.
std::unique_ptr<Canceller> FlagOnly() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit none = limit;
  // With a soft limit of 0 no new descriptor can be opened, while those already open keep working.
  // The hard limit stays as it was, so the soft one can be raised again without privileges.
  none.rlim_cur = 0;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto cancel = std::make_unique<Canceller>();
  // The limit comes back before the function returns, as the session under test needs descriptors
  // for its own bus connection.
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  return cancel;
}

// Each test gets a new fixture, with a bus that has no GeoClue service on it until the test starts
// a mock. A test starts its mock first, then runs the session, and then compares the mock's call
// log and the captured program log with what it expects.
class Geoclue2BusTest : public ::testing::Test {
 protected:
  Geoclue2BusTest() : bus_({}, testing::PrivateBus::Role::kSystem) {}
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine that cannot run a private bus
    // reports skipped tests and not failed ones.
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
  }

  // Acquire with limit from now, checking what must hold on every way out: the session's
  // connection is gone by the time it returns. others: how many connections the mock opens
  // (or, negative, closes) meanwhile.
  Result<Fix> AcquireAndCheckClosed(Duration limit, int others = 0) {
    // The mock is already started when this count is taken, so afterwards the number may differ
    // only by others. With others = 0 a session connection left open shows as one too many.
    const int before = bus_.Connections();
    Result<Fix> fix = Acquire(cancel_, Clock::now() + limit, limit);
    // The bus may notice a closed connection a moment after Acquire has returned, hence a wait for
    // the number and not a single look at it.
    EXPECT_TRUE(bus_.WaitForConnections(before + others)) << "the session's connection stayed open";
    return fix;
  }

  // kSetup, then the given calls, then Stop and DeleteClient.
  static std::vector<std::string> Calls(const std::vector<std::string>& middle) {
    // Calls({}) gives eight entries: the six of kSetup and the two closing calls.
    std::vector<std::string> all = kSetup;
    all.insert(all.end(), middle.begin(), middle.end());
    all.push_back("GeoClue2 Stop");
    all.push_back("GeoClue2 DeleteClient " + kClient);
    return all;
  }

  testing::PrivateBus bus_;
  logging::Capture log_;
  // No test raises this one; the cancellation test makes a Canceller for each of its cases.
  Canceller cancel_;
};

// No event is scripted, so the fix can come only from the location the client already holds when
// it is started. Its 5 m are within the 30 m that end the wait.
TEST_F(Geoclue2BusTest, ExactLocationAlreadySetEndsTheWaitAtOnce) {
  bus_.StartGeoclue2({"--current", kGood});
  const Clock::time_point start = Clock::now();
  Result<Fix> fix = AcquireAndCheckClosed(seconds(20));
  EXPECT_LT(SecondsSince(start), 5);
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->provider, "GeoClue2");
  EXPECT_EQ(fix->horizontal, 5);
  EXPECT_TRUE(fix->has_alt);
  // This is 60.5 s before now. The fix was taken 61.5 s before the mock made it, so it must be
  // older than this, and the 6 s below leave room for the run itself.
  const auto taken = std::chrono::system_clock::now() - seconds(61) + milliseconds(500);
  EXPECT_LT(fix->time, taken);
  EXPECT_GT(fix->time, taken - seconds(6));
  // The half second of kGood has to survive, which shows that the microseconds of the timestamp
  // are used and not only its seconds.
  EXPECT_EQ(fix->time.time_since_epoch() % seconds(1), milliseconds(500));
  EXPECT_THAT(log_.Lines(), ElementsAre("geoclue2 listening", kGoodLine));
  EXPECT_THAT(bus_.CallLog(),
              ElementsAreArray(Calls({"GeoClue2 GetAll /org/freedesktop/GeoClue2/Location/1"})));
}

// The first fix, at 1000 m, is logged but does not end the wait; the second, at 5 m, does, long
// before the 20 s limit.
TEST_F(Geoclue2BusTest, CoarseFixThenAGoodOneBySignal) {
  bus_.StartGeoclue2(
      {"--event", "update:lat=1/lon=2/acc=1000@0.2", "--event", "update:" + kGood + "@0.3"});
  const Clock::time_point start = Clock::now();
  Result<Fix> fix = AcquireAndCheckClosed(seconds(20));
  EXPECT_LT(SecondsSince(start), 5);
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->lat, 48.1234567);
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre("geoclue2 listening",
                  "gps lat=1.000000 lon=2.000000 acc=1000m level=0 src=GeoClue2", kGoodLine));
}

TEST_F(Geoclue2BusTest, OnlyCoarseFixesWaitToTheLimitAndTheEarlierOfEqualOnesIsUsed) {
  // A later fix replaces the best one only when it is strictly more accurate: the second 500 m fix
  // ties and the 800 m one is worse, so latitude 1 stays and only the deadline ends the wait.
  bus_.StartGeoclue2({"--event", "update:lat=1/lon=2/acc=500@0.1", "--event",
                      "update:lat=3/lon=4/acc=500@0.1", "--event",
                      "update:lat=5/lon=6/acc=800@0.1"});
  const Clock::time_point start = Clock::now();
  Result<Fix> fix = AcquireAndCheckClosed(seconds(2));
  EXPECT_GE(SecondsSince(start), 1.9);
  EXPECT_LT(SecondsSince(start), 5);
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->lat, 1);
  EXPECT_EQ(fix->horizontal, 500);
  EXPECT_THAT(bus_.CallLog(), Contains("GeoClue2 DeleteClient " + kClient));
}

TEST_F(Geoclue2BusTest, RefusalsAndSilenceAreUnavailable) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string want;
    std::vector<std::string> calls;  // empty: the whole setup, Stop and DeleteClient
  } cases[] = {
      {"CreateClient refused",
       {"--refuse", "CreateClient"},
       "geoclue2 CreateClient: 'lodemark' disallowed, no agent for UID 1000",
       {"GeoClue2 CreateClient"}},
      {"Start refused",
       {"--refuse", "Start"},
       "geoclue2 Start: location is switched off for lodemark",
       {}},
      {"Start never answered", {"--hang-start"}, "geoclue2 Start: no answer within 1s", {}},
  };
  // The cases share one bus, so each removes the call log first and stops its mock last. Otherwise
  // a case would also see the calls of the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(bus_.CallLogPath().c_str());
    pid_t mock = bus_.StartGeoclue2(c.options);
    const Clock::time_point start = Clock::now();
    Result<Fix> fix = AcquireAndCheckClosed(seconds(1));
    // The limit is 1 s; the rest is room for the closing calls, which are still sent when the
    // deadline has passed, as with a held Start.
    EXPECT_LT(SecondsSince(start), 4);
    ASSERT_FALSE(fix);
    EXPECT_EQ(fix.error().message(), c.want);
    EXPECT_TRUE(fix.error().Is(ErrorKind::kUnavailable));
    // A refused CreateClient leaves no client to close, so nothing follows it. Once a client
    // exists, Stop and DeleteClient are expected even though Start failed.
    EXPECT_THAT(bus_.CallLog(), ElementsAreArray(c.calls.empty() ? Calls({}) : c.calls));
    bus_.StopMock(mock);
  }
  // log_ spans all three cases, and in none of them does Start succeed.
  EXPECT_THAT(log_.Lines(), Not(Contains("geoclue2 listening")));
}

TEST_F(Geoclue2BusTest, NoServiceOrNoBusIsUnavailable) {
  // No mock runs here: the bus can be reached but nobody owns the service's name, so the first
  // call is the one that fails.
  Result<Fix> fix = AcquireAndCheckClosed(seconds(5));
  ASSERT_FALSE(fix);
  EXPECT_THAT(fix.error().message(), StartsWith("geoclue2 CreateClient: "));
  EXPECT_TRUE(fix.error().Is(ErrorKind::kUnavailable));

  {
    // The address holds for this block only. It takes effect because each Acquire opens a new
    // connection and does not reuse an earlier one.
    testing::ScopedEnv unreachable("DBUS_SYSTEM_BUS_ADDRESS",
                                   "unix:path=/nonexistent/lodemark/bus");
    fix = Acquire(cancel_, Clock::now() + seconds(5), seconds(5));
  }
  ASSERT_FALSE(fix);
  EXPECT_THAT(fix.error().message(), StartsWith("geoclue2 system bus: "));
  EXPECT_TRUE(fix.error().Is(ErrorKind::kUnavailable));
}

TEST_F(Geoclue2BusTest, BadLocationsAndStraySignalsAreIgnored) {
  const std::string loc1 = "/org/freedesktop/GeoClue2/Location/1";
  struct Case {
    const char* name;
    std::string event;
    std::string log_line;  // empty: nothing beyond "geoclue2 listening"
    // A bad location is noticed only after its object has been read. A signal from the wrong
    // sender or path, or with the wrong signature, must be dropped before that, so no GetAll may
    // show up in the call log.
    bool read;             // the location object is read
    int others = 0;        // connections the mock opens besides its own
  } cases[] = {
      {"no latitude", "update:lon=2/acc=5", "", true},
      {"NaN latitude", "update:lat=nan/lon=2/acc=5", "", true},
      {"latitude out of range", "update:lat=90.5/lon=2/acc=5", "", true},
      {"latitude of another type", "update:lat=s:north/lon=2/acc=5",
       "geoclue2 location " + loc1 + ": location property Latitude has type \"s\", want \"d\"",
       true},
      {"accuracy of another type", "update:lat=1/lon=2/acc=s:5",
       "geoclue2 location " + loc1 + ": location property Accuracy has type \"s\", want \"d\"",
       true},
      {"another sender", "other-sender:" + kGood, "", false, 1},
      {"another client path", "other-path:" + kGood, "", false},
      {"wrong signature", "wrong-signature", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that every case can expect its log to begin with its own
    // "geoclue2 listening".
    logging::Capture log;
    ::unlink(bus_.CallLogPath().c_str());
    pid_t mock = bus_.StartGeoclue2({"--event", c.event + "@0.1"});
    Result<Fix> fix = AcquireAndCheckClosed(seconds(1), c.others);
    ASSERT_FALSE(fix);
    EXPECT_EQ(fix.error().message(), "no lock within 1s");
    // The client was started, so finding no usable location is not a sign that the service is
    // unavailable.
    EXPECT_FALSE(fix.error().Is(ErrorKind::kUnavailable));
    std::vector<std::string> want = {"geoclue2 listening"};
    if (!c.log_line.empty()) want.push_back(c.log_line);
    EXPECT_THAT(log.Lines(), ElementsAreArray(want));
    std::vector<std::string> read;
    if (c.read) read.push_back("GeoClue2 GetAll " + loc1);
    EXPECT_THAT(bus_.CallLog(), ElementsAreArray(Calls(read)));
    bus_.StopMock(mock);
  }
}

TEST_F(Geoclue2BusTest, VanishedObjectsAreLoggedAndTheWaitGoesOn) {
  // A location that is gone before it is read, then a service that leaves: the missing objects
  // are reported, the earlier fix stays, and the closing calls fail without a hang.
  pid_t mock =
      bus_.StartGeoclue2({"--event", "update:lat=1/lon=2/acc=100@0.1", "--event", "missing@0.1"});
  std::thread leave([&] {
    // The mock leaves after both events at 0.1 and well before the 2 s limit, so the session is
    // still waiting when the service goes away.
    std::this_thread::sleep_for(milliseconds(600));
    bus_.StopMock(mock);
  });
  // The mock's own connection closes during the wait, hence -1.
  Result<Fix> fix = AcquireAndCheckClosed(seconds(2), -1);
  leave.join();
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->lat, 1);
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_THAT(lines,
              Contains(StartsWith("geoclue2 location /org/freedesktop/GeoClue2/Location/999: ")));
  EXPECT_THAT(lines, Contains(StartsWith("geoclue2 Stop: ")));
  EXPECT_THAT(lines, Contains(StartsWith("geoclue2 DeleteClient: ")));
}

TEST_F(Geoclue2BusTest, FailedStopDoesNotKeepDeleteClientBack) {
  bus_.StartGeoclue2({"--current", kGood, "--refuse", "Stop", "--refuse", "DeleteClient"});
  Result<Fix> fix = AcquireAndCheckClosed(seconds(5));
  ASSERT_TRUE(fix) << fix.error().message();
  // Both refusals are only logged: the fix is still returned, and the failed Stop does not hold
  // back DeleteClient.
  EXPECT_THAT(log_.Lines(), Contains("geoclue2 Stop: not started"));
  EXPECT_THAT(log_.Lines(), Contains("geoclue2 DeleteClient: no such client"));
  EXPECT_THAT(bus_.CallLog(), Contains("GeoClue2 DeleteClient " + kClient));
}

TEST_F(Geoclue2BusTest, LostBusEndsTheWaitWithoutClosingCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string want;  // empty: the coarse fix
    bool unavailable;  // the session is to fall back on the providers
  } cases[] = {
      {"before Start is answered", {"--hang-start"}, "geoclue2 Start: dbus closed", true},
      {"listening without a fix", {}, "dbus closed", false},
      {"after a coarse fix", {"--event", "update:lat=1/lon=2/acc=100@0.1"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture log;
    // Killing the daemon ends this bus for good, so the fixture's bus cannot be shared between the
    // cases.
    testing::PrivateBus bus({}, testing::PrivateBus::Role::kSystem);  // each case kills its own
    ASSERT_TRUE(bus.ok()) << bus.why();
    bus.StartGeoclue2(c.options);
    std::thread killer([&] {
      std::this_thread::sleep_for(milliseconds(500));
      bus.KillDaemon();
    });
    const Clock::time_point start = Clock::now();
    // Acquire is called directly because a killed bus has no connections left to count.
    Result<Fix> fix = Acquire(cancel_, Clock::now() + seconds(20), seconds(20));
    killer.join();
    EXPECT_LT(SecondsSince(start), 5);
    if (c.want.empty()) {
      ASSERT_TRUE(fix) << fix.error().message();
      EXPECT_EQ(fix->lat, 1);
    } else {
      ASSERT_FALSE(fix);
      EXPECT_EQ(fix.error().message(), c.want);
      // Losing the bus counts as unavailable only until Start is answered; after that it is a
      // plain "dbus closed", or the best fix if there is one.
      EXPECT_EQ(fix.error().Is(ErrorKind::kUnavailable), c.unavailable);
    }
    // With the connection gone the closing calls could only fail, so the log must hold no failure
    // of either.
    EXPECT_THAT(log.Lines(), Not(Contains(StartsWith("geoclue2 Stop"))));
    EXPECT_THAT(log.Lines(), Not(Contains(StartsWith("geoclue2 DeleteClient"))));
  }
}

TEST_F(Geoclue2BusTest, CancellationStillStopsAndDeletesTheClient) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Whether a fix is still returned: cancelling hands back the coarse fix already seen and is an
    // error only when there is none.
    bool fix;
    bool eventfd = true;  // false: the Canceller has only its flag
  } cases[] = {
      {"before a fix", {}, false},
      {"after a coarse fix", {"--event", "update:lat=1/lon=2/acc=100@0.1"}, true},
      {"while Start is held", {"--hang-start"}, false},
      {"without an eventfd", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(bus_.CallLogPath().c_str());
    pid_t mock = bus_.StartGeoclue2(c.options);
    std::unique_ptr<Canceller> cancel = c.eventfd ? std::make_unique<Canceller>() : FlagOnly();
    // Checks the premise of the case, namely that FlagOnly really made a Canceller without a
    // descriptor.
    ASSERT_EQ(cancel->fd() >= 0, c.eventfd);
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(500));
      cancel->Cancel();
    });
    // The steps of AcquireAndCheckClosed are repeated here because that helper passes cancel_,
    // which this test does not use.
    const int before = bus_.Connections();
    const Clock::time_point start = Clock::now();
    Result<Fix> fix = Acquire(*cancel, Clock::now() + seconds(20), seconds(20));
    canceller.join();
    EXPECT_TRUE(bus_.WaitForConnections(before));
    // Without an eventfd nothing wakes a poll when the flag is raised, so the session has to look
    // at the flag itself often enough to end in this time and not at the 20 s limit.
    EXPECT_LT(SecondsSince(start), 5);
    EXPECT_EQ(fix.has_value(), c.fix);
    if (!fix) {
      EXPECT_TRUE(fix.error().Is(ErrorKind::kCancelled)) << fix.error().message();
    }
    const std::vector<std::string> calls = bus_.CallLog();
    // Only the last two calls are compared, as the coarse fix adds a GetAll before them. The check
    // on the size keeps the index size() - 2 from wrapping around.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "GeoClue2 Stop");
    EXPECT_EQ(calls.back(), "GeoClue2 DeleteClient " + kClient);
    bus_.StopMock(mock);
  }
}

// A 5 m location 3 hours old, as the service sets it from a source's last fix.
std::string ThreeHoursOld() {
  // Three hours are 10800 s, counted back from the moment of the call, so two calls may give
  // different timestamps.
  return fmt::format("lat=10.5/lon=20.5/acc=5/ts={}.0", std::time(nullptr) - 3 * 3600);
}
// The seconds of the age are left open because they grow with the time the test takes to reach the
// location.
const char* const kStaleLine =
    "gps stale lat=10\\.500000 lon=20\\.500000 acc=5m level=0 src=GeoClue2, taken 3h0m[0-9]+s "
    "before the pass: not used";

TEST_F(Geoclue2BusTest, OldFirstLocationIsPassedOverForTheNewOneThatReplacesIt) {
  bus_.StartGeoclue2({"--current", ThreeHoursOld(), "--event",
                      "update:lat=48.1234567/lon=-3.4567891/acc=5/alt=134.56/ts=now@2"});
  const Clock::time_point start = Clock::now();
  Result<Fix> fix = AcquireAndCheckClosed(seconds(20));
  // The old location also states 5 m and would have ended the wait at once had it been collected.
  // Returning no earlier than the update at 2 s shows that it was not.
  EXPECT_GE(SecondsSince(start), 2);
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->lat, 48.1234567);
  EXPECT_THAT(log_.Lines(), ElementsAre("geoclue2 listening", MatchesRegex(kStaleLine), kGoodLine));
}

TEST_F(Geoclue2BusTest, OldLocationSetAgainIsStillOldAndOnlyThatIsNoLock) {
  // The first by the property, then a new object with the same fix, as when a receiver
  // repeats its last sentence: its time has not moved on, so it did not come during the session.
  const std::string old = ThreeHoursOld();
  // Both objects are built from the one string, so their timestamps are equal to the second.
  // Calling ThreeHoursOld twice could make the second look newer.
  bus_.StartGeoclue2({"--current", old, "--event", "update:" + old + "@0.3"});
  Result<Fix> fix = AcquireAndCheckClosed(milliseconds(1500));
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "no lock within 1.5s");
  // Two objects are read but one stale line is expected, since the second repeats the same fix.
  EXPECT_THAT(log_.Lines(), ElementsAre("geoclue2 listening", MatchesRegex(kStaleLine)));
  EXPECT_THAT(bus_.CallLog(), ElementsAreArray(Calls({
                                  "GeoClue2 GetAll /org/freedesktop/GeoClue2/Location/1",
                                  "GeoClue2 GetAll /org/freedesktop/GeoClue2/Location/2",
                              })));
}

TEST_F(Geoclue2BusTest, NewLocationsCountWhateverThePhonesClockSays) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool stale_first;
    double at_least;
  } cases[] = {
      {"clock ahead",
       {"--current", "lat=10.5/lon=20.5/acc=5/ts=now-1800", "--event",
        "update:lat=10.5/lon=20.5/acc=5/ts=now-1800@2"},
       true,
       2},
      {"clock behind", {"--current", "lat=10.5/lon=20.5/acc=5/ts=now+1800"}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t mock = bus_.StartGeoclue2(c.options);
    logging::Capture log;
    const Clock::time_point start = Clock::now();
    Result<Fix> fix = AcquireAndCheckClosed(seconds(20));
    EXPECT_GE(SecondsSince(start), c.at_least);
    EXPECT_LT(SecondsSince(start), c.at_least + 2.5);
    ASSERT_TRUE(fix) << fix.error().message();
    EXPECT_EQ(fix->lat, 10.5);
    // Matchers and not strings, because the stale line needs a pattern while the others are
    // compared whole.
    std::vector<::testing::Matcher<std::string>> want = {"geoclue2 listening"};
    if (c.stale_first) {
      want.push_back(
          MatchesRegex("gps stale lat=10\\.500000 lon=20\\.500000 acc=5m level=0 "
                       "src=GeoClue2, taken 30m[01]s before the pass: not used"));
    }
    want.push_back("gps lat=10.500000 lon=20.500000 acc=5m level=0 src=GeoClue2");
    EXPECT_THAT(log.Lines(), ElementsAreArray(want));
    bus_.StopMock(mock);
  }
}

}  // namespace
}  // namespace lodemark::geoclue2
