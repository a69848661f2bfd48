// Small JPEG files and Exif blocks built byte by byte, for the tests and the benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "exifgps/bytes.h"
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
  Bytes out{0xFF, marker, static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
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

}  // namespace lodemark::exifgps::test
