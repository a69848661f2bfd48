// The JPEG container as far as metadata goes: the segments before the first scan, read from
// untrusted bytes, and the layout of a rewritten file. Nothing from SOS onwards is ever looked
// into; it is copied as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "exifgps/exifgps.h"

namespace lodemark::exifgps {

inline constexpr std::size_t kMaxSegmentPayload = 65535 - 2;

inline constexpr std::uint8_t kSOI = 0xD8;
inline constexpr std::uint8_t kEOI = 0xD9;
inline constexpr std::uint8_t kSOS = 0xDA;
inline constexpr std::uint8_t kAPP1 = 0xE1;
inline constexpr std::uint8_t kAPP13 = 0xED;

// Payload prefixes that tell what an application segment holds.
inline constexpr std::string_view kExifHeader{"Exif\0\0", 6};
inline constexpr std::string_view kXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kXmpExtensionHeader{"http://ns.adobe.com/xmp/extension/\0", 35};
inline constexpr std::string_view kPhotoshopHeader{"Photoshop 3.0\0", 14};

struct Segment {
  std::uint8_t marker = 0;  // the byte after 0xFF
  // Marker, length and payload as in the input, without fill bytes; just the two marker bytes
  // for a marker that has no length (TEM, RSTn, a repeated SOI).
  std::span<const std::uint8_t> bytes;
  std::span<const std::uint8_t> payload;  // what follows the length
};

bool IsExif(const Segment& s);
bool IsXmp(const Segment& s);  // the main packet or an extension
bool IsPhotoshop(const Segment& s);

// One step of the walk over the segments, starting at pos (just after SOI or a segment).
struct Step {
  enum class Kind {
    kSegment,    // `segment` lies in data; the walk goes on at `next`
    kScan,       // an SOS marker at `next`: the metadata ends before it
    kImageEnd,   // an EOI marker; the image ends at `next`, just after it
    kNeedMore,   // data ends before the step can be decided; `next` is the length needed
    kMalformed,  // `problem` says what is wrong
  };
  Kind kind = Kind::kMalformed;
  Segment segment;
  std::size_t next = 0;
  std::string problem;
};
Step NextSegment(std::span<const std::uint8_t> data, std::size_t pos);

// Whether data begins with the JPEG start-of-image marker; the error names what the content
// looks like when it is another image format.
Status CheckJpegStart(std::span<const std::uint8_t> data);

struct JpegFile {
  std::vector<Segment> segments;  // between SOI and the first SOS or EOI, in input order
  // Copied behind the segments as it is: the input from its first SOS marker, or from an EOI
  // marker that ends the image before any scan, to its end; or nothing.
  std::span<const std::uint8_t> tail;
};

// Errors for an oversized input, content that is not a JPEG, and a malformed or cut short
// segment before the first SOS.
Result<JpegFile> ParseJpeg(std::span<const std::uint8_t> data);

// The new file: SOI, one Exif APP1 holding tiff, the input's XMP segments, its Photoshop
// resources merged into one APP13, every other segment in input order, then the tail. Fails
// when the Exif block or the Photoshop resources do not fit one segment.
Result<std::vector<std::uint8_t>> WriteJpeg(const JpegFile& file,
                                            std::span<const std::uint8_t> tiff);
// The same without the tail, with room reserved for extra more bytes: WriteJpeg is this
// followed by file.tail.
Result<std::vector<std::uint8_t>> WriteJpegHead(const JpegFile& file,
                                                std::span<const std::uint8_t> tiff,
                                                std::size_t extra = 0);

}  // namespace lodemark::exifgps
