// The DNG codec on raw photos laid out as the phone camera apps write them (make_dng.py, at
// test time), checked by independent readers: exiftool and exiv2 read the position and every
// other tag, exiftool validates the structure, dcraw decodes the raw data.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "dng/dng.h"
#include "dng/test_dng.h"
#include "testutil.h"
#include "tiff/test_tiff.h"

namespace lodemark::dng {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const tiff::Position kSydney{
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Bytes ReadBytes(const std::string& path) {
  std::string s = testing::ReadFileOrDie(path);
  return Bytes(s.begin(), s.end());
}

class DngFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"exiftool", "exiv2", "dcraw", "/usr/bin/python3"}) {
      if (!testing::HaveProgram(tool)) {
        missing_ = tool;
        return;
      }
    }
    dir_ = std::make_unique<testing::TempDir>();
    const std::string make = "/usr/bin/python3 " + testing::SourceDir() + "/src/dng/make_dng.py";
    const std::string steps[] = {
        make + " ii.dng II",
        make + " mm.dng MM --rewritten",
        make + " gps-version.dng MM --gps-version",
        make + " last-ii.dng II --data-last",
        make + " cut.dng II --data-last --cut",
        make + " big.dng II --bigtiff",
        make + " small-last-ii.dng II --data-last --size 16x12",
        make + " small-mm.dng MM --rewritten --size 16x12",
        // Text where a next-IFD offset belongs: a pointer 1.9 GB past the end of the file.
        make + " text-ifd0.dng II --text-next ifd0",
        make + " text-subifd.dng II --rewritten --text-next raw",
        // A SubIFD's next-IFD offset into IFD0's float table: bytes that no reader takes for a
        // directory, which would claim far past the end.
        make + " table-subifd.dng II --next-in-table raw",
        make + " table-subifd-mm.dng MM --rewritten --next-in-table raw",
        "exiftool -q -GPSLatitude=1.5 -GPSLatitudeRef=S -GPSLongitude=2.5 -GPSLongitudeRef=W "
        "-GPSImgDirection=123 -o tagged.dng ii.dng",
    };
    missing_ = testing::RunSteps(dir_->path(), steps);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "cannot build the fixtures without " << missing_;
  }

  static std::string Path(const std::string& name) { return *dir_ / name; }

  // Plans the fixture's new file through a file descriptor, as a tagging pass reads it, writes
  // it as "<name>.tagged.dng" and returns that path.
  static std::string Tag(const std::string& name, const tiff::Position& pos = kSydney) {
    const std::string path = Path(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const Bytes old = ReadBytes(path);
    splice::FdSource file(fd, old.size(), path);
    auto plan = SetGPS(file, pos);
    ::close(fd);
    EXPECT_TRUE(plan.has_value()) << name << ": " << plan.error().message();
    if (!plan) return "";
    auto out = splice::Apply(*plan, old);
    EXPECT_TRUE(out.has_value());
    const std::string tagged = Path(name + ".tagged.dng");
    testing::WriteFileOrDie(tagged, {reinterpret_cast<const char*>(out->data()), out->size()});
    return tagged;
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::string missing_;
};

const char* const kFixtures[] = {
    "ii.dng",     "mm.dng",        "gps-version.dng", "last-ii.dng",      "cut.dng",
    "tagged.dng", "text-ifd0.dng", "text-subifd.dng", "table-subifd.dng", "table-subifd-mm.dng"};

// The fixtures with a pointer that leads to no directory: past the end, or into IFD0's floats.
const char* const kNowhere[] = {"text-ifd0.dng", "text-subifd.dng", "table-subifd.dng",
                                "table-subifd-mm.dng"};

TEST_F(DngFixtures, ExiftoolAndExiv2ReadThePosition) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    std::string tagged = Tag(name);
    auto values =
        Lines(Shell("exiftool -n -s3 -Composite:GPSLatitude -Composite:GPSLongitude "
                    "-Composite:GPSAltitude -GPS:GPSMapDatum -GPS:GPSDateStamp -GPS:GPSTimeStamp " +
                    tagged));
    ASSERT_EQ(values.size(), 6u);
    EXPECT_NEAR(std::stod(values[0]), kSydney.lat, 1e-9);
    EXPECT_NEAR(std::stod(values[1]), kSydney.lon, 1e-9);
    EXPECT_NEAR(std::stod(values[2]), kSydney.alt, 1e-9);
    EXPECT_EQ(values[3], "WGS-84");
    EXPECT_EQ(values[4], "2024:03:05");
    EXPECT_EQ(values[5], "14:07:09.5");

    auto exiv2 =
        Lines(Shell("exiv2 -q -Pv -K Exif.GPSInfo.GPSLatitudeRef -K Exif.GPSInfo.GPSLatitude "
                    "-K Exif.GPSInfo.GPSLongitudeRef -K Exif.GPSInfo.GPSLongitude "
                    "-K Exif.GPSInfo.GPSAltitude " +
                    tagged));
    EXPECT_THAT(exiv2, ::testing::ElementsAre("S", "33/1 51/1 24422400/1000000", "E",
                                              "151/1 12/1 55069200/1000000", "582500/10000"));

    // And so does the codec, through the file as a whole.
    Bytes out = ReadBytes(tagged);
    splice::MemorySource file(out);
    auto pos = ReadGPS(file);
    ASSERT_TRUE(pos.has_value() && pos->has_value());
    EXPECT_NEAR((*pos)->lat, kSydney.lat, 2e-10);
  }
}

// exiftool's findings about the structure, one line each.
std::set<std::string> Warnings(const std::string& path) {
  std::set<std::string> warnings;
  for (const std::string& line : Lines(Shell("exiftool -validate -warning -a -s " + path))) {
    auto colon = line.find(": ");
    if (line.starts_with("Warning") && colon != std::string::npos) {
      warnings.insert(line.substr(colon + 2));
    }
  }
  return warnings;
}

TEST_F(DngFixtures, ExiftoolFindsNoNewFault) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    std::set<std::string> before = Warnings(Path(name));
    for (const std::string& w : Warnings(Tag(name))) {
      EXPECT_TRUE(before.count(w)) << "new warning: " << w;
    }
  }
  // The file cut short no longer ends before its raw data does: the zeros fill it.
  EXPECT_THAT(Warnings(Path("cut.dng")),
              ::testing::Contains("SubIFD:StripOffsets is past end of file"));
  EXPECT_THAT(Warnings(Path("cut.dng.tagged.dng")), ::testing::IsEmpty());
  // The pointers that lead nowhere are as exiftool found them in the file, and stay so.
  EXPECT_THAT(Warnings(Path("text-ifd0.dng")), ::testing::ElementsAre("Bad IFD1 directory"));
  for (const char* name : {"text-subifd.dng", "table-subifd.dng", "table-subifd-mm.dng"}) {
    EXPECT_THAT(Warnings(Path(name)), ::testing::ElementsAre("Ignored bad IFD linked from SubIFD"))
        << name;
  }
  for (const char* name : kNowhere) {
    EXPECT_EQ(Warnings(Path(name + std::string(".tagged.dng"))), Warnings(Path(name))) << name;
  }
}

// Every tag exiftool reads, by group and name, except those of the file system and its own.
std::map<std::string, std::string> AllTags(const std::string& path) {
  std::map<std::string, std::string> tags;
  for (const std::string& line : Lines(
           Shell("exiftool -a -G1 -s -n -x System:all -x ExifTool:all -x File:FileSize " + path))) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(0, colon));
    std::string group, name;
    fields >> group >> name;
    tags[group + " " + name] = line.substr(colon + 2);
  }
  return tags;
}

bool IsGps(const std::string& key) {
  return key.starts_with("[GPS]") || key.starts_with("[Composite] GPS");
}

TEST_F(DngFixtures, EveryOtherTagReadsTheSame) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    auto before = AllTags(Path(name));
    auto after = AllTags(Tag(name));
    ASSERT_GT(before.size(), 40u);
    for (const auto& [key, value] : before) {
      if (IsGps(key)) continue;
      auto it = after.find(key);
      if (it == after.end()) {
        ADD_FAILURE() << "lost " << key << ": " << value;
      } else {
        EXPECT_EQ(it->second, value) << key;
      }
    }
    for (const auto& [key, value] : after) {
      EXPECT_TRUE(before.count(key) || IsGps(key)) << "new " << key << ": " << value;
    }
  }
  // What the fixtures hold, so that the comparison above covers it.
  auto tags = AllTags(Path("mm.dng"));
  EXPECT_EQ(tags["[IFD0] DNGVersion"], "1 4 0 0");
  EXPECT_EQ(tags["[IFD0] UniqueCameraModel"], "PINE64 PinePhone");
  EXPECT_EQ(tags["[IFD0] SubfileType"], "1");
  EXPECT_EQ(tags["[SubIFD] PhotometricInterpretation"], "32803");
  EXPECT_EQ(tags["[SubIFD] BitsPerSample"], "16");
  EXPECT_EQ(tags["[SubIFD] CFAPattern2"], "0 1 1 2");
  EXPECT_EQ(tags["[ExifIFD] ISO"], "200");
  EXPECT_EQ(tags["[ExifIFD] DateTimeOriginal"], "2024:03:05 14:07:09");
}

// dcraw's undemosaiced, unscaled 16-bit output: the raw data as read.
std::string RawData(const std::string& path) { return Shell("dcraw -D -4 -c " + path); }

TEST_F(DngFixtures, RawDataDecodesTheSame) {
  for (const char* name : kFixtures) {
    if (std::string(name) == "cut.dng" || std::string(name) == "text-ifd0.dng") continue;
    SCOPED_TRACE(name);
    std::string before = RawData(Path(name));
    ASSERT_GT(before.size(), 64u * 48 * 2);
    EXPECT_TRUE(RawData(Tag(name)) == before);
  }
  // The file cut short: dcraw refuses it; tagged, the raw data it has decodes as in the whole
  // file and the rest reads as zeros.
  EXPECT_NE(testing::RunShell("dcraw -D -4 -c " + Path("cut.dng") + " >/dev/null"), 0);
  std::string whole = RawData(Path("last-ii.dng"));
  std::string cut = RawData(Tag("cut.dng"));
  ASSERT_EQ(cut.size(), whole.size());
  const std::size_t header = whole.size() - 64 * 48 * 2;
  auto strips = Lines(Shell("exiftool -s3 -SubIFD:StripOffsets " + Path("cut.dng")));
  ASSERT_EQ(strips.size(), 1u);
  const std::size_t raw_at = std::stoul(strips[0]);
  const std::size_t kept = ReadBytes(Path("cut.dng")).size() - raw_at;
  ASSERT_GT(kept, 1000u);
  EXPECT_TRUE(cut.compare(0, header + kept, whole, 0, header + kept) == 0);
  EXPECT_EQ(cut.substr(header + kept), std::string(whole.size() - header - kept, '\0'));

  // dcraw follows IFD0's next-IFD offset past the end and gives up, before and after alike.
  for (const std::string& path : {Path("text-ifd0.dng"), Tag("text-ifd0.dng")}) {
    std::string out;
    EXPECT_NE(testing::RunShell("{ dcraw -D -4 -c " + path + " >/dev/null; }", &out), 0);
    EXPECT_EQ(out, path + ": Unexpected end of file\n");
  }
}

TEST_F(DngFixtures, OldFileStaysAtItsOffsets) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Bytes old = ReadBytes(Path(name));
    Bytes now = ReadBytes(Tag(name));
    EXPECT_THAT(tiff::test::ChangedInPlace(old, now), ::testing::IsEmpty());
    EXPECT_EQ(test::BrokenInvariant(old, kSydney), "");
  }
  // The file cut short grows back to the length its raw data claims, zeros in the gap, before
  // anything new.
  Bytes whole = ReadBytes(Path("last-ii.dng"));
  Bytes cut = ReadBytes(Path("cut.dng"));
  Bytes now = ReadBytes(Path("cut.dng.tagged.dng"));
  const auto order = ByteOrder::kLittle;
  EXPECT_EQ(Get32(order, &now[4]), whole.size() + whole.size() % 2);
  EXPECT_EQ(Bytes(now.begin() + static_cast<std::ptrdiff_t>(cut.size()),
                  now.begin() + static_cast<std::ptrdiff_t>(whole.size())),
            Bytes(whole.size() - cut.size(), 0));

  // A pointer 1.9 GB past the end, or into IFD0's floats, claims nothing: the new data (the copy
  // of IFD0 first) follows the file's end.
  for (const char* name : kNowhere) {
    SCOPED_TRACE(name);
    Bytes text = ReadBytes(Path(name));
    Bytes grown = ReadBytes(Path(name + std::string(".tagged.dng")));
    const auto in = text[0] == 'I' ? ByteOrder::kLittle : ByteOrder::kBig;
    EXPECT_EQ(Get32(in, &grown[4]), text.size() + text.size() % 2);
    EXPECT_LT(grown.size(), text.size() + 1024);
  }
}

TEST_F(DngFixtures, PositionsAlreadyThereAndRefusals) {
  auto read = [](const std::string& name) {
    Bytes bytes = ReadBytes(Path(name));
    splice::MemorySource file(bytes);
    return ReadGPS(file);
  };
  auto tagged = read("tagged.dng");
  ASSERT_TRUE(tagged.has_value() && tagged->has_value());
  EXPECT_DOUBLE_EQ((*tagged)->lat, -1.5);
  EXPECT_DOUBLE_EQ((*tagged)->lon, -2.5);
  for (const char* name : {"ii.dng", "mm.dng", "gps-version.dng", "cut.dng"}) {
    auto none = read(name);
    ASSERT_TRUE(none.has_value()) << name;
    EXPECT_FALSE(none->has_value()) << name;
  }
  auto big = read("big.dng");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "BigTIFF is not supported");

  // A GPS directory that is there already keeps its other entries, and its pointer is
  // repointed in place: the header still names the same IFD0.
  tiff::Position no_alt = kSydney;
  no_alt.has_alt = false;
  EXPECT_THAT(Lines(Shell("exiftool -n -s3 -GPSVersionID " + Tag("gps-version.dng", no_alt))),
              ::testing::ElementsAre("2 2 0 0"));
  EXPECT_THAT(
      Lines(Shell("exiftool -n -s3 -GPSVersionID -GPSImgDirection " + Tag("tagged.dng", no_alt))),
      ::testing::ElementsAre("2 3 0 0", "123"));
  for (const char* name : {"gps-version.dng", "tagged.dng"}) {
    Bytes old = ReadBytes(Path(name));
    Bytes now = ReadBytes(Path(std::string(name) + ".tagged.dng"));
    EXPECT_TRUE(std::equal(old.begin(), old.begin() + 8, now.begin())) << name;
  }
}

TEST_F(DngFixtures, EveryTruncationIsRefusedOrTaggedSafely) {
  for (const char* name : {"small-last-ii.dng", "small-mm.dng"}) {
    Bytes whole = ReadBytes(Path(name));
    std::size_t tagged = 0;
    for (std::size_t n = 0; n <= whole.size(); ++n) {
      std::span<const std::uint8_t> prefix(whole.data(), n);
      ASSERT_EQ(test::BrokenInvariant(prefix, kSydney), "") << name << " cut at " << n;
      splice::MemorySource file(prefix);
      tagged += SetGPS(file, kSydney).has_value();
    }
    // Directories first: every cut past IFD0 is tagged. IFD0 last (rewritten): only the whole.
    if (std::string(name) == "small-last-ii.dng") {
      EXPECT_GT(tagged, whole.size() - 400);
    } else {
      EXPECT_LT(tagged, 400u);
      EXPECT_GE(tagged, 1u);
    }
  }
}

}  // namespace
}  // namespace lodemark::dng
