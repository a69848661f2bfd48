/*
 * Drives SetGPS, ReadGPS, SetGPSHead and ReadMetadataPrefix over small JPEG files built in memory,
 * and the tiff encoders beneath them. A typical test builds a TIFF block, wraps it in an Exif
 * segment and a JPEG, runs SetGPS, then parses the output again and compares directory entries as
 * raw bytes, so type, count and byte order are checked along with the value. The later tests hold
 * the partial paths against the whole-file ones: head plus tail against SetGPS, and a prefix read
 * from a descriptor against the full bytes. Truncating one rich file at each length supplies the
 * edge cases for both.
 */
#include "exifgps/exifgps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "exifgps/jpeg.h"
#include "exifgps/test_jpeg.h"
#include "testutil.h"
#include "tiff/gps.h"
#include "tiff/tiff.h"

namespace lodemark::exifgps {
namespace {

using namespace tiff;

using namespace std::chrono_literals;
using test::B;
using test::Bytes;
using test::Concat;
using test::ExifSegment;
using test::Jpeg;
using test::MakeEntry;
using test::MakeIfd;
using test::Rationals;
using test::Segment;
using test::Tiff;
using test::Utc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kLE = ByteOrder::kLittle;
constexpr auto kBE = ByteOrder::kBig;

// The default position, copied and changed one field at a time by the tests. With has_alt false it
// adds no altitude entries, so a fresh GPS directory has eight entries; several expected sizes and
// tag lists below depend on that. The half second shows up as 95000/10000 in the time stamp.
const Position kParis{.lat = 48.8584,
                      .lon = -2.2945,
                      .alt = 0,
                      .has_alt = false,
                      .time = Utc(2024, 3, 5, 14, 7, 9500ms)};

// The Exif block of a file that SetGPS wrote; views into `jpeg`, which must outlive it.
ExifBlock ExifOf(const Bytes& jpeg) {
  // The checks here are EXPECT, not ASSERT, because an ASSERT can only return from a void
  // function. The index 0 is itself a check: SetGPS must put the Exif segment first, whatever came
  // first in the input.
  auto file = ParseJpeg(jpeg);
  EXPECT_TRUE(file.has_value());
  EXPECT_TRUE(IsExif(file->segments.at(0)));
  // Six bytes are the "Exif\0\0" header; offsets inside the block count from the byte after it.
  auto block = ParseExif(file->segments.at(0).payload.subspan(6));
  EXPECT_TRUE(block.has_value());
  return block.value_or(ExifBlock{});
}

Bytes SetOrDie(const Bytes& jpeg, const Position& pos) {
  auto out = SetGPS(jpeg, pos);
  // The error message is evaluated only when the expectation fails, so error() is not called on a
  // success. After a failure the caller goes on with empty bytes.
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or(Bytes{});
}

// The tags in stored order, so that comparing with ElementsAre also proves that the directory is
// sorted and holds nothing else.
std::vector<std::uint16_t> Tags(const Ifd& ifd) {
  std::vector<std::uint16_t> tags;
  for (const Entry& e : ifd.entries) tags.push_back(e.tag);
  return tags;
}

// One expected entry. The count is in values, not bytes: three rationals have count 3 and 24 bytes
// of value, written in the byte order of the block under test.
struct Want {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes value;
};

void ExpectEntry(const Ifd& ifd, const Want& want) {
  const Entry* e = ifd.Find(want.tag);
  // A failed ASSERT returns from this helper alone; the calling test carries on with its next
  // entry.
  ASSERT_NE(e, nullptr) << "tag " << want.tag;
  EXPECT_EQ(e->type, want.type) << "tag " << want.tag;
  EXPECT_EQ(e->count, want.count) << "tag " << want.tag;
  EXPECT_EQ(Bytes(e->value.begin(), e->value.end()), want.value) << "tag " << want.tag;
}

TEST(SetGPS, WorkedExampleEntryByEntry) {
  Bytes in = Jpeg({test::kApp0, test::kQuantTable});
  Bytes out = SetOrDie(in, kParis);

  // The raw layout: SOI, then APP1 "Exif\0\0", a little-endian header, IFD0 at 8 holding the
  // GPS pointer alone.
  ASSERT_GT(out.size(), 40u);
  EXPECT_THAT(Bytes(out.begin(), out.begin() + 4), ElementsAre(0xFF, 0xD8, 0xFF, 0xE1));
  // Bytes 4 and 5 are left out of the comparison: they are the segment's length, which depends on
  // the size of the directory.
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 20), B({"Exif\0\0II*\0\x08\0\0\0", 14}));
  // The block starts at 12: two bytes of SOI, two of marker, two of length and six of "Exif\0\0".
  const std::uint8_t* tiff = &out[12];
  EXPECT_EQ(Get16(kLE, tiff + 8), 1);            // one entry in IFD0
  EXPECT_EQ(Get16(kLE, tiff + 10), 0x8825);      // GPSInfo
  EXPECT_EQ(Get16(kLE, tiff + 12), kTypeLong);   //
  EXPECT_EQ(Get32(kLE, tiff + 14), 1u);          //
  std::uint32_t gps_at = Get32(kLE, tiff + 18);  // right after IFD0
  // That makes 26: the 8-byte header, the 2-byte entry count, one 12-byte entry and the 4-byte
  // offset of the next IFD.
  EXPECT_EQ(gps_at, 8u + 2 + 12 + 4);            //
  EXPECT_EQ(Get32(kLE, tiff + 22), 0u);          // no IFD1
  EXPECT_EQ(Get16(kLE, tiff + gps_at), 8);       // eight GPS entries

  ExifBlock exif = ExifOf(out);
  EXPECT_EQ(exif.order, kLE);
  EXPECT_TRUE(exif.ifd0.entries.empty());  // the pointer is implied by the directory
  EXPECT_FALSE(exif.exif.has_value());
  EXPECT_TRUE(exif.chain.empty());
  ASSERT_TRUE(exif.gps.has_value());
  const Ifd& gps = *exif.gps;
  EXPECT_THAT(Tags(gps), ElementsAre(0x0, 0x1, 0x2, 0x3, 0x4, 0x7, 0x12, 0x1D));
  ExpectEntry(gps, {0x0000, kTypeByte, 4, {2, 3, 0, 0}});
  ExpectEntry(gps, {0x0001, kTypeAscii, 2, B({"N\0", 2})});
  // 48.8584 degrees is 48 whole degrees, 0.8584 * 60 = 51.504 minutes, and 0.504 * 60 = 30.24
  // seconds, kept in millionths. The longitude works out alike to 2, 17 and 40.2; its sign is held
  // by the "W" reference alone, as rationals are unsigned.
  ExpectEntry(gps,
              {0x0002, kTypeRational, 3, Rationals(kLE, {{48, 1}, {51, 1}, {30240000, 1000000}})});
  ExpectEntry(gps, {0x0003, kTypeAscii, 2, B({"W\0", 2})});
  ExpectEntry(gps,
              {0x0004, kTypeRational, 3, Rationals(kLE, {{2, 1}, {17, 1}, {40200000, 1000000}})});
  ExpectEntry(gps, {0x0007, kTypeRational, 3,
                    Rationals(kLE, {{140000, 10000}, {70000, 10000}, {95000, 10000}})});
  ExpectEntry(gps, {0x0012, kTypeAscii, 7, B({"WGS-84\0", 7})});
  ExpectEntry(gps, {0x001D, kTypeAscii, 11, B({"2024:03:05\0", 11})});

  // Everything after the new segment is the input after SOI.
  std::size_t app1_end = 4 + (out[4] << 8 | out[5]);
  // The length field counts its own two bytes but not the marker, and the segment begins at 2, so
  // its end is 2 + 2 + length. Two bytes are skipped in the input for its SOI, which the output
  // already has.
  EXPECT_EQ(Bytes(out.begin() + app1_end, out.end()), Bytes(in.begin() + 2, in.end()));
}

TEST(SetGPS, BigEndianBlockStaysBigEndian) {
  ExifBlock block;
  block.order = kBE;
  block.ifd0 = MakeIfd({MakeEntry(0x010F, kTypeAscii, B({"Acme\0", 5}))});
  block.exif = MakeIfd({MakeEntry(0x9000, kTypeUndefined, B("0232"))});
  Bytes in = Jpeg({ExifSegment(Tiff(block)), test::kApp0});
  Position pos = kParis;
  pos.has_alt = true;
  pos.alt = 35.5;
  Bytes out = SetOrDie(in, pos);

  // The copy of IFD0 right after the old block: Make, the Exif pointer and the GPS pointer, the
  // offsets big-endian; the GPS directory after it.
  const std::uint8_t* tiff = &out[12];
  EXPECT_EQ(Bytes(tiff, tiff + 4), B({"MM\0*", 4}));
  std::uint32_t ifd0 = Get32(kBE, tiff + 4);
  // The old IFD0 has no GPS pointer to repoint, so a copy with one more entry is appended and the
  // header's offset is moved to it. The old block keeps its place, which is why the Exif directory
  // can still be read through its unchanged offset.
  EXPECT_EQ(ifd0, Tiff(block).size());
  ASSERT_EQ(Get16(kBE, tiff + ifd0), 3);
  // Entries are sorted by tag, so the GPS pointer is third, after Make and the Exif pointer: 24
  // bytes of entries come before it. Within an entry the value field is at byte 8, which the next
  // line reads.
  EXPECT_EQ(Get16(kBE, tiff + ifd0 + 2 + 24), 0x8825);
  std::uint32_t gps_at = Get32(kBE, tiff + ifd0 + 2 + 24 + 8);
  EXPECT_EQ(gps_at, ifd0 + 2 + 3 * 12 + 4);
  EXPECT_EQ(Get16(kBE, tiff + gps_at), 10);  // with altitude reference and altitude
  // Ten entries; three values of three rationals, the altitude, the datum and the date.
  std::size_t tiff_size = (out[4] << 8 | out[5]) - 2 - 6;
  // Values of up to four bytes sit inside their entry, so the version and the three references add
  // nothing here. The datum (7 bytes) and the date (11) each take one byte of padding, keeping the
  // values that follow at even offsets.
  EXPECT_EQ(tiff_size, gps_at + 2 + 10 * 12 + 4 + 3 * 24 + 8 + (7 + 1) + (11 + 1));

  ExifBlock exif = ExifOf(out);
  EXPECT_EQ(exif.order, kBE);
  ExpectEntry(exif.ifd0, {0x010F, kTypeAscii, 5, B({"Acme\0", 5})});
  ASSERT_TRUE(exif.exif.has_value());
  ExpectEntry(*exif.exif, {0x9000, kTypeUndefined, 4, B("0232")});
  ASSERT_TRUE(exif.gps.has_value());
  ExpectEntry(*exif.gps,
              {0x0002, kTypeRational, 3, Rationals(kBE, {{48, 1}, {51, 1}, {30240000, 1000000}})});
  ExpectEntry(*exif.gps, {0x0005, kTypeByte, 1, {0}});
  ExpectEntry(*exif.gps, {0x0006, kTypeRational, 1, Rationals(kBE, {{355000, 10000}})});
  ExpectEntry(*exif.gps, {0x0007, kTypeRational, 3,
                          Rationals(kBE, {{140000, 10000}, {70000, 10000}, {95000, 10000}})});
  auto read = ReadGPS(out);
  ASSERT_TRUE(read.has_value());
  EXPECT_NEAR(read->alt, 35.5, 1e-9);
}

// The stamp is in ten-thousandths of a second and is rounded after the time is split into hours,
// minutes and seconds. So 59.99996 s becomes 600000, a full 60, with no carry into the minute,
// while 59.99994 s becomes 599999. The date comes from the same moment in UTC, so the two cannot
// disagree about the day.
TEST(SetGPS, TimeAndDateInUtc) {
  struct Case {
    std::chrono::system_clock::time_point time;
    Bytes stamp;
    std::string_view date;
  };
  const Case cases[] = {
      // 2024-03-06 01:30:00 at UTC+02:00 is still the 5th in UTC.
      {Utc(2024, 3, 6, 1, 30, 0s) - 2h,
       Rationals(kLE, {{230000, 10000}, {300000, 10000}, {0, 10000}}), "2024:03:05"},
      // Seconds that round up to 60 stay in their minute.
      {Utc(2024, 3, 5, 12, 34, 59999960us),
       Rationals(kLE, {{120000, 10000}, {340000, 10000}, {600000, 10000}}), "2024:03:05"},
      {Utc(2024, 3, 5, 12, 34, 59999940us),
       Rationals(kLE, {{120000, 10000}, {340000, 10000}, {599999, 10000}}), "2024:03:05"},
      {Utc(1999, 12, 31, 23, 59, 59s),
       Rationals(kLE, {{230000, 10000}, {590000, 10000}, {590000, 10000}}), "1999:12:31"},
      {Utc(2000, 1, 2, 0, 0, 1ns), Rationals(kLE, {{0, 10000}, {0, 10000}, {0, 10000}}),
       "2000:01:02"},
      // Before 1970 the day still begins at midnight.
      {Utc(1969, 7, 20, 20, 17, 40s),
       Rationals(kLE, {{200000, 10000}, {170000, 10000}, {400000, 10000}}), "1969:07:20"},
  };
  for (const Case& c : cases) {
    Position pos = kParis;
    pos.time = c.time;
    Bytes out = SetOrDie(Jpeg({}), pos);
    ExifBlock exif = ExifOf(out);
    ASSERT_TRUE(exif.gps.has_value());
    ExpectEntry(*exif.gps, {0x0007, kTypeRational, 3, c.stamp});
    Bytes date = B(c.date);
    // The date is ten characters and a closing NUL, which the count of 11 includes.
    date.push_back(0);
    ExpectEntry(*exif.gps, {0x001D, kTypeAscii, 11, date});
  }
}

TEST(SetGPS, MissingTimeTakesTheCurrentTime) {
  Position pos = kParis;
  pos.time.reset();
  auto before = std::chrono::system_clock::now();
  Bytes out = SetOrDie(Jpeg({}), pos);
  auto after = std::chrono::system_clock::now();

  ExifBlock exif = ExifOf(out);
  const Entry* stamp = exif.gps->Find(0x0007);
  const Entry* date = exif.gps->Find(0x001D);
  ASSERT_TRUE(stamp && date);
  ASSERT_EQ(stamp->value.size(), 24u);
  double seconds = 0;
  for (int i = 0; i < 3; ++i) {
    // Folds hours, minutes and seconds into seconds of the day: 14:07:09.5 gives (14 * 60 + 7) *
    // 60 + 9.5 = 50829.5.
    seconds = seconds * 60 + Get32(kLE, stamp->value.data() + 8 * i) / 10000.0;
  }
  std::string text(date->value.begin(), date->value.end() - 1);
  auto ymd = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(before)};
  EXPECT_EQ(text,
            fmt::format("{:04}:{:02}:{:02}", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())));
  auto since_midnight = [](auto t) {
    return std::chrono::duration<double>(t - std::chrono::floor<std::chrono::days>(t)).count();
  };
  // The bounds leave room for rounding: the stamp is kept to a ten-thousandth of a second, so it
  // may land slightly before or after the moment it was taken from. Without the slack a fast run
  // could fail.
  EXPECT_GE(seconds, std::floor(since_midnight(before)));
  EXPECT_LE(seconds, since_midnight(after) + 0.001);
}

TEST(SetGPS, Altitude) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool has_alt;
    double alt;
    std::optional<std::uint8_t> ref;  // nullopt: neither entry written
    std::uint32_t numerator;
  };
  const Case cases[] = {
      {true, -12.34, 1, 123400},    {true, 0, 0, 0},
      {true, -0.0, 0, 0},           {true, 8848.86, 0, 88488600},
      {true, 0.00025, 0, 3},                                      // half rounds away from zero
      {true, -0.00004, 1, 0},       {true, 1e9, 0, 4294967295u},  // saturates
      {true, nan, std::nullopt, 0}, {false, 100, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Position pos = kParis;
    pos.has_alt = c.has_alt;
    pos.alt = c.alt;
    Bytes out = SetOrDie(Jpeg({}), pos);
    ExifBlock exif = ExifOf(out);
    SCOPED_TRACE(c.alt);
    // The two altitude entries are written or left out together.
    if (!c.ref) {
      EXPECT_EQ(exif.gps->Find(0x0005), nullptr);
      EXPECT_EQ(exif.gps->Find(0x0006), nullptr);
      continue;
    }
    ExpectEntry(*exif.gps, {0x0005, kTypeByte, 1, {*c.ref}});
    ExpectEntry(*exif.gps, {0x0006, kTypeRational, 1, Rationals(kLE, {{c.numerator, 10000}})});
  }
}

// The limits themselves are valid, and anything past them is refused, not wrapped or clamped. NaN
// and the infinities are refused in either coordinate.
TEST(SetGPS, CoordinateValidity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lat, lon;
    bool valid;
  };
  const Case cases[] = {
      {90, -180, true},  {-90, 180, true},  {0, 0, true},          {90.000001, 0, false},
      {-90.5, 0, false}, {0, 180.5, false}, {0, -180.0001, false}, {nan, 0, false},
      {0, nan, false},   {inf, 0, false},   {0, -inf, false},
  };
  for (const Case& c : cases) {
    Position pos = kParis;
    pos.lat = c.lat;
    pos.lon = c.lon;
    auto out = SetGPS(Jpeg({}), pos);
    SCOPED_TRACE(fmt::format("{} {}", c.lat, c.lon));
    if (!c.valid) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), "invalid GPS coordinates");
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    auto read = ReadGPS(*out);
    ASSERT_TRUE(read.has_value());
    // Exact equality holds because the valid cases are whole degrees, whose minutes and seconds
    // are zero; other values come back rounded, as the round-trip test allows.
    EXPECT_EQ(read->lat, c.lat);
    EXPECT_EQ(read->lon, c.lon);
  }
}

// Negative zero equals zero, so a coordinate's sign has to be judged by its value and not by its
// sign bit, or these would read south and west. The seconds keep their denominator of 1000000 even
// when zero.
TEST(SetGPS, ZeroAndNegativeZeroAreNorthEast) {
  for (double zero : {0.0, -0.0}) {
    Position pos = kParis;
    pos.lat = zero;
    pos.lon = zero;
    Bytes out = SetOrDie(Jpeg({}), pos);
    ExifBlock exif = ExifOf(out);
    ExpectEntry(*exif.gps, {0x0001, kTypeAscii, 2, B({"N\0", 2})});
    ExpectEntry(*exif.gps, {0x0003, kTypeAscii, 2, B({"E\0", 2})});
    Bytes zeros = Rationals(kLE, {{0, 1}, {0, 1}, {0, 1000000}});
    ExpectEntry(*exif.gps, {0x0002, kTypeRational, 3, zeros});
    ExpectEntry(*exif.gps, {0x0004, kTypeRational, 3, zeros});
  }
}

// An existing directory is merged into, not rebuilt. The old version 2.2 stays, the position
// entries are overwritten, and the direction (0x0011) and method (0x001B) survive.
TEST(SetGPS, KeepsOtherGpsEntriesAndReplacesThePosition) {
  ExifBlock block;
  block.gps = MakeIfd({
      MakeEntry(0x0000, kTypeByte, {2, 2, 0, 0}),
      MakeEntry(0x0001, kTypeAscii, B({"S\0", 2})),
      MakeEntry(0x0002, kTypeRational, Rationals(kLE, {{1, 1}, {2, 1}, {3, 1}})),
      MakeEntry(0x0003, kTypeAscii, B({"E\0", 2})),
      MakeEntry(0x0004, kTypeRational, Rationals(kLE, {{4, 1}, {5, 1}, {6, 1}})),
      MakeEntry(0x0005, kTypeByte, {1}),
      MakeEntry(0x0006, kTypeRational, Rationals(kLE, {{77, 1}})),
      MakeEntry(0x0011, kTypeRational, Rationals(kLE, {{2705, 10}})),
      MakeEntry(0x001B, kTypeUndefined, B({"ASCII\0\0\0GPS", 11})),
  });
  Bytes out = SetOrDie(Jpeg({ExifSegment(Tiff(block))}), kParis);

  ExifBlock exif = ExifOf(out);
  ASSERT_TRUE(exif.gps.has_value());
  // Nine old tags and three new ones: the time stamp, the datum and the date.
  EXPECT_THAT(Tags(*exif.gps),
              ElementsAre(0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x11, 0x12, 0x1B, 0x1D));
  ExpectEntry(*exif.gps, {0x0000, kTypeByte, 4, {2, 2, 0, 0}});
  ExpectEntry(*exif.gps, {0x0001, kTypeAscii, 2, B({"N\0", 2})});
  ExpectEntry(*exif.gps, {0x0003, kTypeAscii, 2, B({"W\0", 2})});
  ExpectEntry(*exif.gps, {0x0005, kTypeByte, 1, {1}});  // no altitude given: the old one stays
  ExpectEntry(*exif.gps, {0x0006, kTypeRational, 1, Rationals(kLE, {{77, 1}})});
  ExpectEntry(*exif.gps, {0x0011, kTypeRational, 1, Rationals(kLE, {{2705, 10}})});
  ExpectEntry(*exif.gps, {0x001B, kTypeUndefined, 11, B({"ASCII\0\0\0GPS", 11})});
  auto read = ReadGPS(out);
  ASSERT_TRUE(read.has_value());
  EXPECT_NEAR(read->lat, 48.8584, 2e-10);
  EXPECT_NEAR(read->lon, -2.2945, 2e-10);
  // The old altitude entries were left as a pair, so 77 with the reference 1 still reads as 77 m
  // below sea level.
  EXPECT_EQ(read->alt, -77);
}

TEST(SetGPS, UnparseableExifIsReplaced) {
  const Bytes blocks[] = {
      B({"IM*\0\x08\0\0\0\0\0\0\0\0\0", 14}),    // unknown byte order
      B({"II+\0\x08\0\0\0\0\0\0\0\0\0", 14}),    // not 42
      B({"II*\0\xF0\0\0\0\0\0\0\0\0\0", 14}),    // IFD0 beyond the block
      B({"II*\0\x08\0\0\0\x09\0\0\0\0\0", 14}),  // IFD0 entries cut short
      B({"MM", 2}),
  };
  for (const Bytes& tiff : blocks) {
    Bytes out = SetOrDie(Jpeg({ExifSegment(tiff), test::kApp0}), kParis);
    ExifBlock exif = ExifOf(out);
    // A replaced block is little-endian whatever the old one claimed: the case that starts with
    // "MM" gets no say, because nothing of an unparseable block is carried over.
    EXPECT_EQ(exif.order, kLE);
    EXPECT_TRUE(exif.ifd0.entries.empty());
    EXPECT_TRUE(ReadGPS(out).has_value());
    // Only one Exif segment: the unparseable one is gone.
    auto file = ParseJpeg(out);
    EXPECT_EQ(std::count_if(file->segments.begin(), file->segments.end(), IsExif), 1);
  }
}

TEST(SetGPS, RefusesAnExifBlockThatOutgrowsItsSegment) {
  // A comment that leaves less room than the GPS directory needs.
  ExifBlock block;
  // A segment's length field allows 65535 bytes, less 2 for itself and 6 for the Exif header:
  // 65527 for the block. This one is 26 bytes of structure and 65400 of comment; adding a copy of
  // IFD0 (30) and the GPS directory (194) makes 65650. With 65200 bytes of comment the total is
  // 65450, which fits.
  block.ifd0 = MakeIfd({MakeEntry(0x9286, kTypeUndefined, Bytes(65400, 'c'))});
  Bytes tiff = Tiff(block);
  Bytes in = Jpeg({ExifSegment(tiff)});
  ASSERT_FALSE(HasGPS(in));
  auto out = SetGPS(in, kParis);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), HasSubstr("Exif block too large"));

  // With a little less, the same block fits.
  block.ifd0 = MakeIfd({MakeEntry(0x9286, kTypeUndefined, Bytes(65200, 'c'))});
  in = Jpeg({ExifSegment(Tiff(block))});
  Bytes fits = SetOrDie(in, kParis);
  EXPECT_LE(4u + (fits[4] << 8 | fits[5]) - 2, 65537u);
  EXPECT_TRUE(HasGPS(fits));
}

// Seconds are stored in millionths, so rounding is off by at most half of one: 0.0000005 / 3600 is
// about 1.4e-10 degrees, inside the 2e-10 allowed. The generator's seed is fixed, so a failure
// comes back on the next run.
TEST(SetGPS, RoundTripsWithinTwoTenthsOfANanodegree) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
  Bytes in = Jpeg({test::kApp0});
  for (int i = 0; i < 2000; ++i) {
    Position pos = kParis;
    pos.lat = lat(rng);
    pos.lon = lon(rng);
    Bytes out = SetOrDie(in, pos);
    auto read = ReadGPS(out);
    ASSERT_TRUE(read.has_value());
    ASSERT_NEAR(read->lat, pos.lat, 2e-10);
    ASSERT_NEAR(read->lon, pos.lon, 2e-10);
    ASSERT_FALSE(read->has_alt);
    // SetGPS did write a time, but ReadGPS does not report it.
    ASSERT_FALSE(read->time.has_value());
  }
}

TEST(SetGPS, XmpPositionIsNotSeenAndTravelsUnchanged) {
  // The explicit length of 29 keeps the NUL that ends the XMP signature; without a length the
  // string would stop before it and the segment would not count as XMP.
  Bytes xmp = Segment(
      0xE1, B(std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
              "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/"
              "02/22-rdf-syntax-ns#'><rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' "
              "exif:GPSLatitude='10,30.0N' exif:GPSLongitude='20,15.0E'/></rdf:RDF></x:xmpmeta>"));
  Bytes in = Jpeg({test::kApp0, xmp});
  EXPECT_FALSE(HasGPS(in));
  Bytes out = SetOrDie(in, kParis);
  EXPECT_TRUE(HasGPS(out));
  auto file = ParseJpeg(out);
  ASSERT_GE(file->segments.size(), 2u);
  // In the input the XMP segment follows APP0; in the output it comes right behind the new Exif
  // segment, ahead of APP0. Its bytes must be the same in the new place.
  EXPECT_TRUE(IsXmp(file->segments[1]));
  EXPECT_EQ(Bytes(file->segments[1].bytes.begin(), file->segments[1].bytes.end()), xmp);
}

// Varies one entry at a time around a full position of 10°30'36" and 20°15'. All four entries must
// be present, with three RATIONALs for each coordinate; otherwise the whole position is absent.
TEST(ReadGPS, DirectoryContents) {
  auto lat = MakeEntry(0x0002, kTypeRational, Rationals(kLE, {{10, 1}, {30, 1}, {36, 1}}));
  auto lon = MakeEntry(0x0004, kTypeRational, Rationals(kLE, {{20, 1}, {15, 1}, {0, 1}}));
  auto ref = [](std::string_view r) { return B(std::string(r) + '\0'); };
  struct Case {
    std::string_view name;
    std::vector<Entry> entries;
    std::optional<std::pair<double, double>> want;
  };
  const double kLat = 10 + 30 / 60.0 + 36 / 3600.0, kLon = 20.25;
  // A reference is judged by its first byte, in either case and under any of the types tried: S
  // and W negate, and 'X' counts as positive. One zero denominator makes the whole coordinate 0,
  // not just its minutes. The range is checked on the sum, so 90°0'0.01" fails, while 179°59'60"
  // is exactly 180 and passes.
  const std::vector<Case> cases = {
      {"complete",
       {MakeEntry(1, kTypeAscii, ref("N")), lat, MakeEntry(3, kTypeAscii, ref("E")), lon},
       std::pair{kLat, kLon}},
      {"lower-case south and west",
       {MakeEntry(1, kTypeAscii, ref("s")), lat, MakeEntry(3, kTypeAscii, ref("w")), lon},
       std::pair{-kLat, -kLon}},
      {"upper-case south and west",
       {MakeEntry(1, kTypeAscii, ref("S")), lat, MakeEntry(3, kTypeAscii, ref("W")), lon},
       std::pair{-kLat, -kLon}},
      {"reference of another type counts by its first byte",
       {MakeEntry(1, kTypeByte, {'S'}), lat, MakeEntry(3, kTypeUndefined, {'X'}), lon},
       std::pair{-kLat, kLon}},
      {"no longitude reference", {MakeEntry(1, kTypeAscii, ref("N")), lat, lon}, std::nullopt},
      {"empty latitude reference",
       {Entry::Make(1, kTypeAscii, 0, {}), lat, MakeEntry(3, kTypeAscii, ref("E")), lon},
       std::nullopt},
      {"latitude with two rationals",
       {MakeEntry(1, kTypeAscii, ref("N")),
        MakeEntry(2, kTypeRational, Rationals(kLE, {{10, 1}, {30, 1}})),
        MakeEntry(3, kTypeAscii, ref("E")), lon},
       std::nullopt},
      {"longitude as SRATIONAL",
       {MakeEntry(1, kTypeAscii, ref("N")), lat, MakeEntry(3, kTypeAscii, ref("E")),
        MakeEntry(4, 10, Rationals(kLE, {{20, 1}, {15, 1}, {0, 1}}))},
       std::nullopt},
      {"zero denominator gives zero",
       {MakeEntry(1, kTypeAscii, ref("N")),
        MakeEntry(2, kTypeRational, Rationals(kLE, {{10, 1}, {30, 0}, {36, 1}})),
        MakeEntry(3, kTypeAscii, ref("E")), lon},
       std::pair{0.0, kLon}},
      {"latitude beyond 90",
       {MakeEntry(1, kTypeAscii, ref("N")),
        MakeEntry(2, kTypeRational, Rationals(kLE, {{90, 1}, {0, 1}, {1, 100}})),
        MakeEntry(3, kTypeAscii, ref("E")), lon},
       std::nullopt},
      {"longitude of exactly 180",
       {MakeEntry(1, kTypeAscii, ref("N")), lat, MakeEntry(3, kTypeAscii, ref("W")),
        MakeEntry(4, kTypeRational, Rationals(kLE, {{179, 1}, {59, 1}, {60, 1}}))},
       std::pair{kLat, -180.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExifBlock block;
    block.gps.emplace();
    block.gps->entries = c.entries;
    Bytes in = Jpeg({ExifSegment(Tiff(block))});
    auto read = ReadGPS(in);
    EXPECT_EQ(HasGPS(in), read.has_value());
    if (!c.want) {
      EXPECT_FALSE(read.has_value());
      // SetGPS gives such a file a position.
      EXPECT_TRUE(HasGPS(SetOrDie(in, kParis)));
      continue;
    }
    ASSERT_TRUE(read.has_value());
    EXPECT_NEAR(read->lat, c.want->first, 1e-12);
    EXPECT_NEAR(read->lon, c.want->second, 1e-12);
    EXPECT_FALSE(read->has_alt);
  }
}

// Altitude is optional beside a valid position. Reference 1 makes it negative and 2 counts as
// above sea level. A zero denominator means no altitude here, unlike a coordinate, where it gives
// 0; a reference without a value gives none either.
TEST(ReadGPS, Altitude) {
  auto base = [] {
    ExifBlock block;
    block.gps = MakeIfd({
        MakeEntry(1, kTypeAscii, B({"N\0", 2})),
        MakeEntry(2, kTypeRational, Rationals(kLE, {{1, 1}, {0, 1}, {0, 1}})),
        MakeEntry(3, kTypeAscii, B({"E\0", 2})),
        MakeEntry(4, kTypeRational, Rationals(kLE, {{1, 1}, {0, 1}, {0, 1}})),
    });
    return block;
  };
  struct Case {
    std::vector<Entry> extra;
    std::optional<double> alt;
  };
  const std::vector<Case> cases = {
      {{MakeEntry(6, kTypeRational, Rationals(kLE, {{1234, 10}}))}, 123.4},
      {{MakeEntry(5, kTypeByte, {1}), MakeEntry(6, kTypeRational, Rationals(kLE, {{1234, 10}}))},
       -123.4},
      {{MakeEntry(5, kTypeByte, {2}), MakeEntry(6, kTypeRational, Rationals(kLE, {{5, 1}}))}, 5},
      {{MakeEntry(6, kTypeRational, Rationals(kLE, {{5, 0}}))}, std::nullopt},
      {{MakeEntry(5, kTypeByte, {1})}, std::nullopt},
  };
  for (const Case& c : cases) {
    ExifBlock block = base();
    // putGPSTag slots each extra entry in at its place in tag order, after the four of the
    // position.
    for (const Entry& e : c.extra)
      putGPSTag(*block.gps, e.tag, e.type, Bytes(e.value.begin(), e.value.end()));
    auto read = ReadGPS(Jpeg({ExifSegment(Tiff(block))}));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->has_alt, c.alt.has_value());
    // When there is no altitude the field must still hold 0, which value_or(0) checks.
    EXPECT_NEAR(read->alt, c.alt.value_or(0), 1e-12);
  }
}

// Fixed-point encoding over 10000, rounding halves up: 0.12345 gives 1234.5 and so 1235. The
// numerator is unsigned, so negatives and NaN become 0. The largest value held is 429496.7295;
// anything above it, infinity included, stays at 4294967295 and does not wrap around.
TEST(Encodings, Rational) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    std::uint32_t numerator;
  };
  const Case cases[] = {
      {0, 0},
      {1, 10000},
      {0.12345, 1235},
      {2.00015, 20002},
      {0.00004, 0},
      {-1, 0},
      {-0.00004, 0},
      {nan, 0},
      {429496.7295, 4294967295u},
      {429496.7296, 4294967295u},
      {1e300, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    for (ByteOrder order : {kLE, kBE}) {
      auto r = rational(order, c.v);
      EXPECT_EQ(Bytes(r.begin(), r.end()), Rationals(order, {{c.numerator, 10000}}));
    }
  }
  EXPECT_EQ(rationals(kBE, {1, 2.5}), Rationals(kBE, {{10000, 10000}, {25000, 10000}}));
  // No values give no bytes, whereas an empty string still gives its closing NUL.
  EXPECT_TRUE(rationals(kBE, {}).empty());
  EXPECT_EQ(asciiBytes("WGS-84"), B({"WGS-84\0", 7}));
  EXPECT_EQ(asciiBytes(""), Bytes{0});
}

// The sign is dropped, as the caller keeps it in the reference entry. Rounding does not carry:
// 59.9999999 s becomes 60000000 millionths with the minutes still at 59, which adds up to the same
// angle on reading. An angle of 1e-12 degrees is far below one millionth of a second and becomes
// zero.
TEST(Encodings, DegreesMinutesSeconds) {
  struct Case {
    double x;
    std::uint32_t d, m, s;
  };
  const Case cases[] = {
      {48.8584, 48, 51, 30240000},
      {-2.2945, 2, 17, 40200000},
      {180, 180, 0, 0},
      {0.5, 0, 30, 0},
      // Seconds rounding up to 60 are written as 60, the minutes unchanged.
      {10 + 59 / 60.0 + 59.9999999 / 3600, 10, 59, 60000000},
      {1e-12, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(degreesMinutesSeconds(kBE, c.x),
              Rationals(kBE, {{c.d, 1}, {c.m, 1}, {c.s, 1000000}}));
  }
}

// The calls insert at the end, the front and the middle, then replace a tag that is already there,
// so the list must end at five tags and not six. No count is passed: it follows from the type and
// the number of bytes, so 24 bytes of rationals make 3.
TEST(Encodings, PutGPSTagKeepsTagOrder) {
  Ifd dir = MakeIfd(
      {MakeEntry(0x0001, kTypeAscii, B({"N\0", 2})), MakeEntry(0x0012, kTypeAscii, B({"X\0", 2}))});
  putGPSTag(dir, 0x001D, kTypeAscii, asciiBytes("2024:01:01"));
  putGPSTag(dir, 0x0000, kTypeByte, {2, 3, 0, 0});
  putGPSTag(dir, 0x0007, kTypeRational, rationals(kLE, {1, 2, 3}));
  putGPSTag(dir, 0x0012, kTypeAscii, asciiBytes("WGS-84"));
  EXPECT_THAT(Tags(dir), ElementsAre(0x0, 0x1, 0x7, 0x12, 0x1D));
  ExpectEntry(dir, {0x0007, kTypeRational, 3, rationals(kLE, {1, 2, 3})});
  ExpectEntry(dir, {0x0012, kTypeAscii, 7, B({"WGS-84\0", 7})});
  ExpectEntry(dir, {0x001D, kTypeAscii, 11, B({"2024:01:01\0", 11})});
}

// decorateGPS must not bring a GPS directory into being: a missing one stays missing and an empty
// one stays empty, or a picture without a position would end up with a directory that holds none.
TEST(Encodings, DecorateLeavesAnEmptyOrMissingDirectoryAlone) {
  ExifBlock block;
  decorateGPS(block, kParis);
  EXPECT_FALSE(block.gps.has_value());
  block.gps.emplace();
  decorateGPS(block, kParis);
  EXPECT_TRUE(block.gps->entries.empty());
}

// The error names the format when the leading bytes are known, to tell the user what the file is.
// The short cases matter too: a lone 0xFF begins like a JPEG but is not a whole SOI, and empty
// input must give the plain message.
TEST(SetGPS, RefusesContentThatIsNotJpeg) {
  struct Case {
    Bytes content;
    std::string_view message;
  };
  const Case cases[] = {
      {B("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), "not a JPEG file: the content is a PNG image"},
      {B({"II*\0\x08\0\0\0\0\0", 10}), "not a JPEG file: the content is a TIFF image"},
      {B({"MM\0*\0\0\0\x08\0\0", 10}), "not a JPEG file: the content is a TIFF image"},
      {B({"\0\0\0\x18"
          "ftypheic\0\0\0\0",
          16}),
       "not a JPEG file: the content is an HEIF/ISO media file"},
      {B({"RIFF\x10\0\0\0WEBPVP8 ", 16}), "not a JPEG file: the content is a WebP image"},
      {B("GIF89a"), "not a JPEG file: the content is a GIF image"},
      {B("hello"), "not a JPEG file"},
      {{0xFF}, "not a JPEG file"},
      {{}, "not a JPEG file"},
  };
  for (const Case& c : cases) {
    auto out = SetGPS(c.content, kParis);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_FALSE(HasGPS(c.content));
  }
}

TEST(SetGPS, RefusesInputsOver256MiB) {
  // Mapped without being touched, so the test costs no memory.
  const std::size_t size = kMaxInputSize + 1;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(p);
  Bytes head = Jpeg({test::kApp0});
  std::copy(head.begin(), head.end(), bytes);
  // The mapping begins with a valid JPEG, so the size alone can be the reason for the refusal; the
  // same bytes cut to the JPEG's own length are accepted below.
  auto out = SetGPS({bytes, size}, kParis);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "JPEG file too large: 268435457 bytes, at most 268435456 are accepted");
  EXPECT_TRUE(SetGPS({bytes, head.size()}, kParis).has_value());
  munmap(p, size);
}

// A file with a bit of everything in its metadata: two Exif segments, a thumbnail, XMP and
// Photoshop resources.
Bytes RichJpeg() {
  // The block is big-endian and fills each directory an ExifBlock can hold here except GPS, so
  // that every offset written by SetGPS goes into a block with other data in it.
  ExifBlock block;
  block.order = kBE;
  block.ifd0 = MakeIfd({MakeEntry(0x010F, kTypeAscii, B({"Acme\0", 5})),
                        MakeEntry(0x0132, kTypeAscii, B({"2024:03:05 14:07:09\0", 20}))});
  block.exif = MakeIfd({MakeEntry(0x927C, kTypeUndefined, Bytes(40, 0x5A))});
  block.interop = MakeIfd({MakeEntry(0x0001, kTypeAscii, B({"R98\0", 4}))});
  // The thumbnail is a JPEG of its own, with its own SOI and scan. A walk that searched for
  // markers instead of stepping over segments by their length would take that scan for the
  // picture's.
  Bytes thumb = Jpeg({});
  block.chain.push_back(MakeIfd({MakeEntry(0x0103, kTypeShort, test::U16s(kBE, {6}))}));
  block.chain.back().thumbnail = thumb;
  Bytes tiff = Tiff(block);
  return Jpeg({test::kApp0, ExifSegment(tiff),
               Segment(0xE1, B(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33))),
               Segment(0xED, B(std::string("Photoshop 3.0\08BIM\x04\x04\0\0\0\0\0\0", 26))),
               test::kQuantTable, ExifSegment(tiff)});
}

TEST(SetGPS, EveryTruncationIsRefusedOrKeepsTheScan) {
  Position pos = kParis;
  pos.has_alt = true;
  pos.alt = 12;
  Bytes full = RichJpeg();
  // The built file ends with kScan, so the SOS marker is found by counting back from the end.
  std::size_t sos = full.size() - test::kScan.size();
  auto whole = ParseJpeg(full);
  ASSERT_TRUE(whole.has_value());
  // The lengths at which a cut leaves only whole segments: 2, just after SOI, and the end of each
  // segment. Such a file has no scan but nothing broken either, so SetGPS accepts it.
  std::vector<std::size_t> boundaries{2};
  for (const auto& s : whole->segments) {
    boundaries.push_back(static_cast<std::size_t>(s.bytes.data() + s.bytes.size() - full.data()));
  }
  for (std::size_t n = 0; n <= full.size(); ++n) {
    std::span<const std::uint8_t> prefix(full.data(), n);
    SCOPED_TRACE(n);
    (void)ReadGPS(prefix);
    auto out = SetGPS(prefix, pos);
    bool at_boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    // Cut inside the metadata (or inside the SOS marker itself) is refused.
    ASSERT_EQ(out.has_value(), n >= sos + 2 || at_boundary) << (out ? "" : out.error().message());
    if (!out) continue;
    auto read = ReadGPS(*out);
    ASSERT_TRUE(read.has_value());
    EXPECT_NEAR(read->lat, pos.lat, 2e-10);
    if (n > sos) {
      // From the SOS marker on, the output's last n - sos bytes must be the input's, even where
      // the scan itself is cut short.
      EXPECT_TRUE(std::equal(full.begin() + sos, full.begin() + n, out->end() - (n - sos)));
    }
  }
}

// The two-part form gives exactly SetGPS's bytes, or its error, whatever the input: every
// truncation of a rich file (cut in the metadata, no scan, a cut scan, the whole file) and a file
// whose image ends at an EOI before any scan, with bytes behind it.
TEST(SetGPSHead, HeadThenTailIsSetGPS) {
  const Bytes full = RichJpeg();
  std::vector<Bytes> inputs;
  for (std::size_t n = 0; n <= full.size(); ++n)
    inputs.emplace_back(full.begin(), full.begin() + n);
  // Here the tail starts at the EOI, and the two bytes behind it have to travel with it.
  inputs.push_back(Concat({test::kSOI, test::kApp0, Bytes{0xFF, 0xD9, 'x', 'y'}}));
  for (const Bytes& in : inputs) {
    SCOPED_TRACE(in.size());
    auto whole = SetGPS(in, kParis);
    auto parts = SetGPSHead(in, kParis);
    ASSERT_EQ(parts.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(parts.error().message(), whole.error().message());
      continue;
    }
    // Checked first because the iterator below would otherwise run past the input. The offset
    // equals the size when the input ends with its last segment, and then the joined file is the
    // head alone.
    ASSERT_LE(parts->tail_offset, in.size());
    Bytes joined = parts->head;
    joined.insert(joined.end(), in.begin() + static_cast<std::ptrdiff_t>(parts->tail_offset),
                  in.end());
    EXPECT_TRUE(joined == *whole);
  }
}

// The file's bytes behind a descriptor: a memory file, read from its start.
int MemoryFile(std::span<const std::uint8_t> bytes) {
  int fd = memfd_create("jpeg", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing left the offset at the end, and ReadMetadataPrefix starts from the current offset, so
  // it has to go back to 0. The caller closes the descriptor.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

TEST(ReadMetadataPrefix, StopsAtTheScansMarker) {
  Bytes photo = Jpeg({test::kApp0, ExifSegment(Tiff(ExifBlock{})), test::kQuantTable});
  Bytes scan_data(2 << 20, 0x42);
  std::size_t sos = photo.size() - test::kScan.size();
  // Puts 2 MiB inside the scan, ten bytes past its start, so that reading on into the image data
  // would show clearly in the descriptor's offset.
  photo.insert(photo.begin() + static_cast<std::ptrdiff_t>(sos + 10), scan_data.begin(),
               scan_data.end());
  photo = SetOrDie(photo, kParis);
  // SetGPS changed the length of the metadata, so the marker's position is worked out again from
  // the end, past the inserted data as well.
  sos = photo.size() - test::kScan.size() - scan_data.size();

  int fd = MemoryFile(photo);
  auto prefix = ReadMetadataPrefix(fd, photo.size());
  ASSERT_TRUE(prefix.has_value()) << prefix.error().message();
  EXPECT_EQ(*prefix, Bytes(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(sos + 2)));
  EXPECT_TRUE(HasGPS(*prefix));
  // It read the metadata and not much more, in one call.
  EXPECT_LE(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(64 * 1024));
  close(fd);
}

TEST(ReadMetadataPrefix, AgreesWithTheWholeFileForEveryTruncation) {
  Bytes full = SetOrDie(RichJpeg(), kParis);
  for (std::size_t n = 0; n <= full.size(); ++n) {
    std::span<const std::uint8_t> whole(full.data(), n);
    int fd = MemoryFile(whole);
    auto prefix = ReadMetadataPrefix(fd, n);
    close(fd);
    SCOPED_TRACE(n);
    if (!prefix) {
      EXPECT_FALSE(HasGPS(whole));
      // The only failure allowed is for content too short to hold SOI. A cut inside a later
      // segment still returns the bytes that are there, and leaves the refusal to the parser.
      EXPECT_THAT(prefix.error().message(), HasSubstr("not a JPEG file"));
      continue;
    }
    EXPECT_LE(prefix->size(), n);
    EXPECT_TRUE(std::equal(prefix->begin(), prefix->end(), whole.begin()));
    auto a = ReadGPS(*prefix), b = ReadGPS(whole);
    // Both must agree even where the parse fails: a prefix that read better or worse than its file
    // would make the check and the later write differ.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(a->lat, b->lat);
    }
  }
}

TEST(ReadMetadataPrefix, EndsAtEoiOrAtAMalformedSegment) {
  Bytes ended = Concat({test::kSOI, test::kApp0, {0xFF, 0xD9}, B("junk")});
  int fd = MemoryFile(ended);
  auto prefix = ReadMetadataPrefix(fd, ended.size());
  close(fd);
  ASSERT_TRUE(prefix.has_value());
  // The prefix includes the EOI and drops the four bytes of "junk".
  EXPECT_EQ(*prefix, Bytes(ended.begin(), ended.end() - 4));

  // A segment length of 1 is impossible, since the length counts its own two bytes.
  // ReadMetadataPrefix reports no error for it but returns the bytes read so far; ParseJpeg must
  // then fail on them as it would on the whole file.
  Bytes bad = Concat({test::kSOI, test::kApp0, {0xFF, 0xE2, 0x00, 0x01}, Bytes(10000, 0)});
  fd = MemoryFile(bad);
  prefix = ReadMetadataPrefix(fd, bad.size());
  close(fd);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_FALSE(ParseJpeg(*prefix).has_value());
}

TEST(ReadMetadataPrefix, KeepsFillBytesAheadOfTheScan) {
  Bytes photo = SetOrDie(Jpeg({test::kApp0}), kParis);
  std::size_t sos = photo.size() - test::kScan.size();
  // Five extra 0xFF bytes before the marker are legal padding in a JPEG.
  photo.insert(photo.begin() + static_cast<std::ptrdiff_t>(sos), 5, 0xFF);
  int fd = MemoryFile(photo);
  auto prefix = ReadMetadataPrefix(fd, photo.size());
  close(fd);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->size(), sos + 5 + 2);
  EXPECT_TRUE(HasGPS(*prefix));
  // A plan made from it starts the image data where a plan made from the whole file does.
  auto from_prefix = SetGPSHead(*prefix, kParis);
  auto from_whole = SetGPSHead(photo, kParis);
  ASSERT_TRUE(from_prefix && from_whole);
  // The tail starts at the marker's own 0xFF, after the five fill bytes. Had the prefix ended
  // among them, SetGPSHead could not tell where the image data begins, and the offset would not
  // fit the whole file.
  EXPECT_EQ(from_prefix->tail_offset, sos + 5);
  EXPECT_EQ(from_prefix->tail_offset, from_whole->tail_offset);
  EXPECT_EQ(from_prefix->head, from_whole->head);
}

TEST(ReadMetadataPrefix, ReadsFromAPipe) {
  Bytes photo = SetOrDie(Jpeg({test::kApp0}), kParis);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], photo.data(), photo.size()), static_cast<ssize_t>(photo.size()));
  // With the write end closed, a read on the drained pipe reports the end instead of waiting for
  // more.
  close(fds[1]);
  // A pipe has no size to state and cannot seek. The 0 does no harm, since the size is only
  // compared with the limit and does not bound the reading.
  auto prefix = ReadMetadataPrefix(fds[0], 0);
  close(fds[0]);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->size(), photo.size() - test::kScan.size() + 2);
  EXPECT_TRUE(HasGPS(*prefix));
}

TEST(ReadMetadataPrefix, Errors) {
  // A directory opens for reading but fails on the first read, which gives a true read error
  // without a faulty disk.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  auto r = ReadMetadataPrefix(dir, 0);
  close(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read JPEG metadata: is a directory");

  r = ReadMetadataPrefix(-1, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read JPEG metadata: bad file descriptor");

  int fd = MemoryFile(B("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"));
  r = ReadMetadataPrefix(fd, 16);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not a JPEG file: the content is a PNG image");

  // A file over the limit is refused without being read.
  lseek(fd, 0, SEEK_SET);
  r = ReadMetadataPrefix(fd, kMaxInputSize + 1);
  // The offset is still 0, so the size was refused before the first read.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("too large"));
}

// Inputs that once broke an invariant, kept as files, checked as the fuzzer checks them: with the
// position it wrote into them, and with another.
TEST(KeptInputs, HoldTheInvariants) {
  std::filesystem::path dir = std::filesystem::path(testing::SourceDir()) / "tests/data/exifgps";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::string text = testing::ReadFileOrDie(entry.path());
    Bytes in(text.begin(), text.end());
    ++files;
    EXPECT_EQ(test::BrokenInvariant(in, test::PositionFor(in)), "");
    EXPECT_EQ(test::BrokenInvariant(in, kParis), "");
  }
  // Without this an emptied directory would let the test pass having checked nothing.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace lodemark::exifgps
