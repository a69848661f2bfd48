// A position, and the GPS directory of a TIFF block that holds one: how a position is encoded
// into its entries and read back from them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tiff/tiff.h"

namespace lodemark::tiff {

// A position as a GPS directory holds it.
struct Position {
  double lat = 0;  // degrees, north positive
  double lon = 0;  // degrees, east positive
  double alt = 0;  // metres; meaningful only when has_alt
  bool has_alt = false;
  // When the position was taken; nullopt when missing (then the writer uses the current time).
  std::optional<std::chrono::system_clock::time_point> time;
};

// A position whose GPS directory is as large as any a fix gives: every entry the writer puts
// in holds a value of fixed size, but for the date stamp, which a four-digit year keeps at its
// longest. A file that can take this position can take any; codecs decide with it, before any
// fix is known, whether a file could ever be written.
Position LargestPosition();

// v over 10000: the numerator v × 10000 rounded half away from zero and saturated to the
// unsigned 32-bit range (NaN gives 0), the denominator 10000.
std::array<std::uint8_t, 8> rational(ByteOrder order, double v);
// rational of each value, one after another.
std::vector<std::uint8_t> rationals(ByteOrder order, std::initializer_list<double> values);
// The text's bytes and one zero byte.
std::vector<std::uint8_t> asciiBytes(std::string_view text);
// Degrees/1, minutes/1 and seconds × 1000000 / 1000000 of the magnitude of x; seconds that
// round up to 60 stay 60, nothing is carried into the minutes.
std::vector<std::uint8_t> degreesMinutesSeconds(ByteOrder order, double x);

// Puts the entry into dir in tag order, replacing one with the same tag. The count follows
// from the value's length and the type.
void putGPSTag(Ifd& dir, std::uint16_t tag, std::uint16_t type, std::vector<std::uint8_t> value);

// Adds the map datum, the altitude (when pos has one) and the UTC time and date of pos (or of
// the current time when pos has none) to a GPS directory that holds entries already.
void decorateGPS(ExifBlock& exif, const Position& pos);

// The GPS directory SetGPS writes: `old` (the file's, or a new one) with GPSVersionID 2.3.0.0
// when it has none, the latitude and longitude with their references put, then decorateGPS.
// Values in `order`. Errors: "invalid GPS coordinates".
Result<Ifd> GPSDirectory(std::optional<Ifd> old, ByteOrder order, const Position& pos);

// The position a GPS directory holds, if it is complete and within range.
std::optional<Position> positionOf(const Ifd& gps, ByteOrder order);

}  // namespace lodemark::tiff
