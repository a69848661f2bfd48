// The position of a movie in the ISO base media file format (MP4, QuickTime .mov, 3GP): whether
// it carries one, and the plan of the file with one written.
//
// Only the top-level box headers and the movie box (`moov`) are read, never the media data: a
// 4 GB video costs a few reads and memory of moov's size (at most kMaxMovieBox) plus a fixed
// buffer. Every byte sequence is safe to give.
//
// A position counts as present when any of these boxes is, whatever it holds: moov/udta/©xyz,
// moov/udta/loci, or in a metadata box (moov/meta as Apple writes it, moov/udta/meta as ffmpeg
// and iTunes-style writers do) the item for the key "com.apple.quicktime.location.ISO6709" of
// its 'mdta' keys, or a ©xyz item in its ilst.
//
// A position is written as two boxes appended to moov/udta (made at the end of moov when there
// is none), after its children, which stay byte for byte: ©xyz (QuickTime: the ISO 6709 text
// "+DD.DDDDD+DDD.DDDDD[+A.AAA]/") and loci (3GPP: longitude, latitude and altitude in 16.16
// fixed point). No byte outside moov changes but as follows. When moov is the last box, nothing
// else changes. When boxes follow it, a `free` or `skip` box right after moov takes the growth if
// it can: removed when its size equals the growth, else shrunk by it when at least its header is
// left. Otherwise everything after moov moves by the growth, and every chunk offset (stco, co64)
// that points past moov is increased by it; offsets before moov (media data ahead of it) stay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "splice/splice.h"

namespace lodemark::isobmff {

struct Location {
  double lat = 0;  // degrees, north positive
  double lon = 0;  // degrees, east positive
  double alt = 0;  // metres above sea level; meaningful only when has_alt
  bool has_alt = false;
};

// The largest movie box read into memory; a larger one is refused ("movie box too large").
inline constexpr std::uint64_t kMaxMovieBox = std::uint64_t{64} << 20;
// The most top-level boxes walked; a file with more is refused.
inline constexpr int kMaxTopLevelBoxes = 4096;

// Whether the movie already carries a position. An error means the file can never be tagged,
// its message the reason, or that it could not be read (the source's error). First, whatever
// the file holds, a malformed file is refused:
//   "no moov box (a recording cut off?)", also when a box other than moov runs past the end
//     before moov
//   "box size past the end of the file at <offset>"
//   "box size below its header at <offset>"
//   "box size past the end of its parent at <offset>"
//   "box of size 0 inside the movie box at <offset>"
//   "chunk offset table past the end of its box at <offset>"
//   "more than one moov box"
//   "more than 4096 top-level boxes"
//   "movie box too large: <size> bytes, at most 67108864 are read"
// Then a file with a position gives true; only one without is refused for what writing needs:
//   "fragmented movie": an mvex box in moov, or a moof box
//   "compressed movie box": a cmov box in moov
//   "chunk offset inside the movie box at <offset>"
//   "chunk offset past 4 GiB after moving the media data (stco at <offset>)", or co64
//   "sample auxiliary offsets (saio) would need moving"
// <offset> is the box's offset in the file. The last two apply only when the media data after
// moov has to move (no free box after it takes any growth); they are decided for the longest
// position text, so that SetPosition never refuses a file that this check passes.
Result<bool> HasPosition(const splice::Source& file);

// HasPosition, and when the movie was made: the creation time of its movie header (mvhd),
// counted from 1904 as the format has it; 0 means not stated. The format wants UTC there, but
// some cameras write their local clock. The errors of HasPosition.
struct Metadata {
  bool tagged = false;
  std::optional<std::chrono::sys_seconds> created;
};
Result<Metadata> ReadMetadata(const splice::Source& file);

// The new file with loc written, as a plan over file. Errors: those of HasPosition,
// "already tagged" when HasPosition is true (a position is never written twice, nor replaced),
// and "invalid coordinates" (a latitude outside [-90, 90], a longitude outside [-180, 180], an
// altitude beyond ±32767 m, or a value that is not finite). A refusal plans nothing.
Result<splice::Plan> SetPosition(const splice::Source& file, const Location& loc);

// The ISO 6709 text written into ©xyz, e.g. "+48.85837+002.29448+35.250/"; loc must be valid.
std::string Iso6709(const Location& loc);

}  // namespace lodemark::isobmff
