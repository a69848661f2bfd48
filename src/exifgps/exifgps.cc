#include "exifgps/exifgps.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "exifgps/jpeg.h"
#include "tiff/gps.h"
#include "tiff/tiff.h"

namespace lodemark::exifgps {

using tiff::AppendGps;
using tiff::ExifBlock;
using tiff::GPSDirectory;
using tiff::ParseExif;
using tiff::Position;
using tiff::positionOf;
using tiff::WriteExif;

namespace {

// The TIFF block of the file's first Exif segment; empty when it has none.
std::span<const std::uint8_t> FirstExifBytes(const JpegFile& file) {
  auto s = std::find_if(file.segments.begin(), file.segments.end(), IsExif);
  if (s == file.segments.end()) return {};
  return s->payload.subspan(kExifHeader.size());
}

// The structure of that block, if it can be parsed.
std::optional<ExifBlock> FirstExif(const JpegFile& file) { return ParseExif(FirstExifBytes(file)); }

}  // namespace

std::optional<Position> ReadGPS(std::span<const std::uint8_t> jpeg) {
  auto file = ParseJpeg(jpeg);
  if (!file) return std::nullopt;
  auto exif = FirstExif(*file);
  if (!exif || !exif->gps) return std::nullopt;
  return positionOf(*exif->gps, exif->order);
}

bool HasGPS(std::span<const std::uint8_t> jpeg) { return ReadGPS(jpeg).has_value(); }

Metadata ReadMetadata(std::span<const std::uint8_t> jpeg) {
  auto file = ParseJpeg(jpeg);
  if (!file) return {};
  auto exif = FirstExif(*file);
  if (!exif) return {};
  Metadata m;
  if (exif->gps) m.position = positionOf(*exif->gps, exif->order);
  m.taken = tiff::CaptureTime(*exif);
  return m;
}

namespace {

// The parsed input and the TIFF block of its new Exif segment.
struct Rewrite {
  JpegFile file;
  std::vector<std::uint8_t> tiff;
};

Result<Rewrite> PrepareGPS(std::span<const std::uint8_t> jpeg, const Position& pos) {
  auto file = ParseJpeg(jpeg);
  if (!file) return std::move(file).error();
  const std::span<const std::uint8_t> old_tiff = FirstExifBytes(*file);
  const std::optional<ExifBlock> read = ParseExif(old_tiff);
  // A block that cannot be parsed cannot be carried over either: a new one takes its place,
  // holding nothing but the GPS directory. A block read keeps everything but that directory
  // where it is, so only the directory is taken from it.
  const ByteOrder order = read ? read->order : ByteOrder::kLittle;
  auto gps = GPSDirectory(read ? read->gps : std::nullopt, order, pos);
  if (!gps) return std::move(gps).error();

  // A block read keeps its bytes where they are: camera data is found by its offsets.
  constexpr std::size_t kLimit = kMaxSegmentPayload - kExifHeader.size();
  ExifBlock fresh;
  if (!read) fresh.gps = std::move(*gps);
  auto tiff = read ? AppendGps(old_tiff, *read, *gps, kLimit) : WriteExif(fresh, kLimit);
  if (!tiff) return std::move(tiff).error();
  return Rewrite{std::move(*file), std::move(*tiff)};
}

}  // namespace

Error TooLarge(std::uint64_t size) {
  return Error(
      fmt::format("JPEG file too large: {} bytes, at most {} are accepted", size, kMaxInputSize));
}

Result<std::vector<std::uint8_t>> SetGPS(std::span<const std::uint8_t> jpeg, const Position& pos) {
  auto rewrite = PrepareGPS(jpeg, pos);
  if (!rewrite) return std::move(rewrite).error();
  return WriteJpeg(rewrite->file, rewrite->tiff);
}

Result<GPSRewrite> SetGPSHead(std::span<const std::uint8_t> jpeg, const Position& pos) {
  auto rewrite = PrepareGPS(jpeg, pos);
  if (!rewrite) return std::move(rewrite).error();
  auto head = WriteJpegHead(rewrite->file, rewrite->tiff);
  if (!head) return std::move(head).error();
  // The tail is the end of the input; an input without one ends with its last segment.
  const std::span<const std::uint8_t> tail = rewrite->file.tail;
  const std::size_t tail_offset =
      tail.empty() ? jpeg.size() : static_cast<std::size_t>(tail.data() - jpeg.data());
  return GPSRewrite{std::move(*head), tail_offset};
}

Status CanSetGPS(std::span<const std::uint8_t> jpeg) {
  auto rewrite = PrepareGPS(jpeg, tiff::LargestPosition());
  if (!rewrite) return std::move(rewrite).error();
  auto head = WriteJpegHead(rewrite->file, rewrite->tiff);
  if (!head) return std::move(head).error();
  return {};
}

Result<std::vector<std::uint8_t>> ReadMetadataPrefix(int fd, std::uint64_t size) {
  if (size > kMaxInputSize) return TooLarge(size);
  // The first read takes what a camera puts before its image data (an Exif block of up to
  // 64 kB with its thumbnail, the tables) in one call; later ones go a little past what the walk
  // needs, so that the small segments after a large one cost one call together.
  constexpr std::size_t kFirstRead = 64 * 1024;
  constexpr std::size_t kReadAhead = 4096;
  std::vector<std::uint8_t> buf;
  bool at_end = false;
  auto fill = [&](std::size_t need) -> Status {
    while (buf.size() < need && !at_end) {
      std::size_t have = buf.size();
      std::size_t want = std::max(need - have, have == 0 ? kFirstRead : kReadAhead);
      buf.resize(have + want);
      ssize_t n = read(fd, buf.data() + have, want);
      int err = errno;
      buf.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && err == EINTR) continue;
      if (n < 0) return Error::FromErrno(err, "read", "JPEG metadata");
      if (n == 0) at_end = true;
      if (buf.size() > kMaxInputSize) {
        return Error(fmt::format("JPEG metadata larger than {} bytes", kMaxInputSize));
      }
    }
    return {};
  };

  if (auto ok = fill(2); !ok) return std::move(ok).error();
  if (auto ok = CheckJpegStart(buf); !ok) return std::move(ok).error();
  std::size_t pos = 2;
  for (;;) {
    Step step = NextSegment(buf, pos);
    switch (step.kind) {
      case Step::Kind::kSegment:
        pos = step.next;
        break;
      case Step::Kind::kScan:
        // With the marker: cut off before it, or in the middle of the fill bytes ahead of it,
        // the prefix would not tell where the image data begins.
        buf.resize(step.next + 2);
        return buf;
      case Step::Kind::kImageEnd:
        buf.resize(step.next);
        return buf;
      case Step::Kind::kNeedMore:
        if (at_end) return buf;
        if (auto ok = fill(step.next); !ok) return std::move(ok).error();
        break;
      case Step::Kind::kMalformed:
        // The whole file fails to parse at the same place, and so do these bytes.
        return buf;
    }
  }
}

}  // namespace lodemark::exifgps
