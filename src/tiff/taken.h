// When a picture was taken, as its Exif directory states it. Cameras write the clock they
// carry, local time as a rule and UTC in some phone apps, without saying which unless an offset
// tag goes with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tiff/tiff.h"

namespace lodemark::tiff {

inline constexpr std::uint16_t kTagDateTime = 0x0132;  // in IFD0; exiftool's ModifyDate
inline constexpr std::uint16_t kTagDateTimeOriginal = 0x9003;
inline constexpr std::uint16_t kTagDateTimeDigitized = 0x9004;  // exiftool's CreateDate
inline constexpr std::uint16_t kTagOffsetTime = 0x9010;
inline constexpr std::uint16_t kTagOffsetTimeOriginal = 0x9011;
inline constexpr std::uint16_t kTagOffsetTimeDigitized = 0x9012;

// A moment as a file states it: what a clock read, taken as if it were UTC, and how far that
// clock ran ahead of UTC when the file says so.
struct ClockTime {
  std::chrono::sys_seconds clock;
  std::optional<std::chrono::minutes> offset;
  // The moment in UTC when the offset is known; else the reading itself.
  std::chrono::sys_seconds utc() const { return offset ? clock - *offset : clock; }
};

// When the block says its picture was taken, at the latest: the Exif directory's
// DateTimeOriginal, else its DateTimeDigitized, else IFD0's DateTime, each with its own offset
// tag of the Exif directory (OffsetTimeOriginal, OffsetTimeDigitized, OffsetTime) when that one
// reads. DateTime is when the file was last changed, the only date that an image editor or an
// import tool may leave: a picture was taken no later than that. A date that does not read as
// one (blank, zeros, out of range) counts as not stated.
std::optional<ClockTime> CaptureTime(const ExifBlock& block);

// "YYYY:MM:DD HH:MM:SS", as an ASCII value holds it (up to its first zero byte); a leap second
// reads as the second before.
std::optional<std::chrono::sys_seconds> parseExifDateTime(std::string_view text);
// "+HH:MM" or "-HH:MM", within ±18 hours.
std::optional<std::chrono::minutes> parseExifOffset(std::string_view text);

}  // namespace lodemark::tiff
