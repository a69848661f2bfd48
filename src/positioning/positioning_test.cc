// The choice between the positioning services, with stand-ins for both.
#include "positioning/positioning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/logging.h"

namespace lodemark::positioning {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The provider is what the tests tell fixes apart by; the coordinates are the same in all of them.
fix::Fix FixFrom(std::string provider) {
  fix::Fix f;
  f.lat = 1;
  f.lon = 2;
  f.provider = std::move(provider);
  return f;
}

// Records which service was asked, and with what; each answers as told.
struct Fakes {
  // By default both services answer with a fix. Fakes stays an aggregate so that a test can
  // replace just the answers it cares about with designated initialisers.
  Result<fix::Fix> geoclue0 = FixFrom("Hybris");
  Result<fix::Fix> geoclue2 = FixFrom("GeoClue2");
  std::vector<std::string> asked = {};
  // What each service was given; these stay zero for a service that was not asked.
  Duration limit0 = {}, limit2 = {};
  steady_clock::time_point deadline2 = {};

  // The lambdas hold this, so the Fakes object must outlive the Services made from it and must not
  // be moved meanwhile.
  Services services() {
    return Services{
        .geoclue0 =
            [this](const Canceller&, Duration limit) {
              asked.push_back("geoclue0");
              limit0 = limit;
              return geoclue0;
            },
        .geoclue2 =
            [this](const Canceller&, steady_clock::time_point deadline, Duration limit) {
              asked.push_back("geoclue2");
              deadline2 = deadline;
              limit2 = limit;
              return geoclue2;
            },
    };
  }
};

// The kind, not the text, is what sends Acquire on to the next service. The "no lock" errors in
// the table below carry no such kind and are returned at once.
const Error kNoProviders("no geoclue providers", ErrorKind::kUnavailable);
const Error kRefused("geoclue2 CreateClient: access denied", ErrorKind::kUnavailable);

// asked is compared as a whole, so each case fixes both the order of the calls and that no further
// service was tried. Only the last case, where both are unavailable, expects a log line.
TEST(Positioning, EachModeAsksItsServices) {
  struct Case {
    const char* name;
    cfg::Positioning mode;
    Result<fix::Fix> geoclue0;
    Result<fix::Fix> geoclue2;
    std::vector<std::string> asked;
    std::string want;  // the fix's provider, or the error's message
    std::vector<std::string> log;
  } cases[] = {
      {"geoclue0",
       cfg::Positioning::kGeoclue0,
       kNoProviders,
       FixFrom("GeoClue2"),
       {"geoclue0"},
       "no geoclue providers",
       {}},
      {"geoclue2",
       cfg::Positioning::kGeoclue2,
       FixFrom("Hybris"),
       kRefused,
       {"geoclue2"},
       "geoclue2 CreateClient: access denied",
       {}},
      {"auto, a provider's fix",
       cfg::Positioning::kAuto,
       FixFrom("MLSDB"),
       FixFrom("GeoClue2"),
       {"geoclue0"},
       "MLSDB",
       {}},
      {"auto, providers without a lock",
       cfg::Positioning::kAuto,
       Error("no lock within 15m0s"),
       FixFrom("GeoClue2"),
       {"geoclue0"},
       "no lock within 15m0s",
       {}},
      {"auto, cancelled",
       cfg::Positioning::kAuto,
       Error::Cancelled(),
       FixFrom("GeoClue2"),
       {"geoclue0"},
       "context canceled",
       {}},
      {"auto, no providers",
       cfg::Positioning::kAuto,
       kNoProviders,
       FixFrom("GeoClue2"),
       {"geoclue0", "geoclue2"},
       "GeoClue2",
       {}},
      {"auto, no session bus",
       cfg::Positioning::kAuto,
       Error("session bus: connect: no such file or directory", ErrorKind::kUnavailable),
       FixFrom("GeoClue2"),
       {"geoclue0", "geoclue2"},
       "GeoClue2",
       {}},
      {"auto, GeoClue 2 without a lock",
       cfg::Positioning::kAuto,
       kNoProviders,
       Error("no lock within 15m0s"),
       {"geoclue0", "geoclue2"},
       "no lock within 15m0s",
       {}},
      {"auto, neither",
       cfg::Positioning::kAuto,
       kNoProviders,
       kRefused,
       {"geoclue0", "geoclue2"},
       "no geoclue providers",
       {"geoclue2 CreateClient: access denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that lines from an earlier one do not count.
    logging::Capture log;
    Fakes fakes{.geoclue0 = c.geoclue0, .geoclue2 = c.geoclue2};
    Canceller cancel;
    Result<fix::Fix> fix = Acquire(cancel, c.mode, minutes(15), fakes.services());
    EXPECT_EQ(fakes.asked, c.asked);
    // Folds both outcomes into one string, so that a fix where an error is due, or the reverse,
    // fails the comparison.
    EXPECT_EQ(fix ? fix->provider : fix.error().message(), c.want);
    EXPECT_EQ(log.Lines(), c.log);
  }
}

TEST(Positioning, GeoClue2GetsWhatIsLeftOfTheLimit) {
  for (cfg::Positioning mode : {cfg::Positioning::kAuto, cfg::Positioning::kGeoclue2}) {
    SCOPED_TRACE(cfg::Word(mode));
    Fakes fakes{.geoclue0 = kNoProviders};
    Services services = fakes.services();
    // The providers take their time to fail; that time is not given again.
    auto slow = services.geoclue0;
    // Calls the copy in slow; going through services.geoclue0 would call this lambda again without
    // end. In kGeoclue2 mode it is not called, and the same bounds must hold without the delay.
    services.geoclue0 = [&](const Canceller& c, Duration limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return slow(c, limit);
    };
    Canceller cancel;
    const steady_clock::time_point start = steady_clock::now();
    ASSERT_TRUE(Acquire(cancel, mode, seconds(10), services));
    // The limit is passed on whole, for use in error messages; only the deadline reflects the time
    // already spent.
    EXPECT_EQ(fakes.limit2, seconds(10));
    EXPECT_GE(fakes.deadline2, start + seconds(10));
    // A deadline taken after the 200 ms sleep would be at least start + 10.2 s and miss this bound
    // of 10.15 s. One taken at the start of Acquire has 150 ms to spare for a slow machine.
    EXPECT_LT(fakes.deadline2, start + seconds(10) + std::chrono::milliseconds(150));
  }
}

// Zero and a negative limit must act alike. Auto mode with no providers reaches both services in
// one call, so both recorded limits can be checked.
TEST(Positioning, NoLimitMeansFifteenMinutes) {
  for (Duration limit : {Duration::zero(), Duration(-seconds(1))}) {
    Fakes fakes{.geoclue0 = kNoProviders};
    Canceller cancel;
    ASSERT_TRUE(Acquire(cancel, cfg::Positioning::kAuto, limit, fakes.services()));
    EXPECT_EQ(fakes.limit0, minutes(15));
    EXPECT_EQ(fakes.limit2, minutes(15));
  }
}

}  // namespace
}  // namespace lodemark::positioning
