/*
 * Holds the XMP writer and reader to exact texts, to tables of cases and to each other. At builds
 * positions with a fixed time, which makes the written packet predictable. The Sidecar tests
 * compare its text, let exiftool and exiv2 read it where both are installed, and send a grid of
 * positions through ReadPosition. The ReadPosition tests wrap short fragments in a packet and
 * compare the degrees or the full error message. Many of their inputs also go through
 * BrokenInvariant, the check shared with the fuzzer.
 */
#include "xmp/xmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "xmp/test_xmp.h"

namespace lodemark::xmp {
namespace {

using std::chrono::system_clock;

// The default time is 2026-12-18T10:00:00Z. A time is set in each case, so Sidecar does not fall
// back on the current one and its output can be compared. Without alt, has_alt is false and the 0
// in alt means nothing. The time converts implicitly to the clock's own unit, so a caller can pass
// nanoseconds only where the clock ticks that finely.
tiff::Position At(double lat, double lon, std::optional<double> alt = std::nullopt,
                  system_clock::duration since_epoch = std::chrono::seconds(1797588000)) {
  tiff::Position pos;
  pos.lat = lat;
  pos.lon = lon;
  pos.has_alt = alt.has_value();
  pos.alt = alt.value_or(0);
  pos.time = system_clock::time_point(since_epoch);
  return pos;
}

TEST(Sidecar, IsOnePacketOfTheExifSchemasGpsProperties) {
  // The values come out by hand: 0.1699 degrees are 10.194 minutes and 0.9384 are 56.304. The
  // extra 500 milliseconds must appear as ".5", without trailing zeros.
  Result<std::string> text =
      Sidecar(At(60.1699, 24.9384, 12.5, std::chrono::milliseconds(1797588000500)));
  ASSERT_TRUE(text) << text.error().message();
  // The whole packet is compared, so a change to the spacing, the order or the quotes in Sidecar
  // has to be made here too.
  EXPECT_EQ(*text,
            "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
            " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
            "  <rdf:Description rdf:about=\"\"\n"
            "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\">\n"
            "   <exif:GPSVersionID>2.3.0.0</exif:GPSVersionID>\n"
            "   <exif:GPSLatitude>60,10.194000N</exif:GPSLatitude>\n"
            "   <exif:GPSLongitude>24,56.304000E</exif:GPSLongitude>\n"
            "   <exif:GPSAltitudeRef>0</exif:GPSAltitudeRef>\n"
            "   <exif:GPSAltitude>12500/1000</exif:GPSAltitude>\n"
            "   <exif:GPSMapDatum>WGS-84</exif:GPSMapDatum>\n"
            "   <exif:GPSTimeStamp>2026-12-18T10:00:00.5Z</exif:GPSTimeStamp>\n"
            "  </rdf:Description>\n"
            " </rdf:RDF>\n"
            "</x:xmpmeta>\n"
            "<?xpacket end=\"w\"?>\n");
}

TEST(Sidecar, SignsAltitudeAndTimeAsTheReadersWantThem) {
  struct Case {
    const char* name;
    tiff::Position pos;
    // Pieces of text that the sidecar must and must not contain. Those in has mostly run on to the
    // '<' of the end tag, which pins the end of the value: "10:00:00Z<" also shows that a whole
    // second gets no fraction.
    std::vector<std::string> has, lacks;
  };
  // In the carry case 10.99999999999 degrees are 659,999,999.9994 millionths of a minute, which
  // round to 660,000,000, exactly 11 degrees, and not to 10 degrees and 60 minutes. The longitude
  // beside it is 0.06 millionths west, rounds to zero and so takes the letter E. The altitude that
  // is not a number must leave out both altitude properties, as lacks matches the start of either
  // name.
  const Case cases[] = {
      {"south-west, below sea level",
       At(-33.447487, -70.673676, -12.25),
       {"<exif:GPSLatitude>33,26.849220S<", "<exif:GPSLongitude>70,40.420560W<",
        "<exif:GPSAltitudeRef>1<", "<exif:GPSAltitude>12250/1000<",
        "<exif:GPSTimeStamp>2026-12-18T10:00:00Z<"},
       {}},
      {"no altitude",
       At(0, 0),
       {"<exif:GPSLatitude>0,00.000000N<", "<exif:GPSLongitude>0,00.000000E<"},
       {"GPSAltitude"}},
      {"an altitude that is no number", At(1, 2, std::nan("")), {}, {"GPSAltitude"}},
      {"the poles and the date line", At(-90, 180), {">90,00.000000S<", ">180,00.000000E<"}, {}},
      {"a minute rounded up carries into the degree",
       At(10.99999999999, -0.000000001),
       {">11,00.000000N<", ">0,00.000000E<"},
       {}},
      {"a time to the nanosecond",
       At(1, 1, std::nullopt, std::chrono::nanoseconds(1797588000000000007)),
       {"<exif:GPSTimeStamp>2026-12-18T10:00:00.000000007Z<"},
       {}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure below, since the lines themselves are the same for all
    // cases.
    SCOPED_TRACE(c.name);
    Result<std::string> text = Sidecar(c.pos);
    // An assertion, not an expectation, because the lines below dereference text. A failure here
    // ends the test with the cases that remain unrun.
    ASSERT_TRUE(text) << text.error().message();
    for (const std::string& s : c.has) EXPECT_THAT(*text, ::testing::HasSubstr(s));
    for (const std::string& s : c.lacks)
      EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr(s)));
  }
  EXPECT_EQ(Sidecar(At(91, 0)).error().message(), "invalid GPS coordinates");
  // NaN compares false with everything, so a check of the form lon > 180 would let it through;
  // hence a case of its own beside the value out of range.
  EXPECT_EQ(Sidecar(At(0, std::nan(""))).error().message(), "invalid GPS coordinates");
}

// The two readers that the tests of the tools use read what lodemark writes as it means it:
// exiftool with signed decimal degrees, exiv2 the properties as they stand.
TEST(Sidecar, ExiftoolAndExiv2ReadItBack) {
  for (const char* tool : {"exiftool", "exiv2"}) {
    // Both programs are needed. The skip leaves the test at the first one that is absent, before
    // any file is written.
    if (!testing::HaveProgram(tool)) GTEST_SKIP() << "no " << tool << " here";
  }
  testing::TempDir dir;
  const std::string path = dir / "VID.webm.xmp";
  Result<std::string> text = Sidecar(At(-33.447487, -70.673676, -12.25));
  ASSERT_TRUE(text);
  testing::WriteFileOrDie(path, *text);
  std::string out;
  // -n asks for plain numbers and -s3 for bare values, one to a line. The reading below relies on
  // the order in which the tags are named here, so a tag added or moved needs the same change
  // there.
  ASSERT_EQ(testing::RunShell("exiftool -n -s3 -XMP-exif:GPSLatitude -XMP-exif:GPSLongitude "
                              "-XMP-exif:GPSAltitude -XMP-exif:GPSAltitudeRef "
                              "-XMP-exif:GPSDateTime -XMP-exif:GPSMapDatum "
                              "-XMP-exif:GPSVersionID " +
                                  path,
                              &out),
            0)
      << out;
  std::istringstream lines(out);
  double lat = 0, lon = 0, alt = 0;
  std::string ref, when, datum, version;
  lines >> lat >> lon >> alt >> ref;
  // The extraction of ref leaves its line break behind. Without this, getline would return an
  // empty line in place of the time, which holds a space and so cannot be read with >>.
  lines.ignore();
  std::getline(lines, when);
  lines >> datum >> version;
  // The tolerance is wider than the rounding of the sidecar, at most half a millionth of a minute
  // or about 8.3e-9 degrees, and leaves room for the digits that exiftool prints.
  EXPECT_NEAR(lat, -33.447487, 1e-6);
  EXPECT_NEAR(lon, -70.673676, 1e-6);
  // Positive, as the property holds the magnitude; the reference of 1 carries the sign.
  EXPECT_DOUBLE_EQ(alt, 12.25);
  EXPECT_EQ(ref, "1");
  EXPECT_EQ(when, "2026:12:18 10:00:00Z");
  EXPECT_EQ(datum, "WGS-84");
  EXPECT_EQ(version, "2.3.0.0");
  // With its reference, the altitude reads as below sea level.
  ASSERT_EQ(testing::RunShell("exiftool -n -s3 -Composite:GPSAltitude " + path, &out), 0);
  EXPECT_EQ(out, "-12.25\n");

  ASSERT_EQ(testing::RunShell("exiv2 -px " + path, &out), 0) << out;
  // exiv2 prints key, type, count and value in columns padded with spaces. The patterns match the
  // padding with " +" and the count with [0-9]+, so neither column widths nor counts are fixed
  // here.
  EXPECT_THAT(out,
              ::testing::ContainsRegex("Xmp.exif.GPSLatitude +XmpText +[0-9]+ +33,26.849220S"));
  EXPECT_THAT(out,
              ::testing::ContainsRegex("Xmp.exif.GPSLongitude +XmpText +[0-9]+ +70,40.420560W"));
  // Here the tool puts its own words in place of the number, which shows that it took the
  // reference as meant.
  EXPECT_THAT(out,
              ::testing::ContainsRegex("Xmp.exif.GPSAltitudeRef +XmpText +1 +Below sea level"));
  EXPECT_THAT(out, ::testing::ContainsRegex("Xmp.exif.GPSAltitude +XmpText +[0-9]+ +12250/1000"));
  EXPECT_THAT(
      out, ::testing::ContainsRegex("Xmp.exif.GPSTimeStamp +XmpText +[0-9]+ +2026:12:18 10:00:00"));
}

// The uneven steps make 25 latitudes and 33 longitudes, 825 positions, most of them with minutes
// that need rounding. The grid starts at the south pole and at 180 degrees west, so those two
// limits are among them.
TEST(Sidecar, EveryPositionReadsBack) {
  for (double lat = -90; lat <= 90; lat += 7.3217) {
    for (double lon = -180; lon <= 180; lon += 11.0733) {
      const tiff::Position pos = At(lat, lon);
      Result<std::string> text = Sidecar(pos);
      ASSERT_TRUE(text);
      Result<std::optional<tiff::Position>> back = ReadPosition(*text);
      // Checks two things: that the packet reads, and that it states a position. The lines below
      // dereference both layers.
      ASSERT_TRUE(back && *back) << *text;
      // The bound is half of the last digit written, with a little added for the arithmetic, so a
      // writer that cut digits off instead of rounding would fail.
      EXPECT_NEAR((*back)->lat, lat, test::kWrittenPrecision);
      EXPECT_NEAR((*back)->lon, lon, test::kWrittenPrecision);
    }
  }
}

// Sidecars as other programs write them: elements or attributes, any prefix for the namespace.
TEST(ReadPosition, ReadsWhatOtherWritersWrite) {
  // Kept apart from packet because the last case builds its rdf:RDF without the wrapper.
  const std::string rdf = "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'";
  // Puts the description where the reader looks for it, directly inside rdf:RDF, with a processing
  // instruction before and after the root and an attribute on the root that the reader has to pass
  // over.
  auto packet = [&](const std::string& description) {
    return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 12.57'>\n<rdf:RDF " +
           rdf + ">\n" + description + "\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end='w'?>";
  };
  struct Case {
    const char* name;
    std::string xml;
    // The degrees expected, worked out from the text: "2,15,36E" is 2 + 15/60 + 36/3600 = 2.26.
    double lat, lon;
  };
  // In the case with references, &#x34; is '4', &#78; is 'N' and &#x45; is 'E', so the values are
  // "45,30.0N" and "45,15.0E". The second is pieced together from a comment, a CDATA section, text
  // and a reference. In the default namespace case each property declares its namespace on its own
  // tag, which works because the tag is read whole before its name is looked up. Where the first
  // counts, the attribute 1,0N must win over the child's 3,0N.
  const Case cases[] = {
      {"exiftool's elements",
       packet(" <rdf:Description rdf:about=''\n  xmlns:exif='http://ns.adobe.com/exif/1.0/'>\n"
              "  <exif:GPSAltitude>25/2</exif:GPSAltitude>\n"
              "  <exif:GPSLatitude>33,26.84922S</exif:GPSLatitude>\n"
              "  <exif:GPSLongitude>70,40.42056W</exif:GPSLongitude>\n </rdf:Description>"),
       -33.447487, -70.673676},
      {"attributes under another prefix",
       packet("<rdf:Description rdf:about=\"\" xmlns:e=\"http://ns.adobe.com/exif/1.0/\"\n"
              "  e:GPSLatitude=\"48,51.502200N\" e:GPSLongitude=\"2,17.668860E\"/>"),
       48.85837, 2.294481},
      {"the default namespace",
       packet("<rdf:Description><GPSLatitude xmlns='http://ns.adobe.com/exif/1.0/'>1,30N"
              "</GPSLatitude><e:GPSLongitude xmlns:e='http://ns.adobe.com/exif/1.0/'>2,15,36E"
              "</e:GPSLongitude></rdf:Description>"),
       1.5, 2.26},
      {"degrees, minutes and seconds with a fraction; letters in lower case",
       packet("<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' "
              "exif:GPSLatitude='10,30,36.5s' exif:GPSLongitude=' 20,0,0w '/>"),
       -(10.5 + 36.5 / 3600), -20},
      {"signed decimal degrees",
       packet("<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' "
              "exif:GPSLatitude='-12.5' exif:GPSLongitude='+100.25'/>"),
       -12.5, 100.25},
      {"references, CDATA and comments in the values",
       packet("<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' "
              "exif:GPSLatitude='&#x34;5,30.0&#78;'><exif:GPSLongitude><!-- east -->"
              "<![CDATA[45,]]>15.0&#x45;</exif:GPSLongitude></rdf:Description>"),
       45.5, 45.25},
      {"latitude and longitude in two descriptions",
       packet("<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' "
              "exif:GPSLatitude='1,0N'/><rdf:Description xmlns:x2='http://ns.adobe.com/exif/1.0/'>"
              "<x2:GPSLongitude>2,0E</x2:GPSLongitude></rdf:Description>"),
       1, 2},
      {"the first of each counts",
       packet("<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:GPSLatitude='1,0N' "
              "exif:GPSLongitude='2,0E'><exif:GPSLatitude>3,0N</exif:GPSLatitude>"
              "</rdf:Description>"),
       1, 2},
      {"rdf:RDF alone, without a packet wrapper",
       "<?xml version='1.0' encoding='UTF-8'?><rdf:RDF " + rdf +
           "><rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' "
           "exif:GPSLatitude='0,30N' exif:GPSLongitude='0,30W'/></rdf:RDF>",
       0.5, -0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<tiff::Position>> pos = ReadPosition(c.xml);
    ASSERT_TRUE(pos) << pos.error().message();
    // The reader can succeed and still find no position, so this is a separate check from the one
    // above.
    ASSERT_TRUE(*pos);
    // Tighter than kWrittenPrecision: these texts are parsed directly, without a pass through the
    // writer's rounding.
    EXPECT_NEAR((*pos)->lat, c.lat, 1e-9);
    EXPECT_NEAR((*pos)->lon, c.lon, 1e-9);
    // The same bytes then serve as input to the shared check, which reads them again and also
    // writes and reads back a position derived from the first four.
    EXPECT_EQ(
        test::BrokenInvariant({reinterpret_cast<const std::uint8_t*>(c.xml.data()), c.xml.size()}),
        "");
  }
}

TEST(ReadPosition, WhatStatesNoPositionOrDoesNotReadSaysSo) {
  // This opening is 101 bytes long. The case "unclosed" adds the 17 of <rdf:Description> and
  // expects its error at byte 118, so a change here moves that offset.
  const std::string head =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
  const std::string tail = "</rdf:RDF></x:xmpmeta>";
  auto in_rdf = [&](const std::string& s) { return head + s + tail; };
  const std::string exif = "xmlns:exif='http://ns.adobe.com/exif/1.0/'";
  struct Case {
    const char* name;
    std::string xml;
    std::string error;  // empty: no position stated
  };
  // The offsets show when an error is noticed. An unknown entity is reported at its '&', byte 3,
  // and crossed tags at the "</", byte 6; an undeclared prefix is reported behind the tag, since
  // names are looked up once the tag is read, and a repeated attribute behind its second value.
  // The other namespace lacks only the final slash. The coordinates in a structure lie one level
  // too deep, and those with rdf:resource have no simple value, so both count as not stated, not
  // as errors.
  const Case cases[] = {
      {"a digiKam sidecar without one",
       in_rdf("<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:subject><rdf:Bag>"
              "<rdf:li>harbour</rdf:li></rdf:Bag></dc:subject></rdf:Description>"),
       ""},
      {"another namespace",
       in_rdf("<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0' "
              "exif:GPSLatitude='1,0N' exif:GPSLongitude='2,0E'/>"),
       ""},
      {"inside a structure, not of the description",
       in_rdf("<rdf:Description " + exif +
              "><exif:Place rdf:parseType='Resource'><exif:GPSLatitude>1,0N</exif:GPSLatitude>"
              "<exif:GPSLongitude>2,0E</exif:GPSLongitude></exif:Place></rdf:Description>"),
       ""},
      {"a resource, no value",
       in_rdf("<rdf:Description " + exif +
              "><exif:GPSLatitude rdf:resource='urn:x'/>"
              "<exif:GPSLongitude rdf:resource='urn:y'/></rdf:Description>"),
       ""},
      {"outside rdf:RDF",
       "<x:xmpmeta xmlns:x='adobe:ns:meta/' " + exif +
           " exif:GPSLatitude='1,0N' exif:GPSLongitude='2,0E'/>",
       ""},
      {"latitude alone", in_rdf("<rdf:Description " + exif + " exif:GPSLatitude='1,0N'/>"),
       "exif:GPSLongitude is missing"},
      {"longitude alone", in_rdf("<rdf:Description " + exif + " exif:GPSLongitude='1,0E'/>"),
       "exif:GPSLatitude is missing"},
      {"a latitude that is no coordinate",
       in_rdf("<rdf:Description " + exif + " exif:GPSLatitude='north' exif:GPSLongitude='1,0E'/>"),
       "exif:GPSLatitude \"north\" is not a coordinate"},
      {"a latitude with the longitude's letter",
       in_rdf("<rdf:Description " + exif + " exif:GPSLatitude='1,0E' exif:GPSLongitude='1,0E'/>"),
       "exif:GPSLatitude \"1,0E\" is not a coordinate"},
      {"past the pole",
       in_rdf("<rdf:Description " + exif +
              " exif:GPSLatitude='90,0.1N' exif:GPSLongitude='1,0E'/>"),
       "exif:GPSLatitude \"90,0.1N\" is not a coordinate"},
      {"sixty minutes",
       in_rdf("<rdf:Description " + exif + " exif:GPSLatitude='1,0N' exif:GPSLongitude='1,60E'/>"),
       "exif:GPSLongitude \"1,60E\" is not a coordinate"},
      {"an empty element",
       in_rdf("<rdf:Description " + exif +
              " exif:GPSLatitude='1,0N'><exif:GPSLongitude/></rdf:Description>"),
       "exif:GPSLongitude \"\" is not a coordinate"},
      {"empty text", "", "XML at byte 0: no element"},
      {"text only", "hello", "XML at byte 0: text before the first element"},
      {"UTF-16", "\xFF\xFE<\0x\0", "XML at byte 0: not UTF-8"},
      {"another encoding", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
       "XML at byte 0: not UTF-8"},
      {"a DOCTYPE", "<!DOCTYPE x [<!ENTITY a 'b'>]><x/>", "XML at byte 0: a DOCTYPE is not read"},
      {"unclosed", head + "<rdf:Description>", "XML at byte 118: unclosed element rdf:Description"},
      {"crossed tags", "<a><b></a></b>", "XML at byte 6: end tag of another element"},
      {"a tag cut short", "<a b='1'", "XML at byte 8: unclosed tag"},
      {"an undeclared prefix", "<p:a/>", "XML at byte 6: undeclared prefix p"},
      {"an unknown entity", "<a>&nbsp;</a>", "XML at byte 3: unknown entity"},
      {"a character reference to nothing", "<a>&#0;</a>",
       "XML at byte 3: invalid character reference"},
      {"an attribute twice", "<a b='1' b='2'/>", "XML at byte 14: attribute given twice"},
      {"'<' in a value", "<a b='<'/>", "XML at byte 6: '<' in a value"},
      {"nested too deep",
       [] {
         std::string s;
         // None of the 300 is closed, but the depth must be noticed first. Each tag takes 3 bytes
         // and 256 levels are allowed, so the element refused starts at byte 256 * 3 = 768.
         for (int i = 0; i < 300; ++i) s += "<a>";
         return s;
       }(),
       "XML at byte 768: nested deeper than 256 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<tiff::Position>> pos = ReadPosition(c.xml);
    // No error expected means success without a position, which differs from a failure: a sidecar
    // may well hold other things.
    if (c.error.empty()) {
      ASSERT_TRUE(pos) << pos.error().message();
      EXPECT_FALSE(*pos);
    } else {
      ASSERT_FALSE(pos);
      // The full message is compared, offset included, so rewording an error in the reader means
      // changing the table.
      EXPECT_EQ(pos.error().message(), c.error);
    }
  }
}

// A sidecar cut anywhere reads as its position only once its root element is whole.
TEST(ReadPosition, EveryPrefixOfASidecarIsSafeAndOnlyTheWholeStatesThePosition) {
  Result<std::string> text = Sidecar(At(60.1699, 24.9384, 12.5));
  ASSERT_TRUE(text);
  // 12 is the length of the end tag searched for, so root_end is the first length at which the
  // root element is whole.
  const std::size_t root_end = text->find("</x:xmpmeta>") + 12;
  // Runs from the empty text to the full one, both included.
  for (std::size_t n = 0; n <= text->size(); ++n) {
    const std::string prefix = text->substr(0, n);
    Result<std::optional<tiff::Position>> pos = ReadPosition(prefix);
    // Shorter texts fail as unclosed or empty. From root_end on the position is there even while
    // the closing instruction is cut, because the reader stops after the root. A failure prints
    // the length.
    EXPECT_EQ(pos && *pos, n >= root_end) << n;
    // As n grows by one, PositionFor gives a position with and without an altitude in turn, so
    // both kinds of sidecar are written and read back here.
    EXPECT_EQ(test::BrokenInvariant({reinterpret_cast<const std::uint8_t*>(prefix.data()), n}), "");
  }
}

}  // namespace
}  // namespace lodemark::xmp
