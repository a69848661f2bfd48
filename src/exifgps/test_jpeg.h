// Small JPEG files built byte by byte (their Exif blocks with tiff/test_tiff.h), for the tests
// and the benchmark; and the invariants SetGPS keeps on any input, checked alike by the tests and
// the fuzzer (so nothing here may need gtest).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exifgps/exifgps.h"
#include "exifgps/jpeg.h"
#include "tiff/test_tiff.h"

namespace lodemark::exifgps::test {

using namespace tiff;
using namespace tiff::test;

inline Bytes Segment(std::uint8_t marker, const Bytes& payload) {
  std::size_t length = payload.size() + 2;
  // Reserved in one go: inserting into a 4-byte vector trips GCC 12's -Warray-bounds at -O2.
  Bytes out;
  out.reserve(payload.size() + 4);
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes ExifSegment(const Bytes& tiff) {
  return Segment(0xE1, Concat({B({"Exif\0\0", 6}), tiff}));
}

inline const Bytes kSOI{0xFF, 0xD8};
inline const Bytes kApp0 = Segment(0xE0, B({"JFIF\0\1\1\0\0\1\0\1\0\0", 14}));
inline const Bytes kQuantTable = Segment(0xDB, Bytes(65, 1));
// An SOS segment, entropy-coded bytes with a stuffed 0xFF and a restart marker, EOI, and a few
// bytes behind EOI: everything a rewrite has to carry over untouched.
inline const Bytes kScan{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12,
                         0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD9, 'x',  'y'};

// SOI, the segments, then kScan.
inline Bytes Jpeg(std::initializer_list<Bytes> segments) {
  Bytes out = kSOI;
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), kScan.begin(), kScan.end());
  return out;
}

// The TIFF block of the file's first Exif segment; empty when it has none.
inline std::span<const std::uint8_t> FirstExifBytes(const JpegFile& file) {
  auto s = std::find_if(file.segments.begin(), file.segments.end(), IsExif);
  if (s == file.segments.end()) return {};
  return s->payload.subspan(kExifHeader.size());
}

// The first invariant that reading `in`, or writing `pos` into it, breaks, described; empty when
// all hold. Beyond not crashing: the prefix ReadMetadataPrefix reads agrees with the whole
// input (and so does the new file planned from it), whatever SetGPS returns holds the position
// written and the input's scan unchanged, an Exif block that parses is kept at its offsets but for
// the 4 bytes AppendGps rewrites, and writing the same position again changes nothing.
inline std::string BrokenInvariant(std::span<const std::uint8_t> in, const Position& pos) {
  auto same = [](const std::optional<Position>& a, const std::optional<Position>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a ||
           (a->lat == b->lat && a->lon == b->lon && a->has_alt == b->has_alt && a->alt == b->alt);
  };
  auto found = ReadGPS(in);
  if (HasGPS(in) != found.has_value()) return "HasGPS differs from ReadGPS";

  // The input behind a file descriptor, as a tagging pass reads it.
  static const int fd = memfd_create("exifgps-input", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    return "cannot set up a memory file";
  }
  auto out = SetGPS(in, pos);
  if (auto prefix = ReadMetadataPrefix(fd, in.size())) {
    if (prefix->size() > in.size() || !std::equal(prefix->begin(), prefix->end(), in.begin())) {
      return "prefix is not a prefix";
    }
    if (!same(ReadGPS(*prefix), found)) return "prefix reads another position";
    if (!same(ReadMetadata(*prefix).position, found)) return "ReadMetadata differs from ReadGPS";
    // What the check passes, the write never refuses for its content.
    if (CanSetGPS(*prefix) && !out) {
      return "SetGPS refuses a file the check passed: " + out.error().message();
    }
    // A plan made from the prefix, the rest copied from the input, is the whole new file.
    auto planned = SetGPSHead(*prefix, pos);
    if (planned.has_value() != out.has_value()) return "the prefix plans otherwise than the file";
    if (planned) {
      if (planned->tail_offset > in.size()) return "the prefix's tail lies past the input";
      std::vector<std::uint8_t> joined = planned->head;
      joined.insert(joined.end(), in.begin() + static_cast<std::ptrdiff_t>(planned->tail_offset),
                    in.end());
      if (joined != *out) return "the prefix's plan differs from SetGPS";
    }
  } else if (found) {
    return "unreadable prefix of a file with a position";
  }

  if (!out) return "";
  auto read = ReadGPS(*out);
  if (!read) return "no position after SetGPS";
  if (!(std::fabs(read->lat - pos.lat) <= 2e-10 && std::fabs(read->lon - pos.lon) <= 2e-10)) {
    return "another position after SetGPS";
  }
  if (pos.has_alt && !read->has_alt) return "altitude lost";

  // The input from its first SOS on (or its EOI) ends the output unchanged.
  auto file = ParseJpeg(in);
  if (!file) return "SetGPS took a file that does not parse";
  if (out->size() < file->tail.size() ||
      !std::equal(file->tail.begin(), file->tail.end(), out->end() - file->tail.size())) {
    return "scan data changed";
  }

  auto old_block = FirstExifBytes(*file);
  if (ParseExif(old_block)) {
    auto written = ParseJpeg(*out);
    if (!written) return "SetGPS wrote a file that does not parse";
    auto changed = ChangedInPlace(old_block, FirstExifBytes(*written));
    if (!changed.empty()) {
      std::string what = "the old Exif block changed at offsets";
      for (std::size_t i = 0; i < changed.size() && i < 8; ++i) {
        what += " " + std::to_string(changed[i]);
      }
      if (changed.size() > 8) what += " and " + std::to_string(changed.size() - 8) + " more";
      return what;
    }
  }

  auto again = SetGPS(*out, pos);
  if (!again) return "SetGPS refuses its own output: " + again.error().message();
  if (*again != *out) return "SetGPS of its own output changes it";
  return "";
}

}  // namespace lodemark::exifgps::test
