// Reads and writes the GPS position of a JPEG file held in memory.
//
// Only the segments before the first scan (SOS) are looked into; everything from SOS on is
// copied unchanged, so pixels never change. Every byte sequence is safe to give: a file whose
// segments cannot be walked gives no position, and SetGPS refuses it with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "tiff/gps.h"
#include "tiff/taken.h"

namespace lodemark::exifgps {

// Larger inputs are refused whole: no picture a phone takes comes near it, and reading one would
// only cost memory.
inline constexpr std::uint64_t kMaxInputSize = std::uint64_t{256} << 20;
// "JPEG file too large: <size> bytes, at most 268435456 are accepted".
Error TooLarge(std::uint64_t size);

// The position in the file's Exif GPS directory, if it holds a valid one (time always nullopt).
// Only the first Exif segment counts; a position held only in XMP is not seen.
std::optional<tiff::Position> ReadGPS(std::span<const std::uint8_t> jpeg);
bool HasGPS(std::span<const std::uint8_t> jpeg);

// What the check reads from the first Exif segment: the position as ReadGPS gives it, and when
// the picture was taken (tiff::CaptureTime). Both absent for content that does not parse.
struct Metadata {
  std::optional<tiff::Position> position;
  std::optional<tiff::ClockTime> taken;
};
Metadata ReadMetadata(std::span<const std::uint8_t> jpeg);

// Why SetGPS would refuse this file whatever position it is given; success when it writes
// every valid one. It is SetGPS with the largest GPS directory a position makes (an altitude,
// a time), so that a file passed here is never refused for its content later. Works on
// ReadMetadataPrefix's bytes as on the whole file. The errors are SetGPS's but "invalid GPS
// coordinates": content that is not a JPEG, a malformed or cut short segment, an Exif block
// or Photoshop resources too large for one segment, a damaged pointer reaching the new
// directory.
Status CanSetGPS(std::span<const std::uint8_t> jpeg);

// The bytes of the whole new file with the position written into its Exif block: SOI, one Exif
// APP1, the XMP segments, one Photoshop APP13, then every other segment in input order and the
// input from its first SOS on (or from an EOI that comes before any SOS). An Exif block that
// parses is kept byte for byte at its offsets: the GPS directory is appended to it, and IFD0's
// GPS pointer repointed in place, or a copy of IFD0 holding one appended (AppendGps in tiff.h
// states the rule). An Exif block that cannot be parsed is replaced by a new one. Errors: content
// that is not a JPEG, an input over 256 MiB, a malformed segment before the first SOS, "invalid
// GPS coordinates", an Exif block or Photoshop resources too large for one segment, and an Exif
// block that would not read its new GPS directory back (a damaged pointer reaching it).
Result<std::vector<std::uint8_t>> SetGPS(std::span<const std::uint8_t> jpeg,
                                         const tiff::Position& pos);

// SetGPS in two parts, for a caller that holds the input and need not copy its image data: the
// new file is `head` followed by the input from byte `tail_offset` on, unchanged. The same
// errors as SetGPS.
struct GPSRewrite {
  std::vector<std::uint8_t> head;
  std::size_t tail_offset = 0;
};
Result<GPSRewrite> SetGPSHead(std::span<const std::uint8_t> jpeg, const tiff::Position& pos);

// The bytes of the file open on fd from its start up to and including the marker of its first
// scan (SOS; the segments before it, and any fill bytes ahead of the marker), or to EOI or the
// end of the file, reading segment by segment, never more than those bytes plus a read-ahead that
// holds a camera's metadata in one call; size is the file's size as its caller's status query
// gave it. ReadGPS/HasGPS, ReadMetadata and CanSetGPS of the result equal those of the whole
// file, and so does SetGPSHead: a plan of the new file needs these bytes only, the image data
// being copied from tail_offset on. Reading starts at the descriptor's current offset, which for a
// file just opened is its start. Errors: read errors as "read JPEG metadata: <reason>", content
// that is not a JPEG, and a size over 256 MiB, refused unread (ReadGPS of the whole file would
// refuse it as well).
Result<std::vector<std::uint8_t>> ReadMetadataPrefix(int fd, std::uint64_t size);

}  // namespace lodemark::exifgps
