// TIFF blocks and their parts built byte by byte, for the tests, the fuzzers and the
// benchmarks of the codecs that stand on TIFF structures; and the check that a grown block kept
// its old bytes (so nothing here may need gtest).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/test_bytes.h"
#include "tiff/gps.h"
#include "tiff/tiff.h"

namespace lodemark::tiff::test {

using ::lodemark::test::B;
using ::lodemark::test::Bytes;
using ::lodemark::test::Concat;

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

}  // namespace lodemark::tiff::test
