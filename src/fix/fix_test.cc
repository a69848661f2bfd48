// Fixes as every positioning service hands them over: their text form, their order, and the
// limit of a wait for one.
#include "fix/fix.h"

#include <gtest/gtest.h>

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
