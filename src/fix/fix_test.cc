// Fixes as every positioning service hands them over: their text form, their order, and the
// limit of a wait for one.
#include "fix/fix.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"

namespace lodemark::fix {
namespace {

TEST(FixString, PrintsRoundedFieldsAndAltitudeOnlyWhenPresent) {
  Fix f;
  f.lat = 48.1234567;
  f.lon = -3.4567891;
  f.horizontal = 12.4;
  f.level = 6;
  f.provider = "Hybris";
  EXPECT_EQ(f.String(), "lat=48.123457 lon=-3.456789 acc=12m level=6 src=Hybris");
  f.alt = 134.56;
  f.has_alt = true;
  EXPECT_EQ(f.String(), "lat=48.123457 lon=-3.456789 acc=12m level=6 src=Hybris alt=134.6");
  f.alt = -2.04;
  f.horizontal = 0;
  f.level = -1;
  f.provider = "/x/y";
  EXPECT_EQ(f.String(), "lat=48.123457 lon=-3.456789 acc=0m level=-1 src=/x/y alt=-2.0");
}

Fix F(int32_t level, double horizontal) {
  Fix f;
  f.level = level;
  f.horizontal = horizontal;
  return f;
}

TEST(OnEarth, BoundsIncludedNaNAndInfinitiesOutside) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lat, lon;
    bool on_earth;
  };
  for (const Case& c : {Case{0, 0, true}, Case{90, 180, true}, Case{-90, -180, true},
                        Case{90.000001, 0, false}, Case{0, -180.000001, false}, Case{nan, 0, false},
                        Case{0, nan, false}, Case{inf, 0, false}, Case{0, -inf, false}}) {
    EXPECT_EQ(OnEarth(c.lat, c.lon), c.on_earth) << c.lat << " " << c.lon;
  }
}

TEST(Better, LevelFirstThenHorizontalWithMissingAsOneBillion) {
  struct Case {
    Fix a, b;
    bool better;
  } cases[] = {
      {F(6, 1000), F(5, 3), true},   // a higher level wins whatever the accuracy
      {F(5, 3), F(6, 1000), false},  //
      {F(5, 5), F(5, 0), true},      // 0 counts as 1e9
      {F(5, 0), F(5, 5), false},     //
      {F(5, 0), F(5, -1), false},    // both 1e9: equal, the held one stays
      {F(5, -1), F(5, 0), false},    //
      {F(5, 4), F(5, 4), false},     // equal: not better
      {F(5, 1e9), F(5, 0), false},   // exactly the stand-in value: equal
      {F(5, 9.9e8), F(5, 0), true},  //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Better(c.a, c.b), c.better)
        << c.a.level << "/" << c.a.horizontal << " vs " << c.b.level << "/" << c.b.horizontal;
  }
}

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;

// The session's start: any moment will do, the rule only looks at differences.
const system_clock::time_point kStart = system_clock::time_point(seconds(1'750'000'000));

Fix At(system_clock::time_point time, std::string provider = "Hybris", double lat = 48) {
  Fix f;
  f.lat = lat;
  f.lon = -3;
  f.level = 6;
  f.horizontal = 5;
  f.provider = std::move(provider);
  f.time = time;
  return f;
}

TEST(Stale, OlderThanFiveMinutesBeforeTheStartUnlessItArrivedDuringTheSession) {
  struct Case {
    Duration before_start;  // how long before the start the fix was taken; negative: after
    bool arrived;
    bool stale;
  } cases[] = {
      {hours(3), false, true},      {minutes(5) + seconds(1), false, true},
      {minutes(5), false, false},  // the bound itself is still fresh
      {minutes(4), false, false},   {Duration::zero(), false, false},
      {-minutes(30), false, false},  // the phone's clock behind the fix's
      {hours(3), true, false},       // a new fix from a clock 3 h behind the phone's
      {minutes(30), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Stale(At(kStart - c.before_start), kStart, c.arrived), c.stale)
        << FormatDuration(c.before_start) << " arrived=" << c.arrived;
  }
}

TEST(Freshness, FirstAnswersAreJudgedByTheClockLaterOnesByWhetherTheyMovedOn) {
  const system_clock::time_point old = kStart - hours(3);
  const system_clock::time_point ahead = kStart - minutes(30);  // the phone's clock runs ahead
  struct Step {
    Fix fix;
    bool first;
    bool admitted;
  } steps[] = {
      {At(old), true, false},                 // the provider's last fix, from long ago
      {At(old), false, false},                // the same again at a later poll
      {At(old, "Hybris", 50), false, false},  // moved elsewhere but not on in time
      {At(old - seconds(1)), false, false},   // older still
      {At(old + seconds(2)), false, true},    // a new fix, from a clock hours behind
      {At(ahead, "MLSDB"), true, false},      // another source, its own first answer
      {At(ahead + seconds(5), "MLSDB"), false, true},
      {At(ahead + seconds(5), "MLSDB"), true, true},  // a fix already taken as new stays so
      {At(kStart - minutes(1), "GeoClue2"), true, true},
      {At(kStart - hours(1), "/x"), false, true},  // no first answer with a fix: any is new
  };
  logging::Capture log;
  Freshness fresh(kStart);
  for (const Step& s : steps) {
    EXPECT_EQ(fresh.Admit(s.fix, s.first), s.admitted)
        << s.fix.String() << " first=" << s.first << " " << FormatDuration(kStart - s.fix.time);
  }
  // Once for each source and fix, with the age in whole seconds.
  EXPECT_THAT(log.Lines(),
              ElementsAre("gps stale lat=48.000000 lon=-3.000000 acc=5m level=6 src=Hybris, taken "
                          "3h0m0s before the pass: not used",
                          "gps stale lat=50.000000 lon=-3.000000 acc=5m level=6 src=Hybris, taken "
                          "3h0m0s before the pass: not used",
                          "gps stale lat=48.000000 lon=-3.000000 acc=5m level=6 src=Hybris, taken "
                          "3h0m1s before the pass: not used",
                          "gps stale lat=48.000000 lon=-3.000000 acc=5m level=6 src=MLSDB, taken "
                          "30m0s before the pass: not used"));
}

TEST(Limits, ZeroOrLessMeansFifteenMinutes) {
  EXPECT_EQ(effectiveLimit(Duration::zero()), std::chrono::minutes(15));
  EXPECT_EQ(effectiveLimit(-std::chrono::seconds(1)), std::chrono::minutes(15));
  EXPECT_EQ(effectiveLimit(Duration::min()), std::chrono::minutes(15));
  EXPECT_EQ(effectiveLimit(std::chrono::seconds(3)), std::chrono::seconds(3));
}

TEST(Limits, DeadlineSaturatesInsteadOfOverflowing) {
  using std::chrono::steady_clock;
  const steady_clock::time_point now = steady_clock::now();
  EXPECT_EQ(deadlineAfter(now, std::chrono::seconds(2)), now + std::chrono::seconds(2));
  EXPECT_EQ(deadlineAfter(now, Duration::max()), steady_clock::time_point::max());
}

}  // namespace
}  // namespace lodemark::fix
