// ReadGPS, ReadMetadataPrefix and SetGPS on arbitrary bytes. Beyond not crashing: the prefix
// reader agrees with the whole input, whatever SetGPS returns holds the position written and
// the input's scan unchanged, an Exif block that parses is kept at its offsets but for its IFD0
// offset and GPS pointer, and writing the same position again changes nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "exifgps/bytes.h"
#include "exifgps/exifgps.h"
#include "exifgps/jpeg.h"
#include "exifgps/tiff.h"

namespace {

using lodemark::exifgps::Position;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "exifgps_fuzz: %s\n", what);
  std::abort();
}

// The input behind a file descriptor, as a tagging pass would read it.
std::optional<std::vector<std::uint8_t>> PrefixOf(std::span<const std::uint8_t> data) {
  static const int fd = memfd_create("fuzz", 0);
  Check(fd >= 0, "memfd_create");
  Check(ftruncate(fd, 0) == 0, "ftruncate");
  Check(pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()), "pwrite");
  Check(lseek(fd, 0, SEEK_SET) == 0, "lseek");
  auto prefix = lodemark::exifgps::ReadMetadataPrefix(fd);
  if (!prefix) return std::nullopt;
  return *std::move(prefix);
}

bool SamePosition(const std::optional<Position>& a, const std::optional<Position>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->lat == b->lat && a->lon == b->lon && a->has_alt == b->has_alt && a->alt == b->alt;
}

// The TIFF block of the first Exif segment; empty when there is none.
std::span<const std::uint8_t> ExifOf(const lodemark::exifgps::JpegFile& file) {
  using namespace lodemark::exifgps;
  for (const Segment& s : file.segments) {
    if (IsExif(s)) return s.payload.subspan(kExifHeader.size());
  }
  return {};
}

// Whether `now` holds `old` at the same offsets, but for the header's IFD0 offset and the value
// of a GPS pointer in old's IFD0 (which ParseExif could read).
bool KeptInPlace(std::span<const std::uint8_t> old, std::span<const std::uint8_t> now) {
  using namespace lodemark::exifgps;
  if (now.size() < old.size()) return false;
  ByteOrder order = old[0] == 'I' ? ByteOrder::kLittle : ByteOrder::kBig;
  std::vector<bool> may_change(old.size());
  std::fill(may_change.begin() + 4, may_change.begin() + 8, true);
  std::size_t ifd0 = Get32(order, &old[4]);
  std::size_t n = Get16(order, &old[ifd0]);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t entry = ifd0 + 2 + 12 * i;
    if (Get16(order, &old[entry]) != 0x8825) continue;
    std::fill(may_change.begin() + static_cast<std::ptrdiff_t>(entry + 8),
              may_change.begin() + static_cast<std::ptrdiff_t>(entry + 12), true);
  }
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old[i] != now[i] && !may_change[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace lodemark::exifgps;
  std::span<const std::uint8_t> in(bytes, size);
  auto found = ReadGPS(in);
  Check(HasGPS(in) == found.has_value(), "HasGPS differs from ReadGPS");
  if (auto prefix = PrefixOf(in)) {
    Check(prefix->size() <= size && std::equal(prefix->begin(), prefix->end(), bytes),
          "prefix is not a prefix");
    Check(SamePosition(ReadGPS(*prefix), found), "prefix reads another position");
  } else {
    Check(!found, "unreadable prefix of a file with a position");
  }

  // A position that depends on the input, so that rounding edges get their turn.
  Position pos{.lat = -33.856784,
               .lon = 151.215297,
               .alt = -12.5,
               .has_alt = size % 2 == 0,
               .time = std::chrono::system_clock::time_point{std::chrono::seconds{1709647629}}};
  if (size >= 2) {
    pos.lat = (bytes[size - 1] * 256 + bytes[size - 2]) / 65535.0 * 180 - 90;
    pos.lon = (bytes[size - 2] * 256 + bytes[size - 1]) / 65535.0 * 360 - 180;
  }
  auto out = SetGPS(in, pos);
  if (!out) return 0;
  auto read = ReadGPS(*out);
  Check(read.has_value(), "no position after SetGPS");
  Check(std::fabs(read->lat - pos.lat) <= 2e-10 && std::fabs(read->lon - pos.lon) <= 2e-10,
        "another position after SetGPS");
  Check(read->has_alt || !pos.has_alt, "altitude lost");

  // The input from its first SOS on (or its EOI) ends the output unchanged.
  auto file = ParseJpeg(in);
  Check(file.has_value(), "SetGPS took a file that does not parse");
  Check(out->size() >= file->tail.size() &&
            std::equal(file->tail.begin(), file->tail.end(), out->end() - file->tail.size()),
        "scan data changed");

  auto old_block = ExifOf(*file);
  if (ParseExif(old_block)) {
    auto written = ParseJpeg(*out);
    Check(written.has_value(), "SetGPS wrote a file that does not parse");
    Check(KeptInPlace(old_block, ExifOf(*written)), "the old Exif block changed");
  }

  auto again = SetGPS(*out, pos);
  Check(again.has_value(), "SetGPS refuses its own output");
  Check(*again == *out, "SetGPS of its own output changes it");
  return 0;
}
