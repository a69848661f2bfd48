// SetGPS on real files, checked by independent readers: fixtures are encoded with cjpeg and
// tagged with exiftool at test time; exiftool and exiv2 read the result, djpeg decodes it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "exifgps/exifgps.h"
#include "exifgps/jpeg.h"
#include "exifgps/test_jpeg.h"
#include "testutil.h"

namespace lodemark::exifgps {
namespace {

using namespace tiff;

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const Position kSydney{
    .lat = -33.856784,
    .lon = 151.215297,
    .alt = 58.25,
    .has_alt = true,
    .time = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 14h + 7min + 9500ms};

std::string Shell(const std::string& command) {
  std::string out;
  int status = testing::RunShell(command, &out);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::string Ppm(int width, int height) {
  std::string out = fmt::format("P6\n{} {}\n255\n", width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      out += static_cast<char>(x * 255 / width);
      out += static_cast<char>(y * 255 / height);
      out += static_cast<char>((x * y) % 256);
    }
  }
  return out;
}

// A maker note in Nikon's self-contained form (its offsets count from its own TIFF header), so
// that exiftool can read it wherever it lies.
std::string NikonMakerNote() {
  std::string be = std::string("MM\0\x2a\0\0\0\x08", 8) + std::string("\0\x03", 2) +  // 3 entries
                   std::string(
                       "\0\x01\0\x07\0\0\0\x04"
                       "0210",
                       12) +                                              // version
                   std::string("\0\x02\0\x03\0\0\0\x02\0\0\0\xc8", 12) +  // ISO 0, 200
                   std::string("\0\x04\0\x02\0\0\0\x08\0\0\0\x2e", 12) +  // quality at 46
                   std::string("\0\0\0\0", 4) +
                   std::string("FINE   \0", 8);
  return std::string("Nikon\0\x02\x10\0\0", 10) + be;
}

// A display profile with one tag, its white point: enough for readers to parse.
std::string IccProfile() {
  std::string p(164, '\0');
  p[3] = static_cast<char>(164);  // size, big-endian
  p.replace(4, 4, "none");
  p[8] = 2;
  p[9] = 0x10;
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "RGB ");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  p[131] = 1;  // tag count
  p.replace(132, 4, "wtpt");
  p[139] = static_cast<char>(144);  // offset
  p[143] = 20;                      // size
  p.replace(144, 4, "XYZ ");
  p[154] = 1;  // X = 1.0 in s15.16
  p[158] = 1;
  p[162] = 1;
  return p;
}

// The step that writes a camera-style fixture from plain.jpg (see camera_exif.py).
std::string CameraExif(const std::string& name, const std::string& args) {
  return fmt::format("/usr/bin/python3 {}/src/exifgps/camera_exif.py plain.jpg {} {}",
                     testing::SourceDir(), name, args);
}

class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"cjpeg", "djpeg", "exiftool", "exiv2", "/usr/bin/python3"}) {
      if (!testing::HaveProgram(tool)) {
        missing_ = tool;
        return;
      }
    }
    dir_ = std::make_unique<testing::TempDir>();
    const std::string& d = dir_->path();
    testing::WriteFileOrDie(*dir_ / "image.ppm", Ppm(96, 64));
    testing::WriteFileOrDie(*dir_ / "small.ppm", Ppm(16, 12));
    testing::WriteFileOrDie(*dir_ / "makernote.bin", NikonMakerNote());
    testing::WriteFileOrDie(*dir_ / "profile.icc", IccProfile());
    const std::string camera =
        "-Make=Acme -Model=X1 -Orientation#=6 -ExposureTime=1/125 -FNumber=2.8 -ISO=200 "
        "'-DateTimeOriginal=2024:03:05 14:07:09' -UserComment=hello -InteropIndex=R98";
    const std::string steps[] = {
        "cjpeg -quality 85 image.ppm > plain.jpg",
        "cjpeg -quality 85 -progressive image.ppm > progressive.jpg",
        "cjpeg small.ppm > thumb.jpg",
        "exiftool -q -ExifByteOrder=II " + camera + " -o little.jpg plain.jpg",
        "exiftool -q -ExifByteOrder=MM " + camera + " -o big.jpg plain.jpg",
        "exiftool -q '-Make=NIKON CORPORATION' -Model=D90 '-MakerNotes<=makernote.bin' "
        "-o makernote.jpg plain.jpg",
        "exiftool -q -Make=Acme '-ThumbnailImage<=thumb.jpg' -o thumbnail.jpg plain.jpg",
        "exiftool -q -XMP-dc:Title=Harbour -XMP-dc:Subject=boats -XMP-exif:GPSLatitude=10.5 "
        "-XMP-exif:GPSLongitude=20.25 -o xmp.jpg plain.jpg",
        "exiftool -q -IPTC:Keywords=harbour -IPTC:City=Brest -o iptc.jpg plain.jpg",
        "exiftool -q '-ICC_Profile<=profile.icc' -o icc.jpg plain.jpg",
        "exiftool -q -ExifByteOrder=MM -GPSVersionID=2.2.0.0 -GPSLatitude=1.5 "
        "-GPSLatitudeRef=S -GPSLongitude=2.5 -GPSLongitudeRef=W -GPSImgDirection=123 "
        "-GPSAltitude=99 -o gps.jpg plain.jpg",
        "exiftool -q -ExifByteOrder=II " + camera +
            " '-ThumbnailImage<=thumb.jpg' -XMP-dc:Title=Harbour -IPTC:Keywords=harbour "
            "'-ICC_Profile<=profile.icc' -o everything.jpg progressive.jpg",
        // Blocks laid out as cameras lay them out, with what lies at fixed offsets in them;
        // two end before IFD1's next-IFD offset.
        CameraExif("camera-ii.jpg", "II"),
        CameraExif("camera-mm.jpg", "MM"),
        CameraExif("camera-cut-ii.jpg", "II --cut"),
        CameraExif("camera-gps-ii.jpg", "II --gps"),
        CameraExif("camera-gps-mm.jpg", "MM --gps --cut"),
        // IFD0 with fewer entries than IFD1 and no GPS pointer: its copy must not end the
        // block, or exiftool finds IFD1 short.
        CameraExif("compact-ii.jpg", "II --compact"),
    };
    missing_ = testing::RunSteps(d, steps);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "cannot build the fixtures without " << missing_;
  }

  static std::string Path(const std::string& name) { return *dir_ / name; }

  // Tags the fixture into "<name>.tagged.jpg" and returns that path.
  static std::string Tag(const std::string& name, const Position& pos = kSydney) {
    std::string in = testing::ReadFileOrDie(Path(name));
    auto out = SetGPS({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}, pos);
    EXPECT_TRUE(out.has_value()) << name << ": " << out.error().message();
    std::string path = Path(name + ".tagged.jpg");
    testing::WriteFileOrDie(path, {reinterpret_cast<const char*>(out->data()), out->size()});
    return path;
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::string missing_;
};

const char* const kFixtures[] = {"plain.jpg",         "progressive.jpg",   "little.jpg",
                                 "big.jpg",           "makernote.jpg",     "thumbnail.jpg",
                                 "xmp.jpg",           "iptc.jpg",          "icc.jpg",
                                 "gps.jpg",           "everything.jpg",    "camera-ii.jpg",
                                 "camera-mm.jpg",     "camera-cut-ii.jpg", "camera-gps-ii.jpg",
                                 "camera-gps-mm.jpg", "compact-ii.jpg"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double Sexagesimal(const std::string& rationals) {
  std::istringstream in(rationals);
  double value = 0, scale = 1;
  for (std::string r; in >> r; scale *= 60) {
    auto slash = r.find('/');
    value += std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1)) / scale;
  }
  return value;
}

TEST_F(Fixtures, ExiftoolAndExiv2ReadThePosition) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    std::string tagged = Tag(name);
    auto values =
        Lines(Shell("exiftool -n -s3 -Composite:GPSLatitude -Composite:GPSLongitude "
                    "-Composite:GPSAltitude -GPS:GPSMapDatum -GPS:GPSDateStamp "
                    "-GPS:GPSTimeStamp " +
                    tagged));
    ASSERT_EQ(values.size(), 6u);
    EXPECT_NEAR(std::stod(values[0]), kSydney.lat, 1e-9);
    EXPECT_NEAR(std::stod(values[1]), kSydney.lon, 1e-9);
    EXPECT_NEAR(std::stod(values[2]), kSydney.alt, 1e-9);
    EXPECT_EQ(values[3], "WGS-84");
    EXPECT_EQ(values[4], "2024:03:05");
    EXPECT_EQ(values[5], "14:07:09.5");

    auto exiv2 =
        Lines(Shell("exiv2 -q -Pv -K Exif.GPSInfo.GPSLatitude -K Exif.GPSInfo.GPSLongitude "
                    "-K Exif.GPSInfo.GPSAltitude " +
                    tagged));
    auto refs =
        Lines(Shell("exiv2 -q -Pv -K Exif.GPSInfo.GPSLatitudeRef "
                    "-K Exif.GPSInfo.GPSLongitudeRef " +
                    tagged));
    ASSERT_EQ(exiv2.size(), 3u);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0], "S");
    EXPECT_EQ(refs[1], "E");
    EXPECT_NEAR(Sexagesimal(exiv2[0]), -kSydney.lat, 1e-9);
    EXPECT_NEAR(Sexagesimal(exiv2[1]), kSydney.lon, 1e-9);
    EXPECT_EQ(exiv2[2], "582500/10000");
  }
}

struct Validation {
  std::set<std::string> warnings;
  bool has_exif = false;
};

// exiftool's findings about the structure, one line each, and whether there is Exif at all.
Validation Validate(const std::string& path) {
  Validation v;
  for (const std::string& line :
       Lines(Shell("exiftool -validate -warning -ExifByteOrder -a -s " + path))) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    if (line.starts_with("Warning")) v.warnings.insert(line.substr(colon + 2));
    if (line.starts_with("ExifByteOrder")) v.has_exif = true;
  }
  return v;
}

TEST_F(Fixtures, ExiftoolFindsNoNewFault) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Validation before = Validate(Path(name));
    for (const std::string& w : Validate(Tag(name)).warnings) {
      // A new block holds the GPS pointer alone in IFD0; the validator would like to see the
      // resolution tags there too, which a file without Exif never had.
      if (!before.has_exif && w.starts_with("Missing required JPEG IFD0 tag")) continue;
      EXPECT_TRUE(before.warnings.count(w)) << "new warning: " << w;
    }
  }
}

// Every tag exiftool reads, by group and name, except those of the file system.
std::map<std::string, std::string> AllTags(const std::string& path) {
  std::map<std::string, std::string> tags;
  for (const std::string& line : Lines(Shell("exiftool -a -G1 -s -n -x System:all "
                                             "-x ExifTool:all -x File:FileSize " +
                                             path))) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // "[Group]   Name   : value" becomes "[Group] Name".
    std::istringstream fields(line.substr(0, colon));
    std::string group, name;
    fields >> group >> name;
    std::string key = group + " " + name;
    tags[key] = line.substr(colon + 2);
  }
  return tags;
}

TEST_F(Fixtures, EveryOtherTagReadsTheSame) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    auto before = AllTags(Path(name));
    auto after = AllTags(Tag(name));
    ASSERT_FALSE(before.empty());
    for (const auto& [key, value] : before) {
      if (key.starts_with("[GPS]") || key.starts_with("[Composite] GPS")) continue;
      // exiftool counts it from the start of the file, and the Exif segment goes ahead of a
      // JFIF one; in the block it stays (see OldBlockStaysAtItsOffsets).
      if (key.ends_with("ThumbnailOffset")) continue;
      auto it = after.find(key);
      if (it == after.end()) {
        ADD_FAILURE() << "lost " << key << ": " << value;
      } else {
        EXPECT_EQ(it->second, value) << key;
      }
    }
    for (const auto& [key, value] : after) {
      if (before.count(key) || key.starts_with("[GPS]") || key.starts_with("[Composite] GPS")) {
        continue;
      }
      // A file without Exif gains the block's byte order.
      EXPECT_EQ(key, "[File] ExifByteOrder") << value;
    }
    // The blocks that travel whole, byte for byte.
    const std::string blocks =
        "exiftool -q -q -b -ThumbnailImage -XMP -IPTC -ICC_Profile -MakerNotes ";
    EXPECT_TRUE(Shell(blocks + Path(name)) ==
                Shell(blocks + Path(std::string(name) + ".tagged.jpg")));
  }
}

// What the camera-style blocks hold reads before tagging, so that the test above compares the
// maker note's values, the SubIFD, the strip thumbnail and the entry of an unknown type.
TEST_F(Fixtures, CameraBlocksReadWhole) {
  for (const char* name : {"camera-ii.jpg", "camera-mm.jpg", "camera-cut-ii.jpg",
                           "camera-gps-ii.jpg", "camera-gps-mm.jpg"}) {
    SCOPED_TRACE(name);
    auto tags = AllTags(Path(name));
    EXPECT_EQ(tags["[Canon] SerialNumber"], "1234567890");
    EXPECT_EQ(tags["[Canon] CanonFirmwareVersion"], "Firmware Version 1.00");
    EXPECT_EQ(tags["[Canon] CanonImageType"], "IMG:PowerShot X1 JPEG");
    EXPECT_EQ(tags["[Canon] MacroMode"], "1");
    EXPECT_EQ(tags["[Canon] WhiteBalance"], "106");
    EXPECT_EQ(tags["[SubIFD] Software"], "SubIFD firmware 2.0");
    EXPECT_EQ(tags["[SubIFD] BitsPerSample"], "8 8 8");
    EXPECT_EQ(tags["[IFD1] StripByteCounts"], "144");
    EXPECT_THAT(Shell("exiftool -validate -warning -a " + Path(name)),
                ::testing::HasSubstr("Bad format (16) for IFD0 entry 9"));
  }
  auto tags = AllTags(Path("camera-gps-mm.jpg"));
  EXPECT_EQ(tags["[GPS] GPSVersionID"], "2 2 0 0");
  EXPECT_EQ(tags["[GPS] GPSAltitude"], "99");
  EXPECT_EQ(tags["[GPS] GPSImgDirection"], "123");
  EXPECT_EQ(tags.count("[GPS] GPSLatitude"), 0u);
}

// A TIFF block as exiftool finds it in a file.
Bytes ExifBlockOf(const std::string& path) {
  Shell(fmt::format("exiftool -q -q -b -EXIF {0} > {0}.exif", path));
  std::string block = testing::ReadFileOrDie(path + ".exif");
  return Bytes(block.begin(), block.end());
}

ByteOrder OrderOf(const Bytes& tiff) {
  return tiff.at(0) == 'I' ? ByteOrder::kLittle : ByteOrder::kBig;
}

TEST_F(Fixtures, OldBlockStaysAtItsOffsets) {
  std::size_t blocks = 0;
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Bytes old = ExifBlockOf(Path(name));
    if (old.empty()) continue;
    ++blocks;
    Bytes now = ExifBlockOf(Tag(name));
    ASSERT_GE(now.size(), old.size());
    // Only the GPS pointer's value, or without one the header's IFD0 offset, may differ.
    EXPECT_THAT(test::ChangedInPlace(old, now), ::testing::IsEmpty());
    // What is new lies after the old block, at even offsets: the GPS directory, and a copy of
    // IFD0 holding its pointer when the old IFD0 had none.
    ByteOrder order = OrderOf(now);
    if (!test::GpsPointerValueAt(old)) {
      std::uint32_t ifd0 = Get32(order, &now[4]);
      EXPECT_GE(ifd0, old.size());
      EXPECT_EQ(ifd0 % 2, 0u);
    }
    auto field = test::GpsPointerValueAt(now);
    ASSERT_TRUE(field.has_value());
    std::uint32_t gps = Get32(order, &now[*field]);
    EXPECT_GE(gps, old.size());
    EXPECT_EQ(gps % 2, 0u);
  }
  EXPECT_EQ(blocks, 12u);
}

TEST_F(Fixtures, PixelsDecodeTheSame) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    std::string tagged = Tag(name);
    Shell(fmt::format("djpeg -outfile {0}.ppm {0} && djpeg -outfile {1}.ppm {1}", Path(name),
                      tagged));
    std::string a = testing::ReadFileOrDie(Path(name) + ".ppm");
    std::string b = testing::ReadFileOrDie(tagged + ".ppm");
    EXPECT_GT(a.size(), 96u * 64 * 3);
    EXPECT_TRUE(a == b);
  }
}

TEST_F(Fixtures, EveryTruncationIsRefusedOrTaggedWholeScan) {
  std::string text = testing::ReadFileOrDie(Path("everything.jpg"));
  Bytes full(text.begin(), text.end());
  auto file = ParseJpeg(full);
  ASSERT_TRUE(file.has_value());
  auto scan_at = static_cast<std::size_t>(file->tail.data() - full.data());
  std::size_t tagged = 0;
  for (std::size_t n = 0; n <= full.size(); ++n) {
    std::span<const std::uint8_t> prefix(full.data(), n);
    EXPECT_FALSE(HasGPS(prefix));
    auto out = SetGPS(prefix, kSydney);
    if (!out) continue;
    ++tagged;
    ASSERT_TRUE(HasGPS(*out)) << n;
    // Whatever part of the scan the input has travels whole, at the end.
    if (n > scan_at) {
      ASSERT_TRUE(std::equal(full.begin() + scan_at, full.begin() + n, out->end() - (n - scan_at)))
          << n;
    }
  }
  // Cut inside the metadata is refused except at segment boundaries; cut in the scan is taken.
  EXPECT_GE(tagged, full.size() - scan_at - 1);
  EXPECT_LT(tagged, full.size() - scan_at + 20);
}

TEST_F(Fixtures, PositionsAlreadyThere) {
  auto read = [](const std::string& path) {
    std::string bytes = testing::ReadFileOrDie(path);
    return ReadGPS({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  // exiftool's own GPS block reads as it wrote it; a position only in XMP is not seen.
  auto gps = read(Path("gps.jpg"));
  ASSERT_TRUE(gps.has_value());
  EXPECT_DOUBLE_EQ(gps->lat, -1.5);
  EXPECT_DOUBLE_EQ(gps->lon, -2.5);
  EXPECT_DOUBLE_EQ(gps->alt, 99);
  EXPECT_FALSE(read(Path("xmp.jpg")).has_value());
  EXPECT_FALSE(read(Path("everything.jpg")).has_value());

  // Rewritten, its other GPS entries stay.
  Position no_alt = kSydney;
  no_alt.has_alt = false;
  auto values = Lines(Shell("exiftool -n -s3 -GPSVersionID -GPSImgDirection -GPSAltitude " +
                            Tag("gps.jpg", no_alt)));
  EXPECT_THAT(values, ::testing::ElementsAre("2 2 0 0", "123", "99"));
  EXPECT_THAT(Lines(Shell("exiftool -n -s3 -XMP:GPSLatitude " + Tag("xmp.jpg"))),
              ::testing::ElementsAre("10.5"));
}

}  // namespace
}  // namespace lodemark::exifgps
