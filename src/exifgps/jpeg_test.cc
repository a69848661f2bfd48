/*
 * Checks on small hand-built JPEGs how segments are reordered and merged, where the metadata ends,
 * and which inputs are refused. Most tests run SetGPS and compare the bytes behind the new Exif
 * segment, which AfterExif cuts off, so that the expectations need not spell out the block. The
 * size limit is tested on WriteJpeg directly, where the block's length can be set to the byte.
 */
#include "exifgps/jpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exifgps/exifgps.h"
#include "exifgps/test_jpeg.h"
#include "tiff/tiff.h"

namespace lodemark::exifgps {
namespace {

using namespace tiff;

using test::B;
using test::Bytes;
using test::Concat;
using test::ExifSegment;
using test::Jpeg;
using test::MakeEntry;
using test::MakeIfd;
using test::Segment;
using test::Tiff;
using ::testing::HasSubstr;

// The expected bytes start behind the Exif segment, so they do not depend on these values.
const Position kSomewhere{.lat = 1.5,
                          .lon = 2.5,
                          .alt = 0,
                          .has_alt = false,
                          .time = std::chrono::system_clock::time_point{}};

// TIFF ASCII values end in a NUL that counts towards their length, hence the extra byte; "first"
// is stored as six bytes.
Bytes ExifWithMake(std::string_view make) {
  ExifBlock block;
  Bytes value = B(make);
  value.push_back(0);
  block.ifd0 = MakeIfd({MakeEntry(0x010F, kTypeAscii, value)});
  return ExifSegment(Tiff(block));
}

// The bytes after SOI and the new Exif segment.
Bytes AfterExif(const Bytes& out) {
  EXPECT_GE(out.size(), 6u);
  // Bytes 4 and 5 hold the big-endian length after SOI and the marker. It counts itself, so a
  // length of 16 puts the end of the segment at offset 20.
  std::size_t end = 4 + (out[4] << 8 | out[5]);
  return Bytes(out.begin() + static_cast<std::ptrdiff_t>(end), out.end());
}

TEST(Jpeg, OutputLayout) {
  Bytes icc = Segment(0xE2, B({"ICC_PROFILE\0\1\1profile", 21}));
  Bytes comment = Segment(0xFE, B("a comment"));
  Bytes xmp = Segment(0xE1, B({"http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41}));
  // The literal is split because "\0" directly followed by "0123" would be read as the octal
  // escape \001 and then "23".
  Bytes xmp_ext = Segment(0xE1, B({"http://ns.adobe.com/xmp/extension/\0"
                                   "0123",
                                   39}));
  Bytes photoshop = Segment(0xED, B({"Photoshop 3.0\0"
                                     "8BIM\4\4\0\0\0\0\0\0",
                                     26}));
  // It shares the APP13 marker but lacks the Photoshop header, so it must stay among the other
  // segments and not be merged.
  Bytes other_app13 = Segment(0xED, B("Adobe_CM"));
  Bytes sof = Segment(0xC0, B({"\x08\0\x10\0\x10\x01\x01\x11\0", 9}));
  Bytes dri = Segment(0xDD, {0, 4});
  // The order is mixed on purpose: the XMP extension stands far behind the main packet, a second
  // Exif segment follows the first, and three fill bytes precede the frame header.
  Bytes in = Jpeg({test::kApp0,
                   ExifWithMake("first"),
                   icc,
                   comment,
                   ExifWithMake("second"),
                   xmp,
                   photoshop,
                   test::kQuantTable,
                   other_app13,
                   {0xFF, 0xFF, 0xFF},
                   sof,
                   {0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD8},
                   xmp_ext,
                   dri});
  auto out = SetGPS(in, kSomewhere);
  ASSERT_TRUE(out.has_value()) << out.error().message();

  // XMP and Photoshop come first, in input order; the rest follows in input order, fill bytes
  // dropped, bare markers kept, the scan and what trails it untouched.
  EXPECT_EQ(AfterExif(*out), Concat({xmp,
                                     xmp_ext,
                                     photoshop,
                                     test::kApp0,
                                     icc,
                                     comment,
                                     test::kQuantTable,
                                     other_app13,
                                     sof,
                                     {0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD8},
                                     dri,
                                     test::kScan}));
  // One Exif segment, built from the first.
  auto file = ParseJpeg(*out);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::count_if(file->segments.begin(), file->segments.end(), IsExif), 1);
  // The Exif segment is written first, so it is segment 0; its payload starts with the six header
  // bytes, which are not part of the TIFF block.
  auto exif = ParseExif(file->segments[0].payload.subspan(6));
  ASSERT_TRUE(exif.has_value());
  const Entry* make = exif->ifd0.Find(0x010F);
  ASSERT_NE(make, nullptr);
  // Finding "first" here shows that the second Exif segment neither replaced the first nor was
  // merged over it.
  EXPECT_EQ(Bytes(make->value.begin(), make->value.end()), B({"first\0", 6}));
}

TEST(Jpeg, PhotoshopSegmentsBecomeOne) {
  // Each payload is a 14-byte header and a 14-byte resource. The second resource declares one data
  // byte and carries a NUL to pad it to an even length.
  Bytes a =
      B({"Photoshop 3.0\0"
         "8BIM\4\4\0\0\0\0\0\2ab",
         28});
  Bytes b =
      B({"Photoshop 3.0\0"
         "8BIM\4\x0c\0\0\0\0\0\1c\0",
         28});
  auto out = SetGPS(Jpeg({Segment(0xED, a), test::kApp0, Segment(0xED, b)}), kSomewhere);
  ASSERT_TRUE(out.has_value());
  // The second header is dropped, leaving 28 + 14 = 42 bytes. The merged segment goes ahead of
  // APP0, although one of its parts came after it.
  Bytes merged = Concat({a, Bytes(b.begin() + 14, b.end())});
  EXPECT_EQ(AfterExif(*out), Concat({Segment(0xED, merged), test::kApp0, test::kScan}));

  // Joined, they must still fit one segment.
  Bytes big = Concat({B({"Photoshop 3.0\0", 14}), Bytes(40000, 'x')});
  auto refused = SetGPS(Jpeg({Segment(0xED, big), Segment(0xED, big)}), kSomewhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("Photoshop resources too large"));
}

TEST(Jpeg, EndsAtEoiOrAtTheEnd) {
  struct Case {
    Bytes in;
    Bytes after_exif;
  };
  // In the second case the fill byte before EOI disappears, because the tail starts at the 0xFF
  // next to the marker code. The last input is SOI alone and yields nothing behind the Exif
  // segment.
  const Case cases[] = {
      // EOI before any scan ends the metadata; what follows is kept as it is.
      {Concat({test::kSOI, test::kApp0, {0xFF, 0xD9}, test::kScan}),
       Concat({test::kApp0, {0xFF, 0xD9}, test::kScan})},
      {Concat({test::kSOI, test::kApp0, {0xFF, 0xFF, 0xD9}, B("junk")}),
       Concat({test::kApp0, {0xFF, 0xD9}, B("junk")})},
      {Concat({test::kSOI, test::kApp0, {0xFF, 0xD9}}), Concat({test::kApp0, {0xFF, 0xD9}})},
      // An input that stops at a segment boundary stops there.
      {Concat({test::kSOI, test::kApp0}), test::kApp0},
      {test::kSOI, {}},
  };
  for (const Case& c : cases) {
    auto out = SetGPS(c.in, kSomewhere);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(AfterExif(*out), c.after_exif);
    EXPECT_TRUE(HasGPS(*out));
  }
}

TEST(Jpeg, MalformedSegments) {
  struct Case {
    Bytes in;
    std::string_view error;
  };
  // Offset 20 is where APP0 ends: 2 bytes of SOI and 18 of the segment. Lengths 0 and 1 are
  // refused because the field counts its own two bytes. The cut short cases end inside the length,
  // inside the payload, after a lone 0xFF, and within fill bytes.
  const Case cases[] = {
      {Concat({test::kSOI, {0xFF, 0xE0, 0x00, 0x00}, test::kScan}), "declares length 0"},
      {Concat({test::kSOI, {0xFF, 0xE0, 0x00, 0x01}, test::kScan}), "declares length 1"},
      {Concat({test::kSOI, test::kApp0, {0xFF, 0xE0, 0x00}}), "offset 20 is cut short"},
      {Concat({test::kSOI, test::kApp0, {0xFF, 0xE0, 0x00, 0x10, 1, 2}}), "cut short"},
      {Concat({test::kSOI, test::kApp0, {0xFF}}), "cut short"},
      {Concat({test::kSOI, test::kApp0, {0xFF, 0xFF, 0xFF}}), "cut short"},
      {Concat({test::kSOI, test::kApp0, {0x00}, test::kScan}), "no marker at offset 20"},
      {Concat({test::kSOI, {0xFF, 0x00}, test::kScan}), "invalid marker 0xFF00"},
  };
  for (const Case& c : cases) {
    auto out = SetGPS(c.in, kSomewhere);
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().message(), HasSubstr("malformed JPEG"));
    EXPECT_THAT(out.error().message(), HasSubstr(c.error));
    // HasGPS has no way to report an error here, so malformed input must simply read as having no
    // position.
    EXPECT_FALSE(HasGPS(c.in));
  }
}

// An empty JpegFile leaves the Exif segment as the only content, so the block's size alone decides
// the outcome.
TEST(Jpeg, ExifSegmentLimit) {
  JpegFile file;
  // 6 header bytes and the block make the payload, which may be 65533 bytes.
  Bytes tiff(65527, 0);
  auto out = WriteJpeg(file, tiff);
  ASSERT_TRUE(out.has_value());
  // The length field reads 0xFFFF: 2 + 6 + 65527 = 65535. One more byte would no longer fit its 16
  // bits, so the next call must fail.
  EXPECT_EQ((*out)[4], 0xFF);
  EXPECT_EQ((*out)[5], 0xFF);
  tiff.push_back(0);
  out = WriteJpeg(file, tiff);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), HasSubstr("Exif block too large"));
}

}  // namespace
}  // namespace lodemark::exifgps
