#include "dng/dng.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dng/test_dng.h"
#include "testutil.h"
#include "tiff/gps.h"
#include "tiff/test_tiff.h"

namespace lodemark::dng {
namespace {

using tiff::Position;
using tiff::test::B;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

constexpr std::uint16_t kShort = 3, kLong = 4, kAscii = 2, kByte = 1, kRational = 5, kIfd = 13;

const Position kParis{.lat = 48.8584,
                      .lon = 2.2945,
                      .alt = 35.5,
                      .has_alt = true,
                      .time = tiff::test::Utc(2024, 3, 5, 14, 7, std::chrono::seconds(9))};

// A TIFF file built front to back in one byte order. An entry's field holds a SHORT value
// (type SHORT, count 1), else a LONG value or an offset; Patch fills in offsets known later.
class TiffFile {
 public:
  struct E {
    std::uint16_t tag, type;
    std::uint32_t count, field;
  };

  explicit TiffFile(ByteOrder order = ByteOrder::kLittle) : order_(order) {
    bytes_ = order == ByteOrder::kLittle ? B({"II*\0\0\0\0\0", 8}) : B({"MM\0*\0\0\0\0", 8});
  }

  ByteOrder order() const { return order_; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

  // Appends bytes at the next even offset, which it returns.
  std::uint32_t Data(const Bytes& data) {
    Align();
    std::uint32_t at = size();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return at;
  }
  std::uint32_t Longs(std::initializer_list<std::uint32_t> v) {
    return Data(tiff::test::U32s(order_, v));
  }

  // Appends a directory at the next even offset, which it returns.
  std::uint32_t Dir(const std::vector<E>& entries, std::uint32_t next = 0) {
    Align();
    std::uint32_t at = size();
    bytes_.resize(bytes_.size() + 2 + 12 * entries.size() + 4);
    Put16(order_, &bytes_[at], static_cast<std::uint16_t>(entries.size()));
    std::size_t i = 0;
    for (const E& e : entries) {
      std::uint8_t* p = &bytes_[at + 2 + 12 * i++];
      Put16(order_, p, e.tag);
      Put16(order_, p + 2, e.type);
      Put32(order_, p + 4, e.count);
      if (e.type == kShort && e.count == 1) {
        Put16(order_, p + 8, static_cast<std::uint16_t>(e.field));
      } else {
        Put32(order_, p + 8, e.field);
      }
    }
    Put32(order_, &bytes_[bytes_.size() - 4], next);
    return at;
  }

  // The offset of entry i's field in the directory at dir, and of its next-IFD offset.
  std::uint32_t Field(std::uint32_t dir, std::uint32_t i) const { return dir + 2 + 12 * i + 8; }
  std::uint32_t Next(std::uint32_t dir) const { return dir + 2 + 12 * Get16(order_, &bytes_[dir]); }
  void Patch(std::uint32_t at, std::uint32_t value) { Put32(order_, &bytes_[at], value); }
  void Patch16(std::uint32_t at, std::uint16_t value) { Put16(order_, &bytes_[at], value); }
  void PatchBytes(std::uint32_t at, const Bytes& value) {
    std::copy(value.begin(), value.end(), bytes_.begin() + at);
  }
  void Ifd0(std::uint32_t at) { Patch(4, at); }

  const Bytes& bytes() const { return bytes_; }

 private:
  void Align() {
    if (bytes_.size() & 1) bytes_.push_back(0);
  }

  ByteOrder order_;
  Bytes bytes_;
};

// A raw photo laid out as cameras write it, directories first and image data last: IFD0 with a
// preview strip, a SubIFD with the raw image in three strips, an Exif IFD. `image` gives where
// the image data starts.
struct MiniDng {
  Bytes bytes;
  std::uint32_t image = 0;
};

// IFD0's entries in a MiniDng: 8, and the GPS pointer after the Exif pointer when asked for.
constexpr std::uint32_t kPreview = 3, kSubIfd = 5, kExif = 6;

MiniDng MakeMiniDng(ByteOrder order, bool gps_version = false) {
  TiffFile f(order);
  std::vector<TiffFile::E> entries = {
      {0x00FE, kLong, 1, 1},   {0x0100, kLong, 1, 4},
      {0x0101, kLong, 1, 2},   {0x0111, kLong, 1, 0},  // the preview strip, patched
      {0x0117, kLong, 1, 24},  {0x014A, kLong, 1, 0},  // the SubIFD, patched
      {0x8769, kLong, 1, 0},                           // the Exif IFD, patched
      {0xC614, kAscii, 17, 0},                         // patched
  };
  if (gps_version) entries.insert(entries.begin() + kExif + 1, {0x8825, kLong, 1, 0});
  const std::uint32_t ifd0 = f.Dir(entries);
  const std::uint32_t model = gps_version ? 8 : 7;
  f.Ifd0(ifd0);
  f.Patch(f.Field(ifd0, model), f.Data(B({"PINE64 PinePhone\0", 17})));
  const std::uint32_t raw = f.Dir({{0x00FE, kLong, 1, 0},
                                   {0x0100, kLong, 1, 8},
                                   {0x0101, kLong, 1, 6},
                                   {0x0102, kShort, 1, 16},
                                   {0x0106, kShort, 1, 32803},
                                   {0x0111, kLong, 3, 0},  // strip offsets, patched
                                   {0x0117, kLong, 3, 0}});
  f.Patch(f.Field(ifd0, kSubIfd), raw);
  const std::uint32_t exif = f.Dir({{0x829A, kRational, 1, 0}, {0x8827, kShort, 1, 200}});
  f.Patch(f.Field(exif, 0), f.Data(tiff::test::Rationals(order, {{1, 125}})));
  f.Patch(f.Field(ifd0, kExif), exif);
  if (gps_version) {
    const std::uint32_t gps = f.Dir({{0x0000, kByte, 4, 0}});
    f.PatchBytes(f.Field(gps, 0), {2, 2, 0, 0});
    f.Patch(f.Field(ifd0, kExif + 1), gps);
  }
  const std::uint32_t lengths = f.Longs({32, 32, 32});
  f.Patch(f.Field(raw, 6), lengths);
  const std::uint32_t offsets = f.Longs({0, 0, 0});
  f.Patch(f.Field(raw, 5), offsets);
  MiniDng dng;
  dng.image = f.Data(Bytes(24, 0x80));
  f.Patch(f.Field(ifd0, kPreview), dng.image);
  for (std::uint32_t i = 0; i < 3; ++i) {
    Bytes strip(32);
    for (std::size_t j = 0; j < strip.size(); ++j) strip[j] = static_cast<std::uint8_t>(i * 50 + j);
    f.Patch(offsets + 4 * i, f.Data(strip));
  }
  dng.bytes = f.bytes();
  return dng;
}

// A source that fails every read that touches [from, to), and counts the bytes read.
class Guarded final : public splice::Source {
 public:
  Guarded(std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t to)
      : inner_(bytes), from_(from), to_(to) {}
  std::uint64_t size() const override { return inner_.size(); }
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset < to_ && offset + out.size() > from_) {
      return Error(fmt::format("read of {}+{} touches the image data", offset, out.size()));
    }
    read_ += out.size();
    return inner_.ReadAt(offset, out);
  }
  std::uint64_t read() const { return read_; }

 private:
  splice::MemorySource inner_;
  std::uint64_t from_, to_;
  mutable std::uint64_t read_ = 0;
};

// A file of `size` bytes, `head` at its start and zeros after: a large file without the memory.
class Sparse final : public splice::Source {
 public:
  Sparse(Bytes head, std::uint64_t size) : head_(std::move(head)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset > size_ || out.size() > size_ - offset) return Error("read past the end");
    std::memset(out.data(), 0, out.size());
    if (offset < head_.size()) {
      std::size_t n = std::min<std::size_t>(out.size(), head_.size() - offset);
      std::memcpy(out.data(), head_.data() + offset, n);
    }
    return {};
  }

 private:
  Bytes head_;
  std::uint64_t size_;
};

std::string ErrorOf(const Result<splice::Plan>& r) { return r ? "" : r.error().message(); }

// Bytes that IFD0's next-IFD offset names as IFD1, as a directory of `count` entries would
// begin: the first of type `first`, then a strip at 3000; only the first `kept` bytes of its
// entries are in the file. Gives where they start.
std::uint32_t ChainedPlace(TiffFile& f, std::uint16_t count, std::uint16_t first,
                           std::size_t kept = 24) {
  const ByteOrder o = f.order();
  Bytes place = tiff::test::U16s(o, {count});
  for (const TiffFile::E& e : {TiffFile::E{0x0000, first, 1, 0}, {0x0111, kLong, 1, 3000}}) {
    Bytes entry = tiff::test::U16s(o, {e.tag, e.type});
    Bytes rest = tiff::test::U32s(o, {e.count, e.field});
    entry.insert(entry.end(), rest.begin(), rest.end());
    place.insert(place.end(), entry.begin(), entry.end());
  }
  place.resize(2 + kept);
  std::uint32_t ifd0 = f.Dir({{0x0100, kLong, 1, 4}});
  f.Ifd0(ifd0);
  std::uint32_t at = f.Data(place);
  f.Patch(f.Next(ifd0), at);
  return at;
}

Bytes Applied(const Bytes& in, const Position& pos = kParis) {
  splice::MemorySource file(in);
  auto plan = SetGPS(file, pos);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  if (!plan) return {};
  return splice::Apply(*plan, in).value();
}

TEST(Dng, RefusesWhatCanNeverBeTagged) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  TiffFile cut;
  cut.Ifd0(cut.Dir({{0x0100, kLong, 1, 4}, {0x0101, kLong, 1, 2}}));
  Bytes cut_bytes = cut.bytes();
  cut_bytes.resize(cut_bytes.size() - 10);  // the second entry is not all there
  const Case cases[] = {
      {"empty", {}, "not a TIFF file"},
      {"short header", B({"II*\0\x08\0\0", 7}), "not a TIFF file"},
      {"no byte order", B({"IM*\0\x08\0\0\0\0\0\0\0\0\0", 14}), "not a TIFF file"},
      {"version 41", B({"II)\0\x08\0\0\0\0\0\0\0\0\0", 14}), "not a TIFF file"},
      {"a JPEG", B("\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0"), "not a TIFF file"},
      {"BigTIFF", B({"II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0\0\0", 18}), "BigTIFF is not supported"},
      {"big-endian BigTIFF", B({"MM\0+\0\x08\0\0\0\0\0\0\0\0\0\x10", 16}),
       "BigTIFF is not supported"},
      {"IFD0 past the end", B({"II*\0\x10\0\0\0\0\0\0\0", 12}), "TIFF IFD0 cannot be read"},
      {"IFD0 far away", B({"MM\0*\xff\xff\xff\xf0\0\0\0\0", 12}), "TIFF IFD0 cannot be read"},
      {"IFD0 cut short", cut_bytes, "TIFF IFD0 cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    splice::MemorySource file(c.bytes);
    auto has = HasGPS(file);
    ASSERT_FALSE(has.has_value());
    EXPECT_EQ(has.error().message(), c.error);
    EXPECT_EQ(ErrorOf(SetGPS(file, kParis)), c.error);
    EXPECT_EQ(test::BrokenInvariant(c.bytes, kParis), "");
  }

  // Coordinates out of range: nothing planned, whatever the file.
  MiniDng dng = MakeMiniDng(ByteOrder::kLittle);
  splice::MemorySource file(dng.bytes);
  Position bad = kParis;
  bad.lat = 90.5;
  EXPECT_EQ(ErrorOf(SetGPS(file, bad)), "invalid GPS coordinates");
}

TEST(Dng, ReadsAndWritesWithoutTouchingTheImageData) {
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    MiniDng dng = MakeMiniDng(order);
    Guarded file(dng.bytes, dng.image, dng.bytes.size());
    auto has = HasGPS(file);
    ASSERT_TRUE(has.has_value()) << has.error().message();
    EXPECT_FALSE(*has);
    // The header and IFD0: 8 + 2 + 8 × 12 + 4 bytes, read once to find the GPS pointer and
    // once more into the regions held.
    EXPECT_EQ(file.read(), 2 * (8 + 2 + 8 * 12 + 4));
    auto plan = SetGPS(file, kParis);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();

    Bytes out = splice::Apply(*plan, dng.bytes).value();
    splice::MemorySource written(out);
    auto pos = ReadGPS(written);
    ASSERT_TRUE(pos.has_value() && pos->has_value());
    EXPECT_NEAR((*pos)->lat, kParis.lat, 1e-9);
    EXPECT_NEAR((*pos)->lon, kParis.lon, 1e-9);
    EXPECT_NEAR((*pos)->alt, kParis.alt, 1e-9);
    EXPECT_EQ(test::BrokenInvariant(dng.bytes, kParis), "");
  }
}

// Where the new data goes in a file whose directories claim bytes past its end: after the
// farthest claim, zeros in between; claims nobody makes (a next-IFD offset of a directory that
// links nowhere, a pointer to no directory of the file) do not count.
TEST(Dng, NewDataFollowsEverythingTheDirectoriesClaim) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(TiffFile&)> build;  // gives the farthest claim
  };
  const Case cases[] = {
      {"nothing past the end",
       [](TiffFile& f) -> std::uint64_t {
         f.Ifd0(f.Dir({{0x0100, kLong, 1, 4}}));
         return 0;
       }},
      {"a strip",
       [](TiffFile& f) -> std::uint64_t {
         f.Ifd0(f.Dir({{0x0111, kLong, 1, 200}, {0x0117, kShort, 1, 1001}}));
         return 1201;
       }},
      {"strips whose lengths are SHORTs out of line, taken pairwise",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t lengths = f.Data(tiff::test::U16s(f.order(), {10, 20, 30}));
         std::uint32_t offsets = f.Longs({300, 100, 200});
         f.Ifd0(f.Dir({{0x0111, kLong, 3, offsets}, {0x0117, kShort, 3, lengths}}));
         return 310;
       }},
      {"a tile",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t offsets = f.Longs({50, 700});
         std::uint32_t lengths = f.Longs({10, 90});
         f.Ifd0(f.Dir({{0x0144, kLong, 2, offsets}, {0x0145, kLong, 2, lengths}}));
         return 790;
       }},
      {"an out-of-line value",
       [](TiffFile& f) -> std::uint64_t {
         f.Ifd0(f.Dir({{0x010F, kAscii, 100, 40}}));
         return 140;
       }},
      {"a value of an 8-byte type",
       [](TiffFile& f) -> std::uint64_t {
         f.Ifd0(f.Dir({{0x7A00, 16, 20, 40}}));
         return 200;
       }},
      {"the thumbnail of IFD1",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t ifd1 = f.Dir({{0x0201, kLong, 1, 500}, {0x0202, kLong, 1, 77}});
         f.Ifd0(f.Dir({{0x0100, kLong, 1, 4}}, ifd1));
         return 577;
       }},
      {"a strip of a SubIFD of a SubIFD",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t c = f.Dir({{0x0111, kLong, 1, 900}, {0x0117, kLong, 1, 2}});
         std::uint32_t a = f.Dir({{0x014A, kIfd, 1, c}});
         std::uint32_t b = f.Dir({{0x0100, kLong, 1, 4}});
         f.Ifd0(f.Dir({{0x014A, kLong, 2, f.Longs({b, a})}}));
         return 902;
       }},
      {"a strip of the next SubIFD in a SubIFD's chain",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t d = f.Dir({{0x0111, kLong, 1, 640}, {0x0117, kLong, 1, 6}});
         std::uint32_t a = f.Dir({{0x0100, kLong, 1, 4}}, d);
         f.Ifd0(f.Dir({{0x014A, kLong, 1, a}}));
         return 646;
       }},
      {"a value of the Interoperability IFD",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t interop = f.Dir({{0x0002, 7, 40, 400}});
         std::uint32_t exif = f.Dir({{0xA005, kLong, 1, interop}});
         f.Ifd0(f.Dir({{0x8769, kLong, 1, exif}}));
         return 440;
       }},
      {"a value of the GPS directory",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t gps = f.Dir({{0x0000, kByte, 4, 0x202}, {0x001B, 7, 60, 410}});
         f.Ifd0(f.Dir({{0x8825, kLong, 1, gps}}));
         return 470;
       }},
      // Pointers past the end lead to no directory of the file: they claim nothing, unless the
      // new data would reach them.
      {"text in IFD0's next-IFD offset",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t ifd0 = f.Dir({{0x0100, kLong, 1, 4}});
         f.Ifd0(ifd0);
         f.PatchBytes(f.Next(ifd0), B("Rasp"));
         return 0;
       }},
      {"text in a SubIFD's next-IFD offset, a strip of the SubIFD past the end",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t sub = f.Dir({{0x0111, kLong, 1, 300}, {0x0117, kLong, 1, 5}});
         f.PatchBytes(f.Next(sub), B("Rasp"));
         f.Ifd0(f.Dir({{0x014A, kLong, 1, sub}}));
         return 305;
       }},
      {"SubIFD, Exif, Interoperability and GPS pointers far past the end",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t exif = f.Dir({{0xA005, kLong, 1, 0x70000000}});
         std::uint32_t subs = f.Longs({0x60000000, 0x60000010});
         f.Ifd0(f.Dir(
             {{0x014A, kLong, 2, subs}, {0x8769, kLong, 1, exif}, {0x8825, kLong, 1, 0xFFFFFFF0}}));
         return 0;
       }},
      {"a directory past the end that the new data would reach",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t ifd0 = f.Dir({{0x8769, kLong, 1, 0}});
         f.Ifd0(ifd0);
         f.Patch(f.Field(ifd0, 0), f.size() + 10);
         return f.size() + 10 + 2 + 4;
       }},
      {"a directory past the end that the new data would reach after a strip past the end",
       [](TiffFile& f) -> std::uint64_t {
         f.Ifd0(f.Dir({{0x0111, kLong, 1, 1000}, {0x0117, kLong, 1, 1}}, 1011));
         return 1011 + 2 + 4;
       }},
      {"a directory whose entry count the end cuts in two",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t ifd0 = f.Dir({{0x0100, kLong, 1, 4}});
         f.Ifd0(ifd0);
         std::uint32_t count = f.Data({1});  // and a zero past the end: 1 entry, or 256
         f.Patch(f.Next(ifd0), count);
         return count + 2 + 12 * (f.order() == ByteOrder::kLittle ? 1 : 256) + 4;
       }},
      {"a directory of no entries, linking on",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t ifd2 = f.Dir({{0x0111, kLong, 1, 700}, {0x0117, kLong, 1, 5}});
         f.Ifd0(f.Dir({{0x0100, kLong, 1, 4}}, f.Dir({}, ifd2)));
         return 705;
       }},
      {"a directory the end cuts short",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t ifd0 = f.Dir({{0x014A, kLong, 1, 0}});
         f.Ifd0(ifd0);
         std::uint32_t sub = f.Dir({{0x0100, kLong, 1, 4}});
         f.Patch(f.Field(ifd0, 0), sub);
         f.Patch16(sub, 5);  // one entry there, of five
         return sub + 2 + 5 * 12 + 4;
       }},
      // Bytes that neither libtiff (over 4096 entries) nor exiftool (a first entry of a type
      // TIFF does not define) reads as a directory are none: they claim nothing, not even the
      // strip that the entries after the first would name.
      {"over 4096 entries, the first of type 16256",
       [](TiffFile& f) -> std::uint64_t {
         ChainedPlace(f, 4097, 0x3F80);
         return 0;
       }},
      {"over 4096 entries, the first of type 0",
       [](TiffFile& f) -> std::uint64_t {
         ChainedPlace(f, 0xFFFF, 0);
         return 0;
       }},
      // Either reader takes the others for a directory, cut short here.
      {"4096 entries, the first of type 16256",
       [](TiffFile& f) -> std::uint64_t {
         return ChainedPlace(f, 4096, 0x3F80) + 2 + 12 * 4096 + 4;
       }},
      {"over 4096 entries, the first of type IFD",
       [](TiffFile& f) -> std::uint64_t {
         return ChainedPlace(f, 4097, kIfd) + 2 + 12 * 4097 + 4;
       }},
      {"over 4096 entries, the first not all in the file",
       [](TiffFile& f) -> std::uint64_t {
         return ChainedPlace(f, 4097, 0x3F80, 11) + 2 + 12 * 4097 + 4;
       }},
      {"the Exif IFD's next-IFD offset links nowhere",
       [](TiffFile& f) -> std::uint64_t {
         std::uint32_t exif = f.Dir({{0x8827, kShort, 1, 100}}, 5000);
         f.Ifd0(f.Dir({{0x8769, kLong, 1, exif}}));
         return 0;
       }},
  };
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, order == ByteOrder::kLittle ? "II" : "MM"));
      TiffFile f(order);
      std::uint64_t claim = c.build(f);
      const Bytes& in = f.bytes();
      std::uint64_t at = std::max<std::uint64_t>(in.size(), claim);
      at += at & 1;
      Bytes out = Applied(in);
      ASSERT_FALSE(out.empty());
      // The new data (IFD0's copy, then the GPS directory) starts at `at`.
      std::uint32_t ifd0 = Get32(order, &out[4]);
      const bool copied = ifd0 != Get32(order, &in[4]);
      std::optional<std::size_t> pointer = tiff::test::GpsPointerValueAt(out);
      ASSERT_TRUE(pointer.has_value());
      EXPECT_EQ(copied ? ifd0 : Get32(order, &out[*pointer]), at);
      EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(in.size()),
                      out.begin() + static_cast<std::ptrdiff_t>(at)),
                Bytes(at - in.size(), 0));
      EXPECT_EQ(test::BrokenInvariant(in, kParis), "");
    }
  }
}

// A GPS pointer (LONG, count 1) is repointed in place and the directory's other entries are
// kept; without one, IFD0 is copied ahead of the GPS directory.
TEST(Dng, RepointsTheGpsPointerOrCopiesIfd0) {
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    SCOPED_TRACE(order == ByteOrder::kLittle ? "II" : "MM");
    MiniDng dng = MakeMiniDng(order, /*gps_version=*/true);
    const Bytes& in = dng.bytes;
    Bytes out = Applied(in);
    std::optional<std::size_t> pointer = tiff::test::GpsPointerValueAt(in);
    ASSERT_TRUE(pointer.has_value());
    // Only the pointer's value changed, to the old end (even already).
    ASSERT_EQ(in.size() % 2, 0u);
    EXPECT_EQ(Get32(order, &out[*pointer]), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (i < *pointer || i >= *pointer + 4) {
        ASSERT_EQ(in[i], out[i]) << i;
      }
    }
    // The GPS directory keeps its version.
    std::uint64_t gps = in.size();
    EXPECT_EQ(Get16(order, &out[gps + 2]), 0x0000);
    EXPECT_EQ(Bytes(&out[gps + 2 + 8], &out[gps + 2 + 12]), Bytes({2, 2, 0, 0}));

    // Without a pointer: the copy of IFD0 at the end, its entries as they stood and the pointer
    // in tag order, after the Exif pointer; the same next-IFD offset; the GPS directory right
    // after it.
    dng = MakeMiniDng(order);
    out = Applied(dng.bytes);
    const std::uint32_t old_ifd0 = Get32(order, &dng.bytes[4]);
    const std::uint32_t copy = Get32(order, &out[4]);
    EXPECT_EQ(copy, dng.bytes.size());
    const std::uint32_t n = Get16(order, &dng.bytes[old_ifd0]);
    ASSERT_EQ(Get16(order, &out[copy]), n + 1);
    auto entry = [](const Bytes& b, std::uint32_t dir, std::uint32_t i) {
      return Bytes(&b[dir + 2 + 12 * i], &b[dir + 14 + 12 * i]);
    };
    for (std::uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(entry(out, copy, i <= kExif ? i : i + 1), entry(dng.bytes, old_ifd0, i)) << i;
    }
    const std::uint8_t* link = &out[copy + 2 + 12 * (kExif + 1)];
    EXPECT_EQ(Get16(order, link), 0x8825);
    EXPECT_EQ(Get16(order, link + 2), kLong);
    EXPECT_EQ(Get32(order, link + 4), 1u);
    EXPECT_EQ(Get32(order, link + 8), copy + 2 + 12 * (n + 1) + 4);
    EXPECT_EQ(Get32(order, &out[copy + 2 + 12 * (n + 1)]), 0u);
    EXPECT_EQ(Bytes(dng.bytes.begin() + 8, dng.bytes.end()),
              Bytes(out.begin() + 8, out.begin() + static_cast<std::ptrdiff_t>(dng.bytes.size())));
  }
}

TEST(Dng, KeepsTheOtherEntriesOfTheGpsDirectory) {
  TiffFile f(ByteOrder::kBig);
  std::uint32_t direction = f.Data(tiff::test::Rationals(f.order(), {{123, 1}}));
  std::uint32_t gps = f.Dir({{0x0000, kByte, 4, 0},
                             {0x0002, kRational, 2, 0},  // a latitude of two values: no position
                             {0x0011, kRational, 1, direction},
                             {0x0099, 99, 5, 0x12345678}});  // of a type nobody knows
  f.PatchBytes(f.Field(gps, 0), {2, 2, 0, 0});
  f.Ifd0(f.Dir({{0x8825, kLong, 1, gps}}));
  splice::MemorySource file(f.bytes());
  EXPECT_FALSE(HasGPS(file).value());
  Bytes out = Applied(f.bytes());
  splice::MemorySource written(out);
  EXPECT_TRUE(HasGPS(written).value());
  const std::uint32_t at = static_cast<std::uint32_t>(f.bytes().size());
  auto entry = [&](std::uint16_t tag) -> const std::uint8_t* {
    for (std::uint16_t i = 0; i < Get16(f.order(), &out[at]); ++i) {
      const std::uint8_t* e = &out[at + 2 + 12 * i];
      if (Get16(f.order(), e) == tag) return e;
    }
    return nullptr;
  };
  ASSERT_NE(entry(0x0000), nullptr);
  EXPECT_EQ(Bytes(entry(0x0000) + 8, entry(0x0000) + 12), Bytes({2, 2, 0, 0}));
  ASSERT_NE(entry(0x0011), nullptr);
  EXPECT_EQ(Get32(f.order(), entry(0x0011) + 8), direction);  // where it was
  ASSERT_NE(entry(0x0099), nullptr);
  EXPECT_EQ(Get32(f.order(), entry(0x0099) + 8), 0x12345678u);
  ASSERT_NE(entry(0x0002), nullptr);
  EXPECT_EQ(Get32(f.order(), entry(0x0002) + 4), 3u);
}

TEST(Dng, Limits) {
  // A file that ends a few bytes short of 4 GiB: the GPS directory would pass it.
  TiffFile f;
  f.Ifd0(f.Dir({{0x0100, kLong, 1, 4}}));
  Sparse large(f.bytes(), kMaxFileSize - 16);
  EXPECT_TRUE(HasGPS(large).has_value());
  EXPECT_EQ(ErrorOf(SetGPS(large, kParis)), "the grown file would pass 4 GiB");
  // So would one whose strip claims bytes up to there.
  TiffFile strip;
  strip.Ifd0(strip.Dir({{0x0111, kLong, 1, 0xFFFFFF00}, {0x0117, kLong, 1, 0xF0}}));
  splice::MemorySource small(strip.bytes());
  EXPECT_EQ(ErrorOf(SetGPS(small, kParis)), "the grown file would pass 4 GiB");

  // Zeros fill a gap of up to kMaxGap; a file cut shorter than that is refused.
  for (std::uint64_t over : {std::uint64_t{0}, std::uint64_t{2}}) {
    TiffFile cut;
    cut.Ifd0(cut.Dir({{0x0111, kLong, 1, 0}, {0x0117, kLong, 1, 0}}));
    const std::uint64_t claim = cut.size() + kMaxGap + over;
    cut.Patch(cut.Field(8, 0), static_cast<std::uint32_t>(claim - 10));
    cut.Patch(cut.Field(8, 1), 10);
    splice::MemorySource file(cut.bytes());
    if (over == 0) {
      EXPECT_EQ(ErrorOf(SetGPS(file, kParis)), "");
    } else {
      EXPECT_EQ(ErrorOf(SetGPS(file, kParis)),
                fmt::format("the file is cut short: its directories claim {} bytes past its end",
                            kMaxGap + 2));
    }
  }

  // A chain of directories longer than the walk takes; loops end it.
  for (std::uint32_t count : {200u, 300u}) {
    TiffFile chain;
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < count; ++i) next = chain.Dir({{0x0100, kLong, 1, i}}, next);
    chain.Ifd0(next);
    splice::MemorySource file(chain.bytes());
    EXPECT_EQ(ErrorOf(SetGPS(file, kParis)),
              count < kMaxDirectories ? "" : "more than 256 TIFF directories");
  }
  TiffFile loop;
  std::uint32_t sub = loop.Dir({{0x014A, kLong, 1, 8}}, 8);  // at 8: itself
  loop.Ifd0(loop.Dir({{0x014A, kIfd, 1, sub}, {0x8769, kLong, 1, sub}}, sub));
  EXPECT_EQ(test::BrokenInvariant(loop.bytes(), kParis), "");

  // More strip offsets than the walk reads, in a file large enough to hold them.
  TiffFile many;
  many.Ifd0(many.Dir({{0x0111, kLong, static_cast<std::uint32_t>(kMaxOffsets + 1), 64}}));
  Sparse huge(many.bytes(), 64 + 4 * (kMaxOffsets + 1));
  EXPECT_EQ(ErrorOf(SetGPS(huge, kParis)), "more than 1048576 strip, tile or SubIFD offsets");
}

TEST(PlanSource, ReadsThePlanAsItApplies) {
  const Bytes old = B("0123456789");
  splice::MemorySource file(old);
  splice::Plan plan;
  plan.Copy(2, 3);
  plan.Add(B("abcd"));
  plan.Copy(0, 1);
  plan.Add(B("e"));
  plan.Copy(8, 2);
  const Bytes applied = splice::Apply(plan, old).value();
  PlanSource through(file, plan);
  ASSERT_EQ(through.size(), applied.size());
  for (std::size_t from = 0; from <= applied.size(); ++from) {
    for (std::size_t n = 0; from + n <= applied.size(); ++n) {
      auto got = through.Read(from, n);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, Bytes(applied.begin() + static_cast<std::ptrdiff_t>(from),
                            applied.begin() + static_cast<std::ptrdiff_t>(from + n)));
    }
  }
  EXPECT_THAT(through.Read(10, 2).error().message(), HasSubstr("past the end at 11"));
}

TEST(Dng, EveryTruncationIsRefusedOrTaggedSafely) {
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    for (bool gps_version : {false, true}) {
      MiniDng dng = MakeMiniDng(order, gps_version);
      std::size_t tagged = 0;
      for (std::size_t n = 0; n <= dng.bytes.size(); ++n) {
        std::span<const std::uint8_t> prefix(dng.bytes.data(), n);
        ASSERT_EQ(test::BrokenInvariant(prefix, kParis), "") << n;
        splice::MemorySource file(prefix);
        tagged += SetGPS(file, kParis).has_value();
      }
      // Refused only while IFD0 is not all there.
      const std::size_t entries = gps_version ? 9 : 8;
      EXPECT_EQ(tagged, dng.bytes.size() + 1 - (8 + 2 + 12 * entries));
    }
  }
}

}  // namespace
}  // namespace lodemark::dng
