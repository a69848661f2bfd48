// The positioning session against scripted providers on a private bus.
#include "geoclue/geoclue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/logging.h"
#include "bus/private_bus.h"
#include "geoclue/geoclue_internal.h"

namespace lodemark::geoclue {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;

// Reports in the mock's --position form: fields,timestamp,lat,lon,alt,level,horizontal,vertical.
// Taken a minute before each answer: fresh, yet not stamped with the moment of the answer.
const std::string kMlsdbFix = "3,now-60,48.5,-3.5,0,5,1000,0";
// The fields value 7 sets the latitude, longitude and altitude bits (1 + 2 + 4), so parseFix keeps
// the altitude here. The 3 in kMlsdbFix leaves it out. At level 6 against 5, this fix also wins
// over kMlsdbFix in Better whatever the horizontal errors are.
const std::string kHybrisFix = "7,now-60,48.1234567,-3.4567891,134.56,6,12.4,0";
const std::string kHybrisLine =
    "gps lat=48.123457 lon=-3.456789 acc=12m level=6 src=Hybris alt=134.6";
const std::string kMlsdbLine = "gps lat=48.500000 lon=-3.500000 acc=1000m level=5 src=MLSDB";

// Compares whole lines, so a line that merely contains the text is not counted.
int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Measured on the steady clock, the same one Acquire sets its deadline by, so a step of the wall
// clock cannot upset the timing checks.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// GoogleTest builds a new fixture for each test, so each one starts with its own bus, log capture
// and canceller. Tests that loop over cases share these between cases and must stop their mocks,
// or use local objects, to keep the cases apart.
class GeoclueBusTest : public ::testing::Test {
 protected:
  // The config text lets a derived fixture change the daemon's settings, as GeoclueMatchLimitTest
  // does to lower a limit.
  explicit GeoclueBusTest(std::string_view config = {}) : bus_(config) {}
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so a machine where the bus cannot
    // be started reports skipped tests, not failed ones.
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
  }

  // Runs Acquire and checks what must hold on every way out: the session's connection is
  // gone by the time it returns (only the mocks are left on the bus).
  Result<fix::Fix> AcquireAndCheckClosed(const Canceller& cancel, Duration limit) {
    // The mocks must be started before this count and stay up until Acquire returns. A mock that
    // leaves in between changes the number to wait for, which is why the test that stops one
    // midway calls Acquire directly.
    const int before = bus_.Connections();
    Result<fix::Fix> fix = Acquire(cancel, limit);
    EXPECT_TRUE(bus_.WaitForConnections(before)) << "the session's connection stayed open";
    return fix;
  }

  // Declared first and so destroyed last: the bus outlives the log capture and the canceller.
  testing::PrivateBus bus_;
  logging::Capture log_;
  Canceller cancel_;
};

TEST_F(GeoclueBusTest, HybrisFixEndsTheWaitAndReferencesAreGivenBackFirst) {
  bus_.StartGeoclue("Mlsdb");  // answers, without a position
  // Fixed here as an absolute second, not written as now-60, so that fix->time can be compared
  // exactly further down. With now-60 the test could not know which second the mock had used.
  const std::time_t taken = std::time(nullptr) - 60;
  bus_.StartGeoclue(
      "Hybris", {"--position", fmt::format("7,{},48.1234567,-3.4567891,134.56,6,12.4,0", taken)});

  Clock::time_point start = Clock::now();
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(30));
  ASSERT_TRUE(fix) << fix.error().message();
  // A poll at the first tick could not come before kPollPeriod, 5 s, so a return within 4 s shows
  // that the fix came from the poll made at the start of Run.
  EXPECT_LT(SecondsSince(start), 4);  // before the first tick
  EXPECT_EQ(fix->provider, "Hybris");
  // Exact comparison of doubles is fine here: the value passes through the report into the fix
  // without arithmetic or rounding.
  EXPECT_EQ(fix->lat, 48.1234567);
  EXPECT_EQ(fix->lon, -3.4567891);
  EXPECT_TRUE(fix->has_alt);
  EXPECT_EQ(fix->alt, 134.56);
  EXPECT_EQ(fix->level, 6);
  EXPECT_EQ(fix->horizontal, 12.4);
  EXPECT_EQ(fix->time, std::chrono::system_clock::from_time_t(taken));
  // Read right after the return: RemoveReference waits for its reply, which the mock sends
  // after writing its log line.
  EXPECT_THAT(bus_.CallLog(),
              ElementsAre("Mlsdb AddReference", "Hybris AddReference", "Mlsdb GetPosition",
                          "Hybris GetPosition", "Mlsdb RemoveReference", "Hybris RemoveReference"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("geoclue listening MLSDB", "geoclue listening Hybris", kHybrisLine));
}

// Hybris is given a position for its signal but none for GetPosition, so polling it yields no fix
// and the signal has to bring the one that ends the wait.
TEST_F(GeoclueBusTest, PositionChangedSignalIsTakenAsItComes) {
  bus_.StartGeoclue("Mlsdb");
  bus_.StartGeoclue("Hybris", {"--signal-position", kHybrisFix, "--emit", "changed@0.3"});
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(30));
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->provider, "Hybris");
  EXPECT_EQ(fix->lat, 48.1234567);
  EXPECT_TRUE(log_.Has(kHybrisLine));
}

// An MLSDB fix becomes the best one but fails gpsEnough, so Run goes on to the deadline. Acquire
// then returns the best fix in preference to the deadline error. The limit of 1.5 s ends before
// the first tick at 5 s, hence a single GetPosition.
TEST_F(GeoclueBusTest, OnlyMlsdbHeldWaitsToTheLimitAndReturnsItsFix) {
  bus_.StartGeoclue("Mlsdb", {"--position", kMlsdbFix});
  bus_.StartGeoclue("Hybris", {"--refuse-reference"});

  Clock::time_point start = Clock::now();
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, milliseconds(1500));
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_GE(SecondsSince(start), 1.5);
  EXPECT_EQ(fix->provider, "MLSDB");
  EXPECT_FALSE(fix->has_alt);
  // A provider that refused its reference is not held, so it is neither polled nor sent a
  // RemoveReference.
  EXPECT_THAT(bus_.CallLog(), ElementsAre("Mlsdb AddReference", "Hybris AddReference",
                                          "Mlsdb GetPosition", "Mlsdb RemoveReference"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("geoclue listening MLSDB",
                          "geoclue Hybris AddReference: reference refused", kMlsdbLine));
}

TEST_F(GeoclueBusTest, AbsentProviderIsLeftOutAndNoFixGivesNoLockWithinLimit) {
  bus_.StartGeoclue("Mlsdb");
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, milliseconds(1200));
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "no lock within 1.2s");
  std::vector<std::string> lines = log_.Lines();
  // The first poll was empty too, yet there is no third line: the waiting line belongs to the
  // polls at the ticks, and 1.2 s ends before the first of those.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "geoclue listening MLSDB");
  EXPECT_THAT(lines[1], HasSubstr("geoclue Hybris AddReference: "));
  EXPECT_THAT(lines[1], HasSubstr("org.freedesktop.Geoclue.Providers.Hybris"));
}

// Open itself fails here, so the 30 s limit never starts to run. With no reference held there is
// nothing to give back, and the call log ends with the two refusals.
TEST_F(GeoclueBusTest, BothRefusingIsNoGeoclueProviders) {
  bus_.StartGeoclue("Mlsdb", {"--refuse-reference"});
  bus_.StartGeoclue("Hybris", {"--refuse-reference"});
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(30));
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "no geoclue providers");
  EXPECT_THAT(bus_.CallLog(), ElementsAre("Mlsdb AddReference", "Hybris AddReference"));
  EXPECT_THAT(log_.Lines(), ElementsAre("geoclue MLSDB AddReference: reference refused",
                                        "geoclue Hybris AddReference: reference refused"));
}

// Better looks at the level before the error, so MLSDB's level 6 at 500 m beats Hybris's level 4
// at 3 m. Acquire asks gpsEnough about the best fix so far, not the one just handed over, so the
// losing Hybris fix does not stop the loop.
TEST_F(GeoclueBusTest, BetterMlsdbFixKeepsHybrisFromEndingTheWait) {
  bus_.StartGeoclue("Mlsdb", {"--position", "3,now-60,10,20,0,6,500,0"});
  bus_.StartGeoclue("Hybris", {"--position", "3,now-60,11,21,0,4,3,0"});
  Clock::time_point start = Clock::now();
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, milliseconds(1500));
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_GE(SecondsSince(start), 1.5);
  EXPECT_EQ(fix->provider, "MLSDB");
  EXPECT_EQ(fix->lat, 10);
  // Only the fix that became best is logged.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("geoclue listening MLSDB", "geoclue listening Hybris",
                          "gps lat=10.000000 lon=20.000000 acc=500m level=6 src=MLSDB"));
}

TEST_F(GeoclueBusTest, SignalsAreSortedByNameAndPathNotBySender) {
  // Mlsdb has no position of its own; after AddReference it sends, in order: a valid report
  // under another member name (must be ignored, else it would be the best fix, from MLSDB), a
  // PositionChanged with an undecodable body (ignored silently), and a PositionChanged from a
  // path that is no provider's (taken, named by its path, and never enough to end the wait).
  bus_.StartGeoclue(
      "Mlsdb", {"--signal-position", "3,0,1.5,2.5,0,3,40,0", "--emit", "other-member@0.2", "--emit",
                "wrong-signature", "--emit", "unknown-path"});
  Clock::time_point start = Clock::now();
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, milliseconds(1500));
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_GE(SecondsSince(start), 1.5);
  // Better is strict: a second report with the same level 3 and 40 m does not replace the first.
  // Had the report under the other member name been taken, it would have stayed the best and the
  // provider here would read MLSDB.
  EXPECT_EQ(fix->provider, "/org/lodemark/Elsewhere");
  EXPECT_EQ(fix->lat, 1.5);
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "geoclue listening MLSDB");
  EXPECT_THAT(lines[1], HasSubstr("geoclue Hybris AddReference: "));
  EXPECT_EQ(lines[2], "gps lat=1.500000 lon=2.500000 acc=40m level=3 src=/org/lodemark/Elsewhere");
}

// The two modes fail at different places: one is an error reply to the call, the other a reply
// that arrives but that decodeReport rejects for its signature. Both must leave the poll free to
// use Hybris's answer.
TEST_F(GeoclueBusTest, FailedGetPositionIsLoggedAndTheOtherProviderStillCounts) {
  struct Case {
    std::string mode, line;
  } cases[] = {
      {"error", "geoclue MLSDB GetPosition: position unavailable"},
      {"wrong-signature",
       "geoclue MLSDB GetPosition: position report has signature \"s\", want \"iiddd(idd)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    pid_t mlsdb = bus_.StartGeoclue("Mlsdb", {"--get-position", c.mode});
    pid_t hybris = bus_.StartGeoclue("Hybris", {"--position", kHybrisFix});
    // Each case has a capture of its own, because ElementsAre compares the complete list and would
    // trip over lines left by the case before.
    logging::Capture log;
    Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(30));
    ASSERT_TRUE(fix) << fix.error().message();
    EXPECT_EQ(fix->provider, "Hybris");
    EXPECT_THAT(log.Lines(), ElementsAre("geoclue listening MLSDB", "geoclue listening Hybris",
                                         c.line, kHybrisLine));
    // Both mocks go before the next case starts its own pair for the same two providers.
    bus_.StopMock(mlsdb);
    bus_.StopMock(hybris);
  }
}

// Polls fall due at 0, 5 and 10 s, and the limit of 10.6 s lies just past the third. Two
// GetPosition calls in the log therefore mean that the third was dropped; a shorter limit would
// prove nothing.
TEST_F(GeoclueBusTest, ProviderThatNeverAnswersNeitherStretchesTheWaitNorPilesUpPolls) {
  // The first poll is answered (no position); the one at the first tick never is, so the
  // tick after it falls due while that poll is outstanding and must be dropped.
  bus_.StartGeoclue("Mlsdb", {"--answer-first", "1"});
  Clock::time_point start = Clock::now();
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, milliseconds(10600));
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "no lock within 10.6s");
  const double took = SecondsSince(start);
  EXPECT_GE(took, 10.6);
  // Far below the 25 s that sd-bus waits for a reply by default, so this fails if the end of the
  // wait ever hangs on the outstanding call.
  EXPECT_LT(took, 13);
  EXPECT_THAT(bus_.CallLog(), ElementsAre("Mlsdb AddReference", "Mlsdb GetPosition",
                                          "Mlsdb GetPosition", "Mlsdb RemoveReference"));
}

TEST_F(GeoclueBusTest, ProviderThatNeverAnswersRemoveReferenceHoldsTheEndBriefly) {
  // Giving the reference back is not waited for as long as taking it (sd-bus's 25 s): the
  // connection closes right after, and with it the reference.
  bus_.StartGeoclue("Hybris", {"--position", kHybrisFix, "--hang-remove-reference"});
  Clock::time_point start = Clock::now();
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(30));
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->provider, "Hybris");
  const double took = SecondsSince(start);
  // The fix comes with the first poll, so nearly all of this time is spent in Close. At least 2 s
  // shows that it does wait for the reply, and less than 10 s that it gives up well before sd-bus
  // would.
  EXPECT_GE(took, 2);
  EXPECT_LT(took, 10);
  // Close runs twice in Acquire, once by the explicit call and again from the destructor of
  // Client. A count of one shows that the second run sends nothing.
  EXPECT_EQ(Count(bus_.CallLog(), "Hybris RemoveReference"), 1);
}

TEST_F(GeoclueBusTest, SlowProviderStartDoesNotShortenTheLimit) {
  bus_.StartGeoclue("Mlsdb", {"--reference-delay", "1.5", "--position", kMlsdbFix});
  bus_.StartGeoclue("Hybris", {"--refuse-reference"});
  Clock::time_point start = Clock::now();
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(1));
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->provider, "MLSDB");
  // 1.5 s for the reference plus the full limit of 1 s. Were the deadline set before Open, it
  // would have passed before the first poll and there would be no fix at all.
  EXPECT_GE(SecondsSince(start), 2.5);
}

TEST_F(GeoclueBusTest, CancellationReturnsTheBestFixOrTheCancellation) {
  struct Case {
    const char* name;
    bool mlsdb_fix;
    int cancel_after_ms;  // < 0: cancelled before Acquire starts
    const char* want_error;
  } cases[] = {
      {"before start", true, -1, "context canceled"},
      {"before a fix", false, 300, "context canceled"},
      {"after a fix", true, 500, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opts;
    if (c.mlsdb_fix) opts = {"--position", kMlsdbFix};
    pid_t mlsdb = bus_.StartGeoclue("Mlsdb", opts);
    Canceller cancel;
    if (c.cancel_after_ms < 0) cancel.Cancel();
    std::thread canceller([&] {
      // The thread is started even when there is nothing left to cancel, so that the join below
      // fits every case.
      if (c.cancel_after_ms < 0) return;
      std::this_thread::sleep_for(milliseconds(c.cancel_after_ms));
      cancel.Cancel();
    });
    Clock::time_point start = Clock::now();
    Result<fix::Fix> fix = AcquireAndCheckClosed(cancel, seconds(20));
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    canceller.join();
    EXPECT_LT(SecondsSince(start), 5);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(fix);
      EXPECT_EQ(fix.error().message(), c.want_error);
      EXPECT_TRUE(fix.error().Is(ErrorKind::kCancelled));
    } else {
      ASSERT_TRUE(fix) << fix.error().message();
      EXPECT_EQ(fix->provider, "MLSDB");
    }
    std::vector<std::string> calls = bus_.CallLog();
    ASSERT_FALSE(calls.empty());
    // Holds for the case cancelled beforehand too. Open does not look at the canceller, so the
    // reference is taken and then has to be given back.
    EXPECT_EQ(calls.back(), "Mlsdb RemoveReference");
    bus_.StopMock(mlsdb);
  }
}

TEST_F(GeoclueBusTest, LostBusEndsTheWait) {
  struct Case {
    bool mlsdb_fix;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mlsdb_fix);
    testing::PrivateBus bus;  // one daemon per case: each case kills its own
    std::vector<std::string> opts;
    if (c.mlsdb_fix) opts = {"--position", kMlsdbFix};
    bus.StartGeoclue("Mlsdb", opts);
    std::thread killer([&] {
      std::this_thread::sleep_for(milliseconds(500));
      bus.KillDaemon();
    });
    Clock::time_point start = Clock::now();
    // Called directly, since AcquireAndCheckClosed counts the connections on the fixture's bus_
    // and not on this one, whose daemon is gone by the end.
    Result<fix::Fix> fix = Acquire(cancel_, seconds(20));
    killer.join();
    EXPECT_LT(SecondsSince(start), 5);
    if (c.mlsdb_fix) {
      ASSERT_TRUE(fix) << fix.error().message();
      EXPECT_EQ(fix->provider, "MLSDB");
    } else {
      ASSERT_FALSE(fix);
      // The error is neither a cancellation nor a deadline, so Acquire leaves ctx empty and
      // acquireErr passes the loop's own error on unchanged.
      EXPECT_EQ(fix.error().message(), "dbus closed");
    }
  }
}

TEST(GeoclueNoBus, UnreachableBusIsASessionBusError) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied at once, because setenv may invalidate the string getenv returned. After that, old
  // serves only to tell an unset variable from an empty one.
  std::string saved = old != nullptr ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lodemark/bus", 1);
  Canceller cancel;
  Result<fix::Fix> fix = Acquire(cancel, seconds(1));
  // The environment is put back before any ASSERT can leave the test, or later tests in this
  // process would look for a bus at the nonexistent path.
  if (old != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "session bus: connect: no such file or directory");
  ASSERT_NE(fix.error().cause(), nullptr);
  EXPECT_EQ(fix.error().cause()->message(), "connect: no such file or directory");
}

// With one match rule allowed per connection, the daemon accepts the rule for the first provider
// held and refuses the one for the second.
class GeoclueMatchLimitTest : public GeoclueBusTest {
 protected:
  GeoclueMatchLimitTest()
      : GeoclueBusTest("<limit name=\"max_match_rules_per_connection\">1</limit>") {}
};

TEST_F(GeoclueMatchLimitTest, RefusedMatchRuleAbandonsTheSession) {
  bus_.StartGeoclue("Mlsdb", {"--position", kMlsdbFix});
  bus_.StartGeoclue("Hybris", {"--position", kHybrisFix});
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(30));
  ASSERT_FALSE(fix);
  EXPECT_THAT(fix.error().message(), HasSubstr("max_match_rules_per_connection"));
  // Hybris's reference, taken just before its rule was refused, is given back too.
  EXPECT_THAT(bus_.CallLog(), ElementsAre("Mlsdb AddReference", "Hybris AddReference",
                                          "Mlsdb RemoveReference", "Hybris RemoveReference"));
  // Hybris has no listening line although it granted its reference: that line is written only once
  // the match rule is in place too.
  EXPECT_THAT(log_.Lines(), ElementsAre("geoclue listening MLSDB"));
}

// The counterpart of the test above: a provider that refuses its reference gets no match rule, so
// the single rule allowed is enough for MLSDB.
TEST_F(GeoclueMatchLimitTest, OneHeldProviderNeedsOneMatchRule) {
  bus_.StartGeoclue("Mlsdb", {"--position", kMlsdbFix});
  bus_.StartGeoclue("Hybris", {"--refuse-reference"});
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, milliseconds(500));
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->provider, "MLSDB");
}

TEST_F(GeoclueBusTest, FailedRemoveReferenceDoesNotStopTheOthers) {
  pid_t mlsdb = bus_.StartGeoclue("Mlsdb");
  bus_.StartGeoclue("Hybris");
  std::thread stopper([&] {
    // Late enough for both providers to have answered the first poll, and well before the limit of
    // 1.5 s, so that MLSDB is gone when Close comes to give its reference back.
    std::this_thread::sleep_for(milliseconds(300));
    bus_.StopMock(mlsdb);
  });
  Result<fix::Fix> fix = Acquire(cancel_, milliseconds(1500));
  stopper.join();
  EXPECT_TRUE(bus_.WaitForConnections(1));  // the Hybris mock alone
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "no lock within 1.5s");
  EXPECT_THAT(bus_.CallLog(),
              ElementsAre("Mlsdb AddReference", "Hybris AddReference", "Mlsdb GetPosition",
                          "Hybris GetPosition", "Hybris RemoveReference"));
}

// The update loop on its own, to see what it hands over at the ticks.
TEST_F(GeoclueBusTest, TickHandsOverTheBestFixOfThePollWithTiesToTheEarlierRow) {
  // Equal level and error make Better false both ways, so the choice at the tick rests on the row
  // order of kProviders alone.
  const std::string same = "3,now-60,1,2,0,5,10,0";
  bus_.StartGeoclue("Mlsdb", {"--position", same});
  bus_.StartGeoclue("Hybris", {"--position", same});
  Result<Client> client = Client::Open();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_THAT(client->held(), ElementsAre("MLSDB", "Hybris"));
  std::vector<std::string> handed;
  Status ended = client->Run(cancel_, Clock::now() + milliseconds(6500),
                             std::chrono::system_clock::now(), [&](const fix::Fix& f) {
                               handed.push_back(f.provider);
                               // Going on after a Hybris fix shows that the loop itself does not
                               // treat that provider specially; ending on it is the decision of
                               // Acquire's callback. The 6.5 s deadline leaves room for exactly
                               // one tick, at 5 s.
                               return false;
                             });
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrorKind::kDeadlineExceeded));
  // The first poll hands over every fix; the tick only the best of its poll.
  EXPECT_THAT(handed, ElementsAre("MLSDB", "Hybris", "MLSDB"));
  client->Close();
  EXPECT_EQ(Count(bus_.CallLog(), "Hybris RemoveReference"), 1);
}

TEST_F(GeoclueBusTest, EmptyPollsLogTheWaitingLineAndEveryFailure) {
  bus_.StartGeoclue("Mlsdb", {"--get-position", "error"});
  bus_.StartGeoclue("Hybris");
  Result<Client> client = Client::Open();
  ASSERT_TRUE(client) << client.error().message();
  // The handover would end the loop with success at the first fix, so reaching the deadline proves
  // that none was handed over. GetPosition fails in both polls, at 0 and 5 s, and is logged each
  // time.
  Status ended =
      client->Run(cancel_, Clock::now() + milliseconds(6500), std::chrono::system_clock::now(),
                  [](const fix::Fix&) { return true; });
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_THAT(log_.Lines(), ElementsAre("geoclue listening MLSDB", "geoclue listening Hybris",
                                        "geoclue MLSDB GetPosition: position unavailable",
                                        "geoclue MLSDB GetPosition: position unavailable",
                                        "geoclue: waiting for lat/lon"));
}

// A fix the provider held from 3 hours before the test, in the --position form.
std::string ThreeHoursOld(const std::string& where = "10.5,20.5") {
  // An absolute time, so that repeated answers carry the same timestamp. Written as now-10800 it
  // would move on with each answer, and the second one would count as a new fix.
  return fmt::format("7,{},{},0,6,5,0", std::time(nullptr) - 3 * 3600, where);
}

// A regular expression, hence the escaped dots. The seconds stay open because the age is measured
// from the start of the pass, a little after the test computed the timestamp.
const char* const kStaleLine =
    "gps stale lat=10\\.500000 lon=20\\.500000 acc=5m level=6 src=Hybris alt=0\\.0, taken "
    "3h0m[0-9]+s before the pass: not used";

TEST_F(GeoclueBusTest, OldFixAnsweredFirstIsPassedOverForTheNewOneThatFollows) {
  bus_.StartGeoclue("Mlsdb");
  // The old fix is the more accurate one, and would win were it let in.
  bus_.StartGeoclue("Hybris", {"--position", ThreeHoursOld(), "--signal-position", kHybrisFix,
                               "--emit", "changed@2"});
  Clock::time_point start = Clock::now();
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(30));
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_GE(SecondsSince(start), 2);
  // The first tick comes at 5 s, so a return before 4.5 s cannot be due to a poll.
  EXPECT_LT(SecondsSince(start), 4.5);  // the signal, not a poll, brought it
  EXPECT_EQ(fix->lat, 48.1234567);
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], MatchesRegex(kStaleLine));
  EXPECT_EQ(lines[3], kHybrisLine);
}

// The limit of 5.6 s takes in one tick. The answer there has the same timestamp as the first, so
// it is still not admitted, and the stale line is not repeated for it.
TEST_F(GeoclueBusTest, OnlyAnOldFixIsNoLockAndIsLoggedOnce) {
  bus_.StartGeoclue("Mlsdb");
  bus_.StartGeoclue("Hybris", {"--position", ThreeHoursOld()});
  Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, milliseconds(5600));
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "no lock within 5.6s");
  // Answered at the start and again at the first tick.
  EXPECT_EQ(Count(bus_.CallLog(), "Hybris GetPosition"), 2);
  // A stale fix is no fix: the tick's poll brought none.
  EXPECT_THAT(log_.Lines(), ElementsAre("geoclue listening MLSDB", "geoclue listening Hybris",
                                        MatchesRegex(kStaleLine), "geoclue: waiting for lat/lon"));
}

// What matters after the first answer is whether the time has moved on. A provider reporting
// now-1800 is refused at first, but 5 s later its timestamp is 5 s further on and the fix is
// taken, though it still looks 30 minutes old. A time ahead of the clock is not stale, so now+1800
// is accepted at once.
TEST_F(GeoclueBusTest, NewFixesCountWhateverThePhonesClockSays) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool stale_first;  // the first answer is 30 minutes old by the phone's clock
    double at_least;   // seconds until the new fix comes
  } cases[] = {
      {"clock ahead, new fix by poll", {"--position", "7,now-1800,10.5,20.5,0,6,5,0"}, true, 5},
      {"clock ahead, new fix by signal",
       {"--position", "7,now-1800,10.5,20.5,0,6,5,0", "--emit", "changed@2"},
       true,
       2},
      {"clock behind, first answer", {"--position", "7,now+1800,10.5,20.5,0,6,5,0"}, false, 0},
      {"clock behind, new fix by signal",
       {"--signal-position", "7,now+1800,10.5,20.5,0,6,5,0", "--emit", "changed@1"},
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t hybris = bus_.StartGeoclue("Hybris", c.options);
    logging::Capture log;
    Clock::time_point start = Clock::now();
    Result<fix::Fix> fix = AcquireAndCheckClosed(cancel_, seconds(20));
    ASSERT_TRUE(fix) << fix.error().message();
    EXPECT_GE(SecondsSince(start), c.at_least);
    // The margin of 2.5 s keeps the sources apart: a signal at 2 s must end the wait by 4.5 s,
    // before the tick at 5 s, and a fix from that tick by 7.5 s, before the next at 10 s.
    EXPECT_LT(SecondsSince(start), c.at_least + 2.5);
    EXPECT_EQ(fix->provider, "Hybris");
    EXPECT_EQ(fix->lat, 10.5);
    const std::vector<std::string> lines = log.Lines();
    const auto stale = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      // rfind with position 0 can match only at the start of the line, which makes this a prefix
      // test.
      return l.rfind("gps stale ", 0) == 0;
    });
    EXPECT_EQ(stale, c.stale_first ? 1 : 0);
    bus_.StopMock(hybris);
  }
}

// A stale fix must be left out before the poll chooses, or it would hide the fresh one.
TEST_F(GeoclueBusTest, OldFixOfOneProviderDoesNotCrowdOutTheOthersAtATick) {
  bus_.StartGeoclue("Mlsdb", {"--position", kMlsdbFix});
  bus_.StartGeoclue("Hybris", {"--position", ThreeHoursOld()});  // a higher level
  Result<Client> client = Client::Open();
  ASSERT_TRUE(client) << client.error().message();
  std::vector<std::string> handed;
  Status ended = client->Run(cancel_, Clock::now() + milliseconds(6500),
                             std::chrono::system_clock::now(), [&](const fix::Fix& f) {
                               handed.push_back(f.provider);
                               return false;
                             });
  ASSERT_FALSE(ended);
  // One from the first poll and one from the tick at 5 s. If the tick chose before checking age,
  // Hybris's level 6 would beat MLSDB's 5, then be thrown away, and the second entry would be
  // missing.
  EXPECT_THAT(handed, ElementsAre("MLSDB", "MLSDB"));
}

}  // namespace
}  // namespace lodemark::geoclue
