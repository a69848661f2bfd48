// SetPosition on movies from real muxers (GStreamer's mp4mux and qtmux, ffmpeg, exiftool's
// writer) and on files crafted from them (make_videos.py), checked by independent readers:
// exiftool and ffprobe read the position, ffmpeg decodes every stream, exiftool's other tags stay.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "isobmff/isobmff.h"
#include "isobmff/test_movie.h"
#include "testutil.h"

namespace lodemark::isobmff {
namespace {

using namespace test;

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

class Videos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool :
         {"ffmpeg", "ffprobe", "gst-launch-1.0", "exiftool", "/usr/bin/python3"}) {
      if (!testing::HaveProgram(tool)) {
        missing_ = tool;
        return;
      }
    }
    dir_ = std::make_unique<testing::TempDir>();
    std::string out;
    if (testing::RunShell(fmt::format("/usr/bin/python3 {}/src/isobmff/make_videos.py {}",
                                      testing::SourceDir(), dir_->path()),
                          &out) != 0) {
      failed_ = out;
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "cannot make the videos without " << missing_;
    ASSERT_EQ(failed_, "") << "making the videos failed";
  }

  static std::string Path(const std::string& name) { return *dir_ / name; }

  static Bytes Read(const std::string& name) {
    std::string data = testing::ReadFileOrDie(Path(name));
    return Bytes(data.begin(), data.end());
  }

  // The check and SetPosition on the file itself, read through a descriptor as the tagger does.
  struct Outcome {
    Result<bool> has = false;
    Result<splice::Plan> plan = splice::Plan{};
  };
  static Outcome Run(const std::string& name, const Location& loc) {
    const std::string path = Path(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct stat st {};
    ::fstat(fd, &st);
    splice::FdSource src(fd, static_cast<std::uint64_t>(st.st_size), path);
    Outcome o{HasPosition(src), SetPosition(src, loc)};
    ::close(fd);
    return o;
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::string missing_;
  static inline std::string failed_;
};

enum class Layout {
  kLast,      // moov last: nothing after it moves
  kAbsorbed,  // a free box after moov took the growth
  kMoved,     // the media data after moov moved, and its chunk offsets
};

struct Writable {
  const char* name;
  Layout layout;
  // The file whose tags exiftool reads as this one's, when it cannot read this one's.
  const char* tags_of = nullptr;
};

const Writable kWritable[] = {
    {"gst-mp4.mp4", Layout::kLast},       // GStreamer mp4mux, as the camera writes
    {"gst-mp3.mp4", Layout::kLast},       // mp4mux with H.264 and MP3, as GNOME Snapshot 49
    {"gst-qt.mov", Layout::kLast},        // GStreamer qtmux
    {"gst-fast.mp4", Layout::kMoved},     // mp4mux faststart: moov first, mdat right after
    {"gst-qt-fast.mov", Layout::kMoved},  // qtmux faststart
    {"ff.mp4", Layout::kLast},
    {"ff.mov", Layout::kLast},
    {"ff-fast.mp4", Layout::kMoved},     // moov first, an 8-byte free box after it
    {"ff-room.mp4", Layout::kAbsorbed},  // -moov_size: room in a free box after moov
    {"free-small.mp4", Layout::kMoved},  // a free box after moov too small to take the growth
    {"co64.mp4", Layout::kMoved},        // moov first with co64 tables
    {"no-udta.mp4", Layout::kMoved},     // moov first without udta
    {"moov64.mp4", Layout::kMoved},      // moov with a 64-bit size
    {"mdat-zero.mp4", Layout::kMoved},   // mdat last of size 0 ("to the end")
    {"mdat64.mp4", Layout::kLast},       // mdat with a 64-bit size before moov
    // moov last of size 0, which exiftool does not read: its tags are those of the file it was
    // made from.
    {"moov-zero.mp4", Layout::kLast, "ff.mp4"},
};

const Location kNorthEast{.lat = 48.858370, .lon = 2.294481, .alt = 35.25, .has_alt = true};
const Location kSouthWest{.lat = -33.447487, .lon = -70.673676, .has_alt = false};

// exiftool's tags, one "[group] name: value" line each, but for those of the file system, the
// position's, and the offset of the media data when it moved.
std::vector<std::string> OtherTags(const std::string& path, bool moved) {
  std::vector<std::string> tags;
  for (const std::string& line : Lines(Shell("exiftool -q -s -G1 -a -n '" + path + "'"))) {
    const auto close = line.find(']');
    if (close == std::string::npos) continue;
    const std::string group = line.substr(1, close - 1);
    const std::string name = line.substr(close + 1, line.find(':') - close - 1);
    auto is = [&](const char* n) { return name.find(n) != std::string::npos; };
    if (group == "System" || group == "ExifTool") continue;
    if (group == "Composite" && (is("GPS") || is("Position"))) continue;
    if (group == "UserData" && (is("GPSCoordinates") || is("LocationInformation"))) continue;
    if (moved && is("MediaDataOffset")) continue;
    tags.push_back(line);
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST_F(Videos, WrittenFilesReadBackAndKeepEverythingElse) {
  int i = 0;
  for (const Writable& w : kWritable) {
    SCOPED_TRACE(w.name);
    const Location& loc = i++ % 2 ? kSouthWest : kNorthEast;
    const Bytes in = Read(w.name);
    Outcome o = Run(w.name, loc);
    ASSERT_TRUE(o.has) << o.has.error().message();
    EXPECT_FALSE(*o.has);
    ASSERT_TRUE(o.plan) << o.plan.error().message();
    Result<Bytes> out = splice::Apply(*o.plan, in);
    ASSERT_TRUE(out);
    const std::string tagged = Path(std::string("tagged-") + w.name);
    testing::WriteFileOrDie(tagged, {reinterpret_cast<const char*>(out->data()), out->size()});

    // Every byte outside moov, and every child of moov but udta and the moved chunk offsets.
    EXPECT_EQ(CheckWritten(in, *out, loc), "");
    switch (w.layout) {
      case Layout::kLast:
        EXPECT_EQ(o.plan->pieces.size(), 2u);
        EXPECT_GT(out->size(), in.size());
        break;
      case Layout::kAbsorbed:
        EXPECT_EQ(out->size(), in.size());
        break;
      case Layout::kMoved:
        EXPECT_GT(out->size(), in.size());
        EXPECT_EQ(o.plan->pieces.back().offset + o.plan->pieces.back().length, in.size());
        break;
    }
    splice::MemorySource written(*out);
    Result<bool> again = HasPosition(written);
    EXPECT_TRUE(again && *again);

    // Both boxes as readers see them: ©xyz as exiftool's GPSCoordinates and ffmpeg's
    // "location-eng", loci as exiftool's LocationInformation and ffmpeg's "location".
    auto values =
        Lines(Shell("exiftool -n -s3 -UserData:GPSCoordinates "
                    "-UserData:LocationInformation '" +
                    tagged + "'"));
    ASSERT_EQ(values.size(), 2u);
    std::istringstream coords(values[0]);
    double lat = 0, lon = 0, alt = 0;
    coords >> lat >> lon;
    EXPECT_NEAR(lat, loc.lat, 0.51e-5);
    EXPECT_NEAR(lon, loc.lon, 0.51e-5);
    if (loc.has_alt) {
      ASSERT_TRUE(coords >> alt) << values[0];
      EXPECT_NEAR(alt, loc.alt, 0.51e-3);
    } else {
      EXPECT_FALSE(coords >> alt) << values[0];
    }
    EXPECT_NE(values[1].find(fmt::format("Lat={:.5f} Lon={:.5f}", loc.lat, loc.lon)),
              std::string::npos)
        << values[1];
    const std::string format = Shell("ffprobe -v error -show_format '" + tagged + "'");
    EXPECT_NE(format.find("TAG:location-eng=" + Iso6709(loc) + "\n"), std::string::npos) << format;
    EXPECT_NE(format.find("TAG:location="), std::string::npos) << format;

    // Every stream decodes to the same frames, and every other tag is as it was.
    auto frames = [](const std::string& path) {
      return Shell("ffmpeg -v error -i '" + path + "' -map 0 -f framemd5 -");
    };
    EXPECT_EQ(frames(tagged), frames(Path(w.name)));
    EXPECT_EQ(OtherTags(tagged, w.layout == Layout::kMoved),
              OtherTags(Path(w.tags_of ? w.tags_of : w.name), w.layout == Layout::kMoved));
  }
}

TEST_F(Videos, TaggedFilesAreRecognisedAndLeftAlone) {
  // loci (ffmpeg, MP4), udta/©xyz (ffmpeg, QuickTime), the location key in udta/meta (ffmpeg)
  // and in moov/meta (exiftool, as Apple writes it), and udta/meta/ilst/©xyz (exiftool).
  for (const char* name :
       {"ff-loci.mp4", "ff-xyz.mov", "ff-keys.mp4", "ex-keys.mov", "ex-ilst.mp4"}) {
    SCOPED_TRACE(name);
    const Bytes before = Read(name);
    Outcome o = Run(name, kNorthEast);
    ASSERT_TRUE(o.has) << o.has.error().message();
    EXPECT_TRUE(*o.has);
    ASSERT_FALSE(o.plan);
    EXPECT_EQ(o.plan.error().message(), "already tagged");
    EXPECT_EQ(Read(name), before);
  }
}

TEST_F(Videos, FilesThatCanNeverBeTaggedAreRefusedWithTheirReason) {
  const Bytes ff = Read("ff.mp4");
  auto top = Walk(ff, 0, ff.size(), true);
  ASSERT_TRUE(top);
  const std::uint64_t moov = Find(top->boxes, "moov")->offset;
  const std::pair<const char*, std::string> cases[] = {
      {"ff-frag.mp4", "fragmented movie"},   // frag_keyframe+empty_moov
      {"gst-frag.mp4", "fragmented movie"},  // mp4mux fragment-duration
      {"cut.mp4", "no moov box (a recording cut off?)"},
      {"cut-moov.mp4", fmt::format("box size past the end of the file at {}", moov)},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const Bytes before = Read(name);
    Outcome o = Run(name, kNorthEast);
    ASSERT_FALSE(o.has);
    EXPECT_EQ(o.has.error().message(), reason);
    ASSERT_FALSE(o.plan);
    EXPECT_EQ(o.plan.error().message(), reason);
    EXPECT_EQ(Read(name), before);
  }
}

// Every muxer output, cut at many lengths: never a crash, and the promises kept.
TEST_F(Videos, CutMuxerOutputsKeepThePromises) {
  for (const char* name : {"gst-mp4.mp4", "gst-fast.mp4", "ff-room.mp4", "ex-keys.mov"}) {
    SCOPED_TRACE(name);
    const Bytes full = Read(name);
    for (std::size_t n = 0; n <= full.size(); n += n < 64 ? 1 : 61) {
      const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_EQ(BrokenInvariant(prefix, LocationFor(prefix)), "") << n << " bytes";
    }
  }
}

}  // namespace
}  // namespace lodemark::isobmff
