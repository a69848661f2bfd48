// Fixes from GeoClue 2 locations: what counts, what is left out, and when the wait ends.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geoclue2/geoclue2_internal.h"

namespace lodemark::geoclue2 {
namespace {

using std::chrono::system_clock;

// Stands in for the time of receipt. It lies later than the 1700000000 used in the cases below, so
// a result shows whether the location's own time or this fallback was taken.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1800000000));

// Both bounds are inclusive: -90 and 180 pass, while 90.000001 and -180.000001 give no fix at all.
TEST(ParseLocation, PositionMustBeThereAndInRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Optional, so that an absent coordinate stays distinct from 0, which is a valid one.
    std::optional<double> lat, lon;
    bool usable;
  } cases[] = {
      {"both", 48.5, -3.5, true},
      {"bounds", -90, 180, true},
      {"no latitude", std::nullopt, -3.5, false},
      {"no longitude", 48.5, std::nullopt, false},
      {"latitude beyond 90", 90.000001, 0, false},
      {"longitude beyond 180", 0, -180.000001, false},
      {"NaN latitude", nan, 0, false},
      {"NaN longitude", 0, nan, false},
      {"infinite longitude", 0, std::numeric_limits<double>::infinity(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fix::Fix> fix =
        parseLocation(Location{.latitude = c.lat, .longitude = c.lon}, kNow);
    EXPECT_EQ(fix.has_value(), c.usable);
    if (fix) {
      EXPECT_EQ(fix->lat, *c.lat);
      EXPECT_EQ(fix->lon, *c.lon);
      EXPECT_EQ(fix->provider, "GeoClue2");
    }
  }
}

// Bad optional values never cost the fix: an unusable altitude is dropped, an unusable accuracy
// becomes 0 and an unusable time becomes kNow.
TEST(ParseLocation, AltitudeAccuracyAndTime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Location base{.latitude = 1, .longitude = 2};
  struct Case {
    const char* name;
    // Filled by position in the cases: latitude, longitude, accuracy, altitude, seconds,
    // microseconds.
    Location in;
    bool has_alt;
    // 0 means the accuracy is not known, so a stated accuracy of 0 has to come out as kZeroMetres
    // instead.
    double horizontal;
    // Seconds and microseconds stand or fall together: 1700000000 with 1000000 microseconds gives
    // kNow, not 1700000001.
    system_clock::time_point time;
  } cases[] = {
      {"nothing else", base, false, 0, kNow},
      {"altitude",
       {1, 2, 12.5, 134.56, 1700000000, 250000},
       true,
       12.5,
       system_clock::time_point(std::chrono::seconds(1700000000) +
                                std::chrono::microseconds(250000))},
      {"unknown altitude", {1, 2, 5, -1.7976931348623157e308, 0, 0}, false, 5, kNow},
      {"NaN altitude and accuracy", {1, 2, nan, nan, std::nullopt, std::nullopt}, false, 0, kNow},
      {"negative accuracy", {1, 2, -3, 0, std::nullopt, std::nullopt}, true, 0, kNow},
      // What the daemon states for a satellite fix with a good view.
      {"zero accuracy", {1, 2, 0, 0, std::nullopt, std::nullopt}, true, kZeroMetres, kNow},
      {"microseconds out of range", {1, 2, 1, std::nullopt, 1700000000, 1000000}, false, 1, kNow},
      {"beyond 2262", {1, 2, 1, std::nullopt, UINT64_MAX, 0}, false, 1, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fix::Fix> fix = parseLocation(c.in, kNow);
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->has_alt, c.has_alt);
    // The input altitude is read only when one is expected, as it may be empty; without one, alt
    // must stay 0.
    EXPECT_EQ(fix->alt, c.has_alt ? *c.in.altitude : 0);
    EXPECT_EQ(fix->horizontal, c.horizontal);
    EXPECT_EQ(fix->time, c.time);
    EXPECT_EQ(fix->level, 0);
  }
}

// The text rounds, the fix does not: 48.1234567 prints as 48.123457, 12.4 as 12m and 134.56 as
// 134.6.
TEST(ParseLocation, TextFormNamesGeoClue2AndItsAccuracy) {
  std::optional<fix::Fix> fix =
      parseLocation(Location{48.1234567, -3.4567891, 12.4, 134.56, 1700000000, 0}, kNow);
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->String(), "lat=48.123457 lon=-3.456789 acc=12m level=0 src=GeoClue2 alt=134.6");
}

// The limit of 30 is inclusive. 0 is not enough although it is below 30, because it marks an
// unknown accuracy.
TEST(Enough, ThirtyMetresOrBetterWhenGiven) {
  struct Case {
    double horizontal;
    bool want;
  } cases[] = {{30, true}, {0.5, true}, {30.01, false}, {0, false}, {1000, false}};
  for (const Case& c : cases) {
    fix::Fix f;
    f.horizontal = c.horizontal;
    EXPECT_EQ(enough(f), c.want) << c.horizontal;
  }
}

// The path limits the match to a single client's signals. The text is compared whole, so the order
// of the keys counts too.
TEST(MatchRule, NamesTheServiceAndTheClient) {
  EXPECT_EQ(matchRule("/org/freedesktop/GeoClue2/Client/3"),
            "type='signal',sender='org.freedesktop.GeoClue2',path='/org/freedesktop/GeoClue2/"
            "Client/3',interface='org.freedesktop.GeoClue2.Client',member='LocationUpdated'");
}

}  // namespace
}  // namespace lodemark::geoclue2
