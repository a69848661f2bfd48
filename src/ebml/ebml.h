// What a WebM or Matroska recording says of itself: which of the two it is (the EBML header's
// DocType) and when it was made (the Segment's Info: DateUTC, and Duration). Only read: no reader
// takes a position from such a file, so a position goes into a sidecar beside it, and the file
// itself is never written.
//
// The reading goes through a read-at source and looks at element headers only, never at a
// Cluster's frames: the EBML header (at most kMaxHeaderSize bytes of it), then the Segment's
// elements one after another (SeekHead, Void and whatever else comes first) up to Info, then
// Info's children, reading the values of DateUTC, Duration and TimestampScale alone. No read
// reaches past the end of the file, at most kMaxElements element headers are read, and memory
// stays below a few kilobytes whatever the file's size. Every byte sequence is safe to give.
//
// A Segment of unknown size (a live recording, or one cut off before the muxer went back to
// write it) runs to the end of the file; a Segment whose size claims more than the file holds
// (a copy cut short) is read as far as the file goes. The walk stops without a time at the first
// Cluster or element of unknown size before Info, at an element whose header is malformed or
// runs past its parent, or at the bound: what the recording lacks there is not the head's fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "splice/splice.h"

namespace lodemark::ebml {

// The largest EBML header read; a larger one is refused.
inline constexpr std::uint64_t kMaxHeaderSize = 4096;
// The most element headers read in one walk: the EBML header's children, the elements before
// the Segment, the Segment's before Info and Info's own.
inline constexpr int kMaxElements = 1024;

struct Metadata {
  std::string doc_type;  // "webm" or "matroska"
  // Info's DateUTC (nanoseconds since 2001-01-01 00:00:00 UTC in the file), to the second
  // below: when the muxer began writing, by the recording device's clock, in UTC.
  std::optional<std::chrono::sys_seconds> made;
  // Info's Duration times its TimestampScale, to the second below; absent when not stated, or
  // not a finite length from 0 up to about 300 years (a live recording writes 0 or none).
  std::optional<std::chrono::seconds> length;
};

// The file's metadata. An error means that its head does not read as a WebM or Matroska file,
// the message saying why, or that it could not be read (the source's error):
//   "not a WebM or Matroska file: no EBML header"
//   "EBML header cut short"
//   "EBML header too large: <size> bytes, at most 4096 are read"
//   "EBML header malformed at <offset>"
//   "EBML header without a DocType"
//   "DocType \"<text>\" is neither webm nor matroska" (the text with C escapes)
//   "no Segment after the EBML header"
Result<Metadata> ReadMetadata(const splice::Source& file);

}  // namespace lodemark::ebml
