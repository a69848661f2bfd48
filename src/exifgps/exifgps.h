// Reads and writes the GPS position of a JPEG file held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace lodemark::exifgps {

struct Position {
  double lat = 0;  // degrees, north positive
  double lon = 0;  // degrees, east positive
  double alt = 0;  // metres; meaningful only when has_alt
  bool has_alt = false;
  // When the position was taken; nullopt when missing (then SetGPS uses the current time).
  std::optional<std::chrono::system_clock::time_point> time;
};

// The position in the file's Exif GPS directory, if it holds a valid one (time always nullopt).
std::optional<Position> ReadGPS(std::span<const std::uint8_t> jpeg);
bool HasGPS(std::span<const std::uint8_t> jpeg);

// The bytes of the whole new file with the position written into its Exif block.
Result<std::vector<std::uint8_t>> SetGPS(std::span<const std::uint8_t> jpeg, const Position& pos);

// The bytes of the file open on fd from its start up to the first SOS segment (or EOI, or end
// of file), read segment by segment; ReadGPS and HasGPS of them equal those of the whole file.
Result<std::vector<std::uint8_t>> ReadMetadataPrefix(int fd);

}  // namespace lodemark::exifgps
