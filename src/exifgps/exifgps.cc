#include "exifgps/exifgps.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "exifgps/gps.h"
#include "exifgps/jpeg.h"

namespace lodemark::exifgps {
namespace {

constexpr std::uint16_t kGPSVersionID = 0x0000;
constexpr std::uint16_t kGPSLatitudeRef = 0x0001;
constexpr std::uint16_t kGPSLatitude = 0x0002;
constexpr std::uint16_t kGPSLongitudeRef = 0x0003;
constexpr std::uint16_t kGPSLongitude = 0x0004;
constexpr std::uint16_t kGPSAltitudeRef = 0x0005;
constexpr std::uint16_t kGPSAltitude = 0x0006;
constexpr std::uint16_t kGPSTimeStamp = 0x0007;
constexpr std::uint16_t kGPSMapDatum = 0x0012;
constexpr std::uint16_t kGPSDateStamp = 0x001D;

// The TIFF block of the file's first Exif segment; empty when it has none.
std::span<const std::uint8_t> FirstExifBytes(const JpegFile& file) {
  auto s = std::find_if(file.segments.begin(), file.segments.end(), IsExif);
  if (s == file.segments.end()) return {};
  return s->payload.subspan(kExifHeader.size());
}

// The structure of that block, if it can be parsed.
std::optional<ExifBlock> FirstExif(const JpegFile& file) { return ParseExif(FirstExifBytes(file)); }

// Numerator and denominator of the i-th rational of a value; 0/0 when not all 8 bytes are there.
std::pair<std::uint32_t, std::uint32_t> RationalAt(const Entry& e, ByteOrder order, std::size_t i) {
  if (e.value.size() / 8 <= i) return {0, 0};
  const std::uint8_t* p = e.value.data() + 8 * i;
  return {Get32(order, p), Get32(order, p + 4)};
}

double Coordinate(const Entry& value, const Entry& ref, ByteOrder order) {
  double sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    auto [num, den] = RationalAt(value, order, i);
    if (den == 0) return 0;
    sum += static_cast<double>(num) / den / std::pow(60.0, static_cast<double>(i));
  }
  // "S" and "W" in either case.
  return (ref.value[0] & ~0x24) == 0x53 ? -sum : sum;
}

std::uint32_t Saturate(double v) {
  if (!(v > 0)) return 0;  // NaN as well
  if (v >= 4294967296.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

void AppendRational(std::vector<std::uint8_t>& out, ByteOrder order, std::uint32_t num,
                    std::uint32_t den) {
  std::size_t at = out.size();
  out.resize(at + 8);
  Put32(order, &out[at], num);
  Put32(order, &out[at + 4], den);
}

}  // namespace

std::array<std::uint8_t, 8> rational(ByteOrder order, double v) {
  std::array<std::uint8_t, 8> out;
  Put32(order, &out[0], Saturate(std::round(v * 10000)));
  Put32(order, &out[4], 10000);
  return out;
}

std::vector<std::uint8_t> rationals(ByteOrder order, std::initializer_list<double> values) {
  std::vector<std::uint8_t> out;
  out.reserve(8 * values.size());
  for (double v : values) {
    auto r = rational(order, v);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

std::vector<std::uint8_t> asciiBytes(std::string_view text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> degreesMinutesSeconds(ByteOrder order, double x) {
  double a = std::fabs(x);
  double d = std::floor(a);
  double m = (a - d) * 60;
  double mf = std::floor(m);
  double s = (m - mf) * 60 * 1000000;
  std::vector<std::uint8_t> out;
  out.reserve(24);
  AppendRational(out, order, Saturate(d), 1);
  AppendRational(out, order, Saturate(mf), 1);
  AppendRational(out, order, Saturate(std::round(s)), 1000000);
  return out;
}

bool validCoordinates(double lat, double lon) {
  // Comparisons with NaN are false, and infinities fall outside the ranges.
  return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

void putGPSTag(Ifd& dir, std::uint16_t tag, std::uint16_t type, std::vector<std::uint8_t> value) {
  auto count = static_cast<std::uint32_t>(type == kTypeRational ? value.size() / 8 : value.size());
  dir.Put(Entry::Make(tag, type, count, std::move(value)));
}

void decorateGPS(ExifBlock& exif, const Position& pos) {
  if (!exif.gps || exif.gps->entries.empty()) return;
  Ifd& gps = *exif.gps;
  ByteOrder order = exif.order;
  putGPSTag(gps, kGPSMapDatum, kTypeAscii, asciiBytes("WGS-84"));
  if (pos.has_alt && !std::isnan(pos.alt)) {
    putGPSTag(gps, kGPSAltitudeRef, kTypeByte, {static_cast<std::uint8_t>(pos.alt < 0 ? 1 : 0)});
    auto alt = rational(order, std::fabs(pos.alt));
    putGPSTag(gps, kGPSAltitude, kTypeRational, {alt.begin(), alt.end()});
  }
  using namespace std::chrono;
  auto when = time_point_cast<nanoseconds>(pos.time.value_or(system_clock::now()));
  auto day = floor<days>(when);
  year_month_day date{day};
  hh_mm_ss clock{when - day};
  double seconds = static_cast<double>(clock.seconds().count()) +
                   static_cast<double>(clock.subseconds().count()) / 1e9;
  putGPSTag(gps, kGPSTimeStamp, kTypeRational,
            rationals(order, {static_cast<double>(clock.hours().count()),
                              static_cast<double>(clock.minutes().count()), seconds}));
  putGPSTag(gps, kGPSDateStamp, kTypeAscii,
            asciiBytes(fmt::format("{:04}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()),
                                   static_cast<unsigned>(date.day()))));
}

Result<Ifd> GPSDirectory(std::optional<Ifd> old, ByteOrder order, const Position& pos) {
  if (!validCoordinates(pos.lat, pos.lon)) return Error("invalid GPS coordinates");
  ExifBlock exif;
  exif.order = order;
  exif.gps = std::move(old);
  if (!exif.gps) exif.gps.emplace();
  Ifd& gps = *exif.gps;
  if (!gps.Find(kGPSVersionID)) putGPSTag(gps, kGPSVersionID, kTypeByte, {2, 3, 0, 0});
  putGPSTag(gps, kGPSLatitudeRef, kTypeAscii, asciiBytes(pos.lat < 0 ? "S" : "N"));
  putGPSTag(gps, kGPSLatitude, kTypeRational, degreesMinutesSeconds(order, pos.lat));
  putGPSTag(gps, kGPSLongitudeRef, kTypeAscii, asciiBytes(pos.lon < 0 ? "W" : "E"));
  putGPSTag(gps, kGPSLongitude, kTypeRational, degreesMinutesSeconds(order, pos.lon));
  decorateGPS(exif, pos);
  return std::move(gps);
}

std::optional<Position> positionOf(const Ifd& gps, ByteOrder order) {
  const Entry* lat_ref = gps.Find(kGPSLatitudeRef);
  const Entry* lat = gps.Find(kGPSLatitude);
  const Entry* lon_ref = gps.Find(kGPSLongitudeRef);
  const Entry* lon = gps.Find(kGPSLongitude);
  if (!lat_ref || lat_ref->value.empty() || !lon_ref || lon_ref->value.empty()) {
    return std::nullopt;
  }
  for (const Entry* e : {lat, lon}) {
    if (!e || e->type != kTypeRational || e->count != 3) return std::nullopt;
  }
  Position pos;
  pos.lat = Coordinate(*lat, *lat_ref, order);
  pos.lon = Coordinate(*lon, *lon_ref, order);
  if (!validCoordinates(pos.lat, pos.lon)) return std::nullopt;
  if (const Entry* alt = gps.Find(kGPSAltitude)) {
    auto [num, den] = RationalAt(*alt, order, 0);
    if (den != 0) {
      pos.alt = static_cast<double>(num) / den;
      const Entry* ref = gps.Find(kGPSAltitudeRef);
      if (ref && !ref->value.empty() && ref->value[0] == 1) pos.alt = -pos.alt;
      pos.has_alt = true;
    }
  }
  return pos;
}

std::optional<Position> ReadGPS(std::span<const std::uint8_t> jpeg) {
  auto file = ParseJpeg(jpeg);
  if (!file) return std::nullopt;
  auto exif = FirstExif(*file);
  if (!exif || !exif->gps) return std::nullopt;
  return positionOf(*exif->gps, exif->order);
}

bool HasGPS(std::span<const std::uint8_t> jpeg) { return ReadGPS(jpeg).has_value(); }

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

Result<std::vector<std::uint8_t>> ReadMetadataPrefix(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::FromErrno(errno, "read", "JPEG metadata");
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxInputSize) {
    return TooLarge(static_cast<std::uint64_t>(st.st_size));
  }
  // Reads go a little past what the walk needs, so that the small segments before the Exif
  // one and the few after it cost one system call together.
  constexpr std::size_t kReadAhead = 4096;
  std::vector<std::uint8_t> buf;
  bool at_end = false;
  auto fill = [&](std::size_t need) -> Status {
    while (buf.size() < need && !at_end) {
      std::size_t have = buf.size();
      std::size_t want = std::max(need - have, kReadAhead);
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
        // Before any fill bytes ahead of the SOS marker: cut off in the middle of them, the
        // prefix would look truncated.
        buf.resize(pos);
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
