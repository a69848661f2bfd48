// The promises of xmp.h on any input, checked alike by the tests and the fuzzer (so nothing here
// may need gtest).
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "xmp/xmp.h"

namespace lodemark::xmp::test {

// Half a millionth of a minute, in degrees: how far a written coordinate lies from the value.
inline constexpr double kWrittenPrecision = 0.5e-6 / 60 + 1e-12;

// A position that depends on the input, so that the fuzzer gives rounding edges their turn.
inline tiff::Position PositionFor(std::span<const std::uint8_t> in) {
  tiff::Position pos;
  pos.lat = 60.1699;
  pos.lon = -24.9384;
  if (in.size() >= 4) {
    const std::uint32_t a = in[0] | in[1] << 8, b = in[2] | in[3] << 8;
    pos.lat = a / 65535.0 * 180 - 90;
    pos.lon = b / 65535.0 * 360 - 180;
  }
  pos.has_alt = in.size() % 2 == 0;
  pos.alt = pos.lat * 100;
  pos.time = std::chrono::system_clock::time_point(std::chrono::seconds(1797588000));
  return pos;
}

// The first promise of xmp.h that `in` breaks, described; empty when all hold. Beyond not
// crashing: a position read from any text lies on Earth, and the sidecar written for a position
// reads back as that position.
inline std::string BrokenInvariant(std::span<const std::uint8_t> in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  Result<std::optional<tiff::Position>> read = ReadPosition(text);
  if (read && *read && (!(std::fabs((*read)->lat) <= 90) || !(std::fabs((*read)->lon) <= 180))) {
    return "a position off the Earth read";
  }
  const tiff::Position pos = PositionFor(in);
  Result<std::string> sidecar = Sidecar(pos);
  if (!sidecar) return "no sidecar for a valid position: " + sidecar.error().message();
  Result<std::optional<tiff::Position>> back = ReadPosition(*sidecar);
  if (!back) return "the sidecar does not read: " + back.error().message();
  if (!*back) return "the sidecar states no position";
  if (std::fabs((*back)->lat - pos.lat) > kWrittenPrecision ||
      std::fabs((*back)->lon - pos.lon) > kWrittenPrecision) {
    return "the sidecar states another position: " + *sidecar;
  }
  return "";
}

}  // namespace lodemark::xmp::test
