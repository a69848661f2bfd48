/*
 * Checks duration parsing and formatting against tables of texts and nanosecond counts. The tables
 * reach both ends of the 64-bit range and pin the exact error messages, and a last test feeds
 * formatted text back through the parser.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace lodemark {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// An accepted text and the raw count it must give; a plain int64_t lets the table state the range
// limits directly.
struct ParseCase {
  const char* text;
  int64_t nanos;
};

// "1h.5h" shows that an element may begin with its point. "0.0000000001s" comes to a tenth of a
// nanosecond, which is cut to 0. The lowest int64_t is accepted only because of its minus sign.
TEST(ParseDuration, AcceptsEveryUnitSignAndFraction) {
  const ParseCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"90m", Duration(minutes(90)).count()},
      {"1h30m", Duration(minutes(90)).count()},
      {"1.5h", Duration(minutes(90)).count()},
      {"1h.5h", Duration(minutes(90)).count()},
      {"2.h", Duration(hours(2)).count()},
      {"-5m", -Duration(minutes(5)).count()},
      {"+5s", Duration(seconds(5)).count()},
      {"300ms", Duration(milliseconds(300)).count()},
      {"7ns", 7},
      {"7us", 7000},
      {"7\u00b5s", 7000},
      {"7\u03bcs", 7000},
      {"1.000000001s", 1000000001},
      {"0.0000000001s", 0},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    // The assertion ends the test on failure, since the next line reads the value; the streamed
    // error is evaluated only in that case.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

// A unit runs up to the next digit or point, so the space in "1h 30m" becomes part of the unit "h
// ", while a leading space cannot start a number and makes " 5m" invalid. The three oversized
// texts fail at different steps: 9223372036854775808ns at the final sign check, 2562048h when the
// unit is applied, and the row of nines while its digits are read.
TEST(ParseDuration, ErrorsQuoteTheWholeText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {" 5m", R"(time: invalid duration " 5m")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"2d", R"(time: unknown unit "d" in duration "2d")"},
      {"5M", R"(time: unknown unit "M" in duration "5M")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5\"m", R"(time: unknown unit "\"m" in duration "5\"m")"},
      {"5\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
      {"1\\h", R"(time: unknown unit "\\h" in duration "1\\h")"},
  };
  for (const auto& [text, want] : cases) {
    Result<Duration> d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().message(), want);
  }
}

// Values are cut into units, never rounded up: 999999999 stays "999.999999ms" instead of becoming
// "1s". From a minute on, zero seconds are still written, as in "5m0s".
TEST(FormatDuration, PicksTheUnitAndTrimsTheFraction) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1500000, "1.5ms"},
      {300000000, "300ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {45000000000, "45s"},
      {90000000000, "1m30s"},
      {Duration(minutes(5)).count(), "5m0s"},
      {Duration(minutes(15)).count(), "15m0s"},
      {Duration(hours(2)).count(), "2h0m0s"},
      {Duration(hours(2)).count() + 1, "2h0m0.000000001s"},
      {-5000000000, "-5s"},
      {-1500, "-1.5\u00b5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [nanos, want] : cases) {
    EXPECT_EQ(FormatDuration(Duration(nanos)), want) << nanos;
  }
}

// The counts cover different unit choices, for example 5000001 as "5.000001ms" and 3725000000001
// as "1h2m5.000000001s", so zeros inside a fraction must survive both ways.
TEST(FormatDuration, RoundTripsThroughParse) {
  for (int64_t n : {int64_t{1}, int64_t{1234}, int64_t{5000001}, int64_t{3725000000001},
                    int64_t{-7200000000000}}) {
    Result<Duration> back = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace lodemark
