// Small JPEG files and Exif blocks built byte by byte, for the tests and the benchmark; and the
// invariants SetGPS keeps on any input, checked alike by the tests and the fuzzer (so nothing
// here may need gtest).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exifgps/bytes.h"
#include "exifgps/exifgps.h"
#include "exifgps/jpeg.h"
#include "exifgps/tiff.h"

namespace lodemark::exifgps::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Segment(std::uint8_t marker, const Bytes& payload) {
  std::size_t length = payload.size() + 2;
  // Reserved in one go: inserting into a 4-byte vector trips GCC 12's -Warray-bounds at -O2.
  Bytes out;
  out.reserve(payload.size() + 4);
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes ExifSegment(const Bytes& tiff) {
  return Segment(0xE1, Concat({B({"Exif\0\0", 6}), tiff}));
}

inline const Bytes kSOI{0xFF, 0xD8};
inline const Bytes kApp0 = Segment(0xE0, B({"JFIF\0\1\1\0\0\1\0\1\0\0", 14}));
inline const Bytes kQuantTable = Segment(0xDB, Bytes(65, 1));
// An SOS segment, entropy-coded bytes with a stuffed 0xFF and a restart marker, EOI, and a few
// bytes behind EOI: everything a rewrite has to carry over untouched.
inline const Bytes kScan{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12,
                         0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD9, 'x',  'y'};

// SOI, the segments, then kScan.
inline Bytes Jpeg(std::initializer_list<Bytes> segments) {
  Bytes out = kSOI;
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), kScan.begin(), kScan.end());
  return out;
}

// Values in a byte order, for entries and expectations.
inline Bytes U16s(ByteOrder order, std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (auto v : values) {
    out.resize(out.size() + 2);
    Put16(order, &out[out.size() - 2], v);
  }
  return out;
}
inline Bytes U32s(ByteOrder order, std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) {
    out.resize(out.size() + 4);
    Put32(order, &out[out.size() - 4], v);
  }
  return out;
}
inline Bytes Rationals(ByteOrder order,
                       std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) {
  Bytes out;
  for (auto [num, den] : values) {
    Bytes r = U32s(order, {num, den});
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// An entry whose count follows from the value's length.
inline Entry MakeEntry(std::uint16_t tag, std::uint16_t type, Bytes value) {
  auto count = static_cast<std::uint32_t>(value.size() / TypeSize(type));
  return Entry::Make(tag, type, count, std::move(value));
}

inline Ifd MakeIfd(std::initializer_list<Entry> entries) {
  Ifd ifd;
  ifd.entries = entries;
  return ifd;
}

// The bytes of a block; the test aborts if it does not fit a segment.
inline Bytes Tiff(const ExifBlock& block) { return WriteExif(block, 65535).value(); }

inline std::chrono::system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi,
                                                 std::chrono::nanoseconds s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + s;
}

// The TIFF block of the file's first Exif segment; empty when it has none.
inline std::span<const std::uint8_t> FirstExifBytes(const JpegFile& file) {
  auto s = std::find_if(file.segments.begin(), file.segments.end(), IsExif);
  if (s == file.segments.end()) return {};
  return s->payload.subspan(kExifHeader.size());
}

// Where the value of IFD0's GPS pointer lies in a TIFF block, if AppendGps repoints it in place:
// the first 0x8825 entry of IFD0, of type LONG or IFD, count 1.
inline std::optional<std::size_t> GpsPointerValueAt(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  ByteOrder order = tiff[0] == 'I' ? ByteOrder::kLittle : ByteOrder::kBig;
  std::size_t ifd0 = Get32(order, &tiff[4]);
  if (ifd0 > tiff.size() - 2) return std::nullopt;
  std::size_t n = Get16(order, &tiff[ifd0]);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t entry = ifd0 + 2 + 12 * i;
    if (entry + 12 > tiff.size()) return std::nullopt;
    if (Get16(order, &tiff[entry]) != kTagGpsIfd) continue;
    std::uint16_t type = Get16(order, &tiff[entry + 2]);
    bool in_place = (type == kTypeLong || type == 13) && Get32(order, &tiff[entry + 4]) == 1;
    if (!in_place) return std::nullopt;
    return entry + 8;
  }
  return std::nullopt;
}

// The offsets of the bytes of `old` that `now` does not hold at the same offsets (every one
// from now's end on), but for the 4 bytes AppendGps rewrites: the GPS pointer's value when it
// repoints that in place, else the header's IFD0 offset.
inline std::vector<std::size_t> ChangedInPlace(std::span<const std::uint8_t> old,
                                               std::span<const std::uint8_t> now) {
  std::size_t rewritten = GpsPointerValueAt(old).value_or(4);
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (i >= rewritten && i < rewritten + 4) continue;
    if (i >= now.size() || old[i] != now[i]) changed.push_back(i);
  }
  return changed;
}

// A position that depends on the input, so that the fuzzer gives rounding edges their turn.
inline Position PositionFor(std::span<const std::uint8_t> in) {
  Position pos{.lat = -33.856784,
               .lon = 151.215297,
               .alt = -12.5,
               .has_alt = in.size() % 2 == 0,
               .time = std::chrono::system_clock::time_point{std::chrono::seconds{1709647629}}};
  if (in.size() >= 2) {
    std::uint8_t a = in[in.size() - 1], b = in[in.size() - 2];
    pos.lat = (a * 256 + b) / 65535.0 * 180 - 90;
    pos.lon = (b * 256 + a) / 65535.0 * 360 - 180;
  }
  return pos;
}

// The first invariant that reading `in`, or writing `pos` into it, breaks, described; empty when
// all hold. Beyond not crashing: the prefix ReadMetadataPrefix reads agrees with the whole
// input, whatever SetGPS returns holds the position written and the input's scan unchanged, an
// Exif block that parses is kept at its offsets but for the 4 bytes AppendGps rewrites, and
// writing the same position again changes nothing.
inline std::string BrokenInvariant(std::span<const std::uint8_t> in, const Position& pos) {
  auto same = [](const std::optional<Position>& a, const std::optional<Position>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a ||
           (a->lat == b->lat && a->lon == b->lon && a->has_alt == b->has_alt && a->alt == b->alt);
  };
  auto found = ReadGPS(in);
  if (HasGPS(in) != found.has_value()) return "HasGPS differs from ReadGPS";

  // The input behind a file descriptor, as a tagging pass reads it.
  static const int fd = memfd_create("exifgps-input", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    return "cannot set up a memory file";
  }
  if (auto prefix = ReadMetadataPrefix(fd)) {
    if (prefix->size() > in.size() || !std::equal(prefix->begin(), prefix->end(), in.begin())) {
      return "prefix is not a prefix";
    }
    if (!same(ReadGPS(*prefix), found)) return "prefix reads another position";
  } else if (found) {
    return "unreadable prefix of a file with a position";
  }

  auto out = SetGPS(in, pos);
  if (!out) return "";
  auto read = ReadGPS(*out);
  if (!read) return "no position after SetGPS";
  if (!(std::fabs(read->lat - pos.lat) <= 2e-10 && std::fabs(read->lon - pos.lon) <= 2e-10)) {
    return "another position after SetGPS";
  }
  if (pos.has_alt && !read->has_alt) return "altitude lost";

  // The input from its first SOS on (or its EOI) ends the output unchanged.
  auto file = ParseJpeg(in);
  if (!file) return "SetGPS took a file that does not parse";
  if (out->size() < file->tail.size() ||
      !std::equal(file->tail.begin(), file->tail.end(), out->end() - file->tail.size())) {
    return "scan data changed";
  }

  auto old_block = FirstExifBytes(*file);
  if (ParseExif(old_block)) {
    auto written = ParseJpeg(*out);
    if (!written) return "SetGPS wrote a file that does not parse";
    auto changed = ChangedInPlace(old_block, FirstExifBytes(*written));
    if (!changed.empty()) {
      std::string what = "the old Exif block changed at offsets";
      for (std::size_t i = 0; i < changed.size() && i < 8; ++i) {
        what += " " + std::to_string(changed[i]);
      }
      if (changed.size() > 8) what += " and " + std::to_string(changed.size() - 8) + " more";
      return what;
    }
  }

  auto again = SetGPS(*out, pos);
  if (!again) return "SetGPS refuses its own output: " + again.error().message();
  if (*again != *out) return "SetGPS of its own output changes it";
  return "";
}

}  // namespace lodemark::exifgps::test
