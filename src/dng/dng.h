// Reads and writes the GPS position of a raw photo in DNG form (any classic TIFF file), through
// a read-at source and without reading the image data: the check reads the header, IFD0 and
// its GPS directory; the writer also walks the file's directories to learn where the data they
// claim ends, and answers with a plan of the new file instead of the file itself.
//
// The rule of the Exif writer for JPEG files (tiff::AppendGps) holds with the whole file as
// the block: every byte of the old file stays at its offset, and what is new goes after the
// end of the file and of everything any of its directories claims (directories, strips,
// tiles, thumbnails, out-of-line values), at an even offset, with zeros in between, so that a
// file cut short never reads the new bytes as its own. Either IFD0's GPS pointer (LONG or IFD,
// count 1) gets the new directory's offset in place, or a copy of IFD0 with the pointer is
// appended ahead of the GPS directory and the header's IFD0 offset (bytes 4 to 7) names it.
// Those 4 bytes are the only old ones that change.
//
// What a directory claims, for a pointer to it (IFD0's chain, SubIFDs, the Exif,
// Interoperability and GPS directories) at offset p in a file of n bytes:
// - p < n: the directory is the file's, read as far as the file holds it: its entry count
//   (bytes past the end count as zeros), each whole entry, its next-IFD offset if that is whole.
//   It claims up to the end of its next-IFD offset by that count, a count of 0 included, even
//   where the end cuts it short: the file is cut short there, and zeros fill what its directories
//   claim past the end (kMaxGap at most), so that the directory reads no entry from the new
//   data. Its entries claim what they name, its pointers lead on.
// - p < n, but the bytes at p are no directory: their entry count is over 4096 and their first
//   entry lies whole in the file with a type that TIFF does not define (0, or over 13, the IFD
//   type). libtiff reads no directory of more than 4096 entries, and exiftool none whose first
//   entry has such a type, in this file or in the grown one, where those bytes stay as they are
//   (exiv2 reads none of more than 256 entries). The pointer leads nowhere and claims nothing, as
//   one past the end does. A Raspberry Pi DNG writer points its SubIFD's next-IFD offset into
//   IFD0's float tables, where a hue shift reads as a count over 16000 and the floats 1.0 as
//   entries of type 16256; read as a directory, they run on 199 KB, far past the end of a 57 KB
//   file, and the data they run over reads as entries whose values claim gigabytes. A count that
//   reaches past the end is no sign on its own: a directory cut short reads so too, and keeps the
//   rule above.
// - p >= n: the pointer leads outside the file, to no directory of it (the same writer leaves
//   text where IFD0's next-IFD offset belongs, which names a place 1.9 GB past the end), and
//   claims nothing: the file is not taken as cut short by it. Only where the new data would
//   reach p does it claim the 6 bytes of an empty directory at p: they read as zeros (no
//   entries, no next directory), never as the new data.
//
// Memory follows the directories read (IFD0, the GPS directory and its values, one directory
// of the walk at a time, 4 bytes for each pointer past the end) and a fixed buffer, never the
// file's size. Every byte sequence is safe to give.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "splice/splice.h"
#include "tiff/gps.h"
#include "tiff/taken.h"

namespace lodemark::dng {

// Bounds of the walk over a file's directories and of what the writer holds.
inline constexpr std::size_t kMaxDirectories = 256;
// Strip, tile and SubIFD offsets read from their arrays, over all directories (a camera's
// largest raw image has a few thousand strips or tiles).
inline constexpr std::uint64_t kMaxOffsets = std::uint64_t{1} << 20;
// Offsets in a classic TIFF file are 32-bit: the grown file must end by here.
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 32;
// A file shorter than its directories claim gets zeros up to what they claim, held in memory;
// a file cut shorter than this is refused.
inline constexpr std::uint64_t kMaxGap = std::uint64_t{1} << 20;

// The position in IFD0's GPS directory, if it holds a valid one (the rule of
// the JPEG codec; time always nullopt). Errors, when the file can never be tagged: "not a
// TIFF file", "BigTIFF is not supported", "TIFF IFD0 cannot be read"; and the source's read
// errors.
Result<std::optional<tiff::Position>> ReadGPS(const splice::Source& file);
// Whether IFD0's GPS directory holds a position; the errors of ReadGPS.
Result<bool> HasGPS(const splice::Source& file);

// What the check reads: the position as ReadGPS gives it, and when the photo was taken
// (tiff::CaptureTime of IFD0 and the Exif directory that it names, read with the values of
// their date and offset entries only). The errors of ReadGPS.
struct Metadata {
  std::optional<tiff::Position> position;
  std::optional<tiff::ClockTime> taken;
};
Result<Metadata> ReadMetadata(const splice::Source& file);

// Why SetGPS would refuse the file whatever position it is given; success when it plans every
// valid one. It is SetGPS with the largest GPS directory a position makes, so that a file
// passed here is never refused for its content later: all of SetGPS's errors but "invalid GPS
// coordinates" (a file cut short past kMaxGap, one that would grow past 4 GiB, too many
// directories or offsets, a directory that would not read back). Walks the directories as
// SetGPS does.
Status CanSetGPS(const splice::Source& file);

// The new file with pos written, as a plan over `file`: the old file with the 4 bytes changed,
// zeros up to the new data, then the copy of IFD0 (when one is needed) and the GPS directory.
// The GPS directory holds the entries the JPEG codec writes, and keeps every other entry of
// the old one. A file whose GPS directory holds those entries already gets the plan of the
// file unchanged. Errors: those of ReadGPS; "invalid GPS coordinates"; "the grown file would
// pass 4 GiB"; "the file is cut short: its directories claim <n> bytes past its end" (more
// than kMaxGap); "more than 256 TIFF directories"; "more than 1048576 strip, tile or SubIFD
// offsets"; "the GPS directory added to the file would not read back" (a damaged entry of the
// old file would take the new bytes for its own); nothing is planned then.
Result<splice::Plan> SetGPS(const splice::Source& file, const tiff::Position& pos);

// The file a plan makes of `old`, read through the plan without applying it; both must outlive
// it. Errors: those of old, and a range past the new file's end.
class PlanSource final : public splice::Source {
 public:
  PlanSource(const splice::Source& old, const splice::Plan& plan);
  std::uint64_t size() const override { return size_; }
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  const splice::Source& old_;
  const splice::Plan& plan_;
  std::vector<std::uint64_t> starts_;  // where each piece starts in the new file
  std::uint64_t size_ = 0;
};

}  // namespace lodemark::dng
