// The bus-free parts of the providers' session: reports to fixes, which fix ends the wait,
// provider names and match rules, the error chosen for a wait without a fix, the waiting line.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geoclue/geoclue_internal.h"

namespace lodemark::geoclue {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed instant handed to parseFix as its clock, so no expectation depends on when the tests
// run. Only a report with timestamp 0 takes it.
const system_clock::time_point kNow = system_clock::time_point(seconds(1'760'000'000));

// The default timestamp of 100 is non-zero on purpose: the fix then takes its time from the report
// and not from kNow. Level 6 and horizontal 12.4 are copied into the fix; parseFix does not read
// the third accuracy value.
Report MakeReport(int32_t fields, double lat, double lon, double alt = 0, int32_t ts = 100) {
  Report r;
  r.fields = fields;
  r.timestamp = ts;
  r.lat = lat;
  r.lon = lon;
  r.alt = alt;
  r.accuracy = {6, 12.4, 3};
  return r;
}

// In the field masks, 3 is latitude (1) plus longitude (2), and 7 adds altitude (4). 0x13 is 3
// plus bit 16, which parseFix never tests. Values are copied without arithmetic, so comparing
// doubles exactly is sound here.
TEST(ParseFix, UsableReports) {
  std::optional<fix::Fix> f = parseFix(MakeReport(3, 48.5, -3.25, 99), "MLSDB", kNow);
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lat, 48.5);
  EXPECT_EQ(f->lon, -3.25);
  EXPECT_FALSE(f->has_alt);  // altitude bit clear: the value is not taken
  EXPECT_EQ(f->alt, 0);
  EXPECT_EQ(f->level, 6);
  EXPECT_EQ(f->horizontal, 12.4);
  EXPECT_EQ(f->provider, "MLSDB");
  EXPECT_EQ(f->time, system_clock::time_point(seconds(100)));

  f = parseFix(MakeReport(7, 1, 2, 134.5), "Hybris", kNow);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_alt);
  EXPECT_EQ(f->alt, 134.5);

  // Bits other than the three position bits are ignored.
  EXPECT_TRUE(parseFix(MakeReport(0x13, 1, 2), "MLSDB", kNow));
}

// A bad altitude costs the fix only its altitude: the position still counts, and alt keeps its
// default of 0.
TEST(ParseFix, AltitudeThatIsNotANumberIsDropped) {
  for (double alt : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::optional<fix::Fix> f = parseFix(MakeReport(7, 1, 2, alt), "Hybris", kNow);
    ASSERT_TRUE(f) << alt;
    EXPECT_FALSE(f->has_alt) << alt;
    EXPECT_EQ(f->alt, 0) << alt;
  }
}

// The first four cases have valid coordinates but lack the latitude or longitude bit, so the mask
// check alone must refuse them. The others carry both bits and must fail the range check, where
// NaN has to fail as well.
TEST(ParseFix, RefusesReportsWithoutAUsablePosition) {
  const double nan = std::nan("");
  struct Case {
    int32_t fields;
    double lat, lon;
  } cases[] = {
      {0, 1, 2},         {1, 1, 2},          {2, 1, 2},          {4, 1, 2},
      {7, 90.000001, 0}, {7, -90.000001, 0}, {7, 0, 180.000001}, {7, 0, -180.000001},
      {7, nan, 0},       {7, 0, nan},        {3, 1e300, 0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parseFix(MakeReport(c.fields, c.lat, c.lon), "MLSDB", kNow))
        << c.fields << " " << c.lat << " " << c.lon;
  }
}

TEST(ParseFix, AcceptsTheBoundsThemselves) {
  for (auto [lat, lon] : {std::pair{90.0, 180.0}, {-90.0, -180.0}, {90.0, -180.0}}) {
    EXPECT_TRUE(parseFix(MakeReport(3, lat, lon), "MLSDB", kNow)) << lat << " " << lon;
  }
}

// -86400 is one day before the epoch. INT32_MAX seconds is about 2.1e18 ns, which still fits a
// 64-bit nanosecond clock (limit about 9.2e18).
TEST(ParseFix, TimestampZeroMeansNowAndNegativeLiesBefore1970) {
  EXPECT_EQ(parseFix(MakeReport(3, 1, 2, 0, 0), "MLSDB", kNow)->time, kNow);
  EXPECT_EQ(parseFix(MakeReport(3, 1, 2, 0, -86400), "MLSDB", kNow)->time,
            system_clock::time_point(seconds(-86400)));
  EXPECT_EQ(parseFix(MakeReport(3, 1, 2, 0, INT32_MAX), "MLSDB", kNow)->time,
            system_clock::time_point(seconds(INT32_MAX)));
}

fix::Fix F(int32_t level, double horizontal) {
  fix::Fix f;
  f.level = level;
  f.horizontal = horizontal;
  return f;
}

// The provider name decides by exact, case-sensitive match. Level and horizontal stay 0
// throughout, so accuracy plays no part in the result.
TEST(GpsEnough, OnlyHybrisEndsTheWait) {
  fix::Fix f = F(0, 0);
  f.provider = "Hybris";
  EXPECT_TRUE(gpsEnough(f));
  for (const char* other : {"MLSDB", "hybris", "/org/freedesktop/Geoclue/Providers/Hybris/x", ""}) {
    f.provider = other;
    EXPECT_FALSE(gpsEnough(f)) << other;
  }
}

TEST(NameOf, MapsProviderPathsAndPassesOthersThrough) {
  EXPECT_EQ(nameOf("/org/freedesktop/Geoclue/Providers/Mlsdb"), "MLSDB");
  EXPECT_EQ(nameOf("/org/freedesktop/Geoclue/Providers/Hybris"), "Hybris");
  // Paths are compared whole, so a trailing slash is enough to miss the table and get the path
  // back unchanged.
  EXPECT_EQ(nameOf("/org/freedesktop/Geoclue/Providers/Hybris/"),
            "/org/freedesktop/Geoclue/Providers/Hybris/");
  EXPECT_EQ(nameOf("/elsewhere"), "/elsewhere");
}

// The indexes tie this test to the order of kProviders: Mlsdb first, Hybris second.
TEST(MatchRule, ExactText) {
  EXPECT_EQ(matchRule(kProviders[0]),
            "type='signal',sender='org.freedesktop.Geoclue.Providers.Mlsdb',"
            "path='/org/freedesktop/Geoclue/Providers/Mlsdb',"
            "interface='org.freedesktop.Geoclue.Position',member='PositionChanged'");
  EXPECT_EQ(matchRule(kProviders[1]),
            "type='signal',sender='org.freedesktop.Geoclue.Providers.Hybris',"
            "path='/org/freedesktop/Geoclue/Providers/Hybris',"
            "interface='org.freedesktop.Geoclue.Position',member='PositionChanged'");
}

// The table fixes the precedence: a passed deadline beats whatever error the wait returned, that
// error beats a cancellation, and "no lock" remains when neither is given.
TEST(AcquireErr, ChoosesTheFailure) {
  const Duration limit = std::chrono::minutes(15);
  const Error closed("dbus closed");
  struct Case {
    std::optional<Error> ctx;
    std::optional<Error> err;
    std::string want;
  } cases[] = {
      {Error::DeadlineExceeded(), std::nullopt, "no lock within 15m0s"},
      {Error::DeadlineExceeded(), closed, "no lock within 15m0s"},  // the limit had passed
      {Error::DeadlineExceeded(), Error::DeadlineExceeded(), "no lock within 15m0s"},
      {Error::Cancelled(), Error::Cancelled(), "context canceled"},
      {Error::Cancelled(), std::nullopt, "context canceled"},
      {std::nullopt, closed, "dbus closed"},
      {Error::Cancelled(), closed, "dbus closed"},
      {std::nullopt, std::nullopt, "no lock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acquireErr(c.ctx, limit, c.err).message(), c.want);
  }
  // The loop compares only texts; this checks that the kind survives too, so callers can tell a
  // cancellation from a failure.
  EXPECT_TRUE(acquireErr(Error::Cancelled(), limit, std::nullopt).Is(ErrorKind::kCancelled));
  EXPECT_EQ(acquireErr(Error::DeadlineExceeded(), std::chrono::milliseconds(1500), std::nullopt)
                .message(),
            "no lock within 1.5s");
}

TEST(WaitingLine, FirstThenOnlyAfterMoreThanThirtySeconds) {
  using std::chrono::steady_clock;
  // Times are passed in, so the test needs no sleeping and any starting point will do.
  const steady_clock::time_point t0{};
  WaitingLine w;
  EXPECT_TRUE(w.Due(t0 + seconds(5)));
  // A refused call must not restart the interval: counted from here, the call just after 35 s
  // would be only 25 s later and wrongly refused.
  EXPECT_FALSE(w.Due(t0 + seconds(10)));
  EXPECT_FALSE(w.Due(t0 + seconds(35)));  // exactly 30 s later: not yet
  EXPECT_TRUE(w.Due(t0 + seconds(35) + std::chrono::nanoseconds(1)));
  // This is 35 s after the first line but only about 5 s after the second.
  EXPECT_FALSE(w.Due(t0 + seconds(40)));  // counted from the last line
}

}  // namespace
}  // namespace lodemark::geoclue
