/*
 * Splits a JPEG into the segments ahead of its first scan and assembles a new file around a fresh
 * Exif block. ParseJpeg checks the start, then follows NextSegment from offset to offset until a
 * scan, an end marker or the end of the data. The segments and tail it collects are views into the
 * input, so the input's bytes must outlive the JpegFile. WriteJpegHead copies those views into a
 * new buffer in its own order, and WriteJpeg appends the tail.
 */
#include "exifgps/jpeg.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"

namespace lodemark::exifgps {
namespace {

// The prefix characters are cast to unsigned first: where char is signed, '\x89' is negative and
// would not equal the byte 0x89.
bool StartsWith(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), data.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Markers that stand alone, without a length: TEM, RST0 to RST7, and SOI (a repeated one).
bool IsBareMarker(std::uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD8); }

// What the content seems to be when it is not a JPEG, for the error text.
std::string_view OtherFormat(std::span<const std::uint8_t> data) {
  if (StartsWith(data, "\x89PNG\r\n\x1a\n")) return "a PNG image";
  // The explicit lengths keep the NUL bytes in the comparison; a view made from the literal alone
  // would end "MM\0*" after "MM".
  if (StartsWith(data, {"II*\0", 4}) || StartsWith(data, {"MM\0*", 4})) return "a TIFF image";
  // In these files a four-byte box size comes before "ftyp". The size test goes first because
  // subspan(4) needs at least four bytes.
  if (data.size() >= 12 && StartsWith(data.subspan(4), "ftyp")) return "an HEIF/ISO media file";
  if (data.size() >= 12 && StartsWith(data, "RIFF") && StartsWith(data.subspan(8), "WEBP")) {
    return "a WebP image";
  }
  if (StartsWith(data, "GIF8")) return "a GIF image";
  return {};
}

// The marker, the length and the payload's header; the caller appends the rest of the payload.
void StartSegment(std::vector<std::uint8_t>& out, std::uint8_t marker, std::string_view header,
                  std::size_t payload_size) {
  // The length field counts its own two bytes but not the marker. It has 16 bits, so callers must
  // keep payload_size within kMaxSegmentPayload: 65533 gives 65535, the largest value that fits.
  std::size_t length = 2 + payload_size;
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), header.begin(), header.end());
}

}  // namespace

bool IsExif(const Segment& s) { return s.marker == kAPP1 && StartsWith(s.payload, kExifHeader); }

bool IsXmp(const Segment& s) {
  return s.marker == kAPP1 &&
         (StartsWith(s.payload, kXmpHeader) || StartsWith(s.payload, kXmpExtensionHeader));
}

bool IsPhotoshop(const Segment& s) {
  return s.marker == kAPP13 && StartsWith(s.payload, kPhotoshopHeader);
}

// A Step starts out as kMalformed, so the branches that return after setting only a problem text
// report that kind.
Step NextSegment(std::span<const std::uint8_t> data, std::size_t pos) {
  Step step;
  // The number handed back is the total length data must reach, counted from its start, not the
  // count of bytes still to come.
  auto need = [&](std::size_t n) {
    step.kind = Step::Kind::kNeedMore;
    step.next = n;
    return step;
  };
  if (pos >= data.size()) return need(pos + 1);
  if (data[pos] != 0xFF) {
    step.problem = fmt::format("malformed JPEG: no marker at offset {}", pos);
    return step;
  }
  // Any number of 0xFF fill bytes may stand before the marker code.
  std::size_t at = pos;
  while (at + 1 < data.size() && data[at + 1] == 0xFF) ++at;
  if (at + 1 >= data.size()) return need(at + 2);
  std::uint8_t marker = data[at + 1];
  step.segment.marker = marker;
  if (marker == 0x00) {
    step.problem = fmt::format("malformed JPEG: invalid marker 0xFF00 at offset {}", at);
    return step;
  }
  // Here `next` is the 0xFF directly before the marker code, so fill bytes ahead of SOS are left
  // behind.
  if (marker == kSOS) {
    step.kind = Step::Kind::kScan;
    step.next = at;
    return step;
  }
  if (marker == kEOI || IsBareMarker(marker)) {
    step.kind = marker == kEOI ? Step::Kind::kImageEnd : Step::Kind::kSegment;
    step.segment.bytes = data.subspan(at, 2);
    step.next = at + 2;
    return step;
  }
  // Two marker bytes and two length bytes must be present before the length can be read.
  if (data.size() - at < 4) return need(at + 4);
  std::size_t length = Get16(ByteOrder::kBig, data.data() + at + 2);
  if (length < 2) {
    step.problem = fmt::format("malformed JPEG: segment 0xFF{:02X} at offset {} declares length {}",
                               marker, at, length);
    return step;
  }
  // Subtracting from the size cannot wrap, since four bytes from `at` are known to exist. With at
  // = 20 and a declared length of 16, the data must reach 38 bytes.
  if (data.size() - at - 2 < length) return need(at + 2 + length);
  step.kind = Step::Kind::kSegment;
  step.segment.bytes = data.subspan(at, 2 + length);
  step.segment.payload = data.subspan(at + 4, length - 2);
  step.next = at + 2 + length;
  return step;
}

Status CheckJpegStart(std::span<const std::uint8_t> data) {
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == kSOI) return {};
  std::string_view other = OtherFormat(data);
  if (!other.empty()) return Error(fmt::format("not a JPEG file: the content is {}", other));
  return Error("not a JPEG file");
}

Result<JpegFile> ParseJpeg(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxInputSize) {
    return TooLarge(data.size());
  }
  if (auto ok = CheckJpegStart(data); !ok) return std::move(ok).error();
  JpegFile file;
  // The first segment begins right after the two SOI bytes.
  std::size_t pos = 2;
  while (pos < data.size()) {
    Step step = NextSegment(data, pos);
    switch (step.kind) {
      case Step::Kind::kSegment:
        file.segments.push_back(step.segment);
        pos = step.next;
        break;
      case Step::Kind::kScan:
        file.tail = data.subspan(step.next);
        return file;
      // For this kind `next` lies just after the marker, so going back two bytes keeps the EOI
      // itself in the tail.
      case Step::Kind::kImageEnd:
        // Nothing behind an early EOI is part of the image, but it may be someone's data.
        file.tail = data.subspan(step.next - 2);
        return file;
      // The whole input is already here, so a wish for more bytes means truncation.
      case Step::Kind::kNeedMore:
        return Error(fmt::format("malformed JPEG: segment at offset {} is cut short", pos));
      case Step::Kind::kMalformed:
        return Error(std::move(step.problem));
    }
  }
  // Input that stops exactly at a segment boundary is accepted, with an empty tail.
  return file;
}

Result<std::vector<std::uint8_t>> WriteJpeg(const JpegFile& file,
                                            std::span<const std::uint8_t> tiff) {
  // Passing the tail's size as extra lets the append below fit into the capacity already reserved.
  auto out = WriteJpegHead(file, tiff, file.tail.size());
  if (!out) return out;
  out->insert(out->end(), file.tail.begin(), file.tail.end());
  return out;
}

Result<std::vector<std::uint8_t>> WriteJpegHead(const JpegFile& file,
                                                std::span<const std::uint8_t> tiff,
                                                std::size_t extra) {
  // With the six header bytes, a block may have at most 65527 bytes.
  if (kExifHeader.size() + tiff.size() > kMaxSegmentPayload) {
    return Error(fmt::format("Exif block too large: {} bytes, at most {} fit in one segment",
                             tiff.size(), kMaxSegmentPayload - kExifHeader.size()));
  }
  // Photoshop resources may be spread over several APP13 segments; they are joined into one.
  std::size_t photoshop_size = 0;
  int photoshop_count = 0;
  // Two bytes for SOI and four for the Exif marker and length; old Exif segments are not counted
  // because they are not copied.
  std::size_t size = 2 + 4 + kExifHeader.size() + tiff.size() + extra;
  for (const Segment& s : file.segments) {
    if (IsPhotoshop(s)) {
      // This cannot wrap, because IsPhotoshop has matched the full header at the start of the
      // payload.
      photoshop_size += s.payload.size() - kPhotoshopHeader.size();
      ++photoshop_count;
    } else if (!IsExif(s)) {
      size += s.bytes.size();
    }
  }
  if (photoshop_count > 0 && kPhotoshopHeader.size() + photoshop_size > kMaxSegmentPayload) {
    return Error(
        fmt::format("Photoshop resources too large: {} bytes, at most {} fit in one segment",
                    photoshop_size, kMaxSegmentPayload - kPhotoshopHeader.size()));
  }
  if (photoshop_count > 0) size += 4 + kPhotoshopHeader.size() + photoshop_size;

  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.push_back(0xFF);
  out.push_back(kSOI);
  StartSegment(out, kAPP1, kExifHeader, kExifHeader.size() + tiff.size());
  out.insert(out.end(), tiff.begin(), tiff.end());
  for (const Segment& s : file.segments) {
    if (IsXmp(s)) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  // A lone Photoshop segment is copied unchanged; only several need a new length and a single
  // shared header.
  if (photoshop_count == 1) {
    auto s = std::find_if(file.segments.begin(), file.segments.end(), IsPhotoshop);
    out.insert(out.end(), s->bytes.begin(), s->bytes.end());
  } else if (photoshop_count > 1) {
    StartSegment(out, kAPP13, kPhotoshopHeader, kPhotoshopHeader.size() + photoshop_size);
    for (const Segment& s : file.segments) {
      if (!IsPhotoshop(s)) continue;
      auto body = s.payload.subspan(kPhotoshopHeader.size());
      out.insert(out.end(), body.begin(), body.end());
    }
  }
  // What is left keeps its input order, including bare markers and APP13 segments without the
  // Photoshop header. A JFIF segment thus ends up behind the Exif one.
  for (const Segment& s : file.segments) {
    if (IsExif(s) || IsXmp(s) || IsPhotoshop(s)) continue;
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  return out;
}

}  // namespace lodemark::exifgps
