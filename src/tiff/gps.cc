/*
 * Turns a position into the entries of a GPS directory and reads one back. GPSDirectory drives the
 * writing: it checks the coordinates, puts latitude and longitude into the old directory or a new
 * one, then has decorateGPS add datum, altitude and time. Magnitudes are stored as unsigned
 * rationals and signs in separate reference entries, which positionOf joins again. Reading needs
 * the byte order used for writing, since the value bytes do not record it.
 */
#include "tiff/gps.h"

#include <fmt/format.h>

#include <cmath>

#include "fix/fix.h"

namespace lodemark::tiff {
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

// Numerator and denominator of the i-th rational of a value; 0/0 when not all 8 bytes are there.
std::pair<std::uint32_t, std::uint32_t> RationalAt(const Entry& e, ByteOrder order, std::size_t i) {
  if (e.value.size() / 8 <= i) return {0, 0};
  const std::uint8_t* p = e.value.data() + 8 * i;
  return {Get32(order, p), Get32(order, p + 4)};
}

// Adds degrees, minutes / 60 and seconds / 3600, so 33/1, 30/1, 45/1 gives 33.5125. One zero
// denominator, or a value cut short, makes the whole result 0. The caller must make sure that ref
// holds at least one byte. Clearing the bits 0x24 turns S (0x53), W (0x57) and their lower-case
// forms into 0x53, so one comparison covers them.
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

// Casting a double outside the 32-bit range is undefined, so both ends are cut off first. The cast
// drops a fraction, so callers round or floor beforehand.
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

Position LargestPosition() {
  return Position{.lat = -90,
                  .lon = -180,
                  .alt = -1000,
                  .has_alt = true,
                  .time = std::chrono::sys_days{std::chrono::year{2000} / 12 / 31}};
}

// Negative input gives 0, so callers pass a magnitude and keep the sign elsewhere. 12.5 becomes
// 125000/10000.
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
  // Millionths of a second, not yet rounded: 33.5125 gives d = 33, mf = 30 and s = 45000000.
  // Seconds that round up to 60 still read back right, since Coordinate sums the three parts.
  double s = (m - mf) * 60 * 1000000;
  std::vector<std::uint8_t> out;
  out.reserve(24);
  AppendRational(out, order, Saturate(d), 1);
  AppendRational(out, order, Saturate(mf), 1);
  AppendRational(out, order, Saturate(std::round(s)), 1000000);
  return out;
}

void putGPSTag(Ifd& dir, std::uint16_t tag, std::uint16_t type, std::vector<std::uint8_t> value) {
  // Worked out before the value is moved from. Types other than RATIONAL are counted in bytes,
  // which fits the BYTE and ASCII entries put here; the closing zero of a text counts too.
  auto count = static_cast<std::uint32_t>(type == kTypeRational ? value.size() / 8 : value.size());
  dir.Put(Entry::Make(tag, type, count, std::move(value)));
}

void decorateGPS(ExifBlock& exif, const Position& pos) {
  if (!exif.gps || exif.gps->entries.empty()) return;
  Ifd& gps = *exif.gps;
  ByteOrder order = exif.order;
  putGPSTag(gps, kGPSMapDatum, kTypeAscii, asciiBytes("WGS-84"));
  // A NaN altitude counts as none, since rational would turn it into 0 metres. -12.5 is stored as
  // reference 1 with 125000/10000.
  if (pos.has_alt && !std::isnan(pos.alt)) {
    putGPSTag(gps, kGPSAltitudeRef, kTypeByte, {static_cast<std::uint8_t>(pos.alt < 0 ? 1 : 0)});
    auto alt = rational(order, std::fabs(pos.alt));
    putGPSTag(gps, kGPSAltitude, kTypeRational, {alt.begin(), alt.end()});
  }
  using namespace std::chrono;
  // The division by 1e9 below needs nanoseconds, whatever the clock's own resolution. Flooring to
  // days keeps the time of day from going negative before 1970.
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
  if (!fix::OnEarth(pos.lat, pos.lon)) return Error("invalid GPS coordinates");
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
  // Has to follow the coordinates, because decorateGPS leaves an empty directory alone.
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
  if (!fix::OnEarth(pos.lat, pos.lon)) return std::nullopt;
  if (const Entry* alt = gps.Find(kGPSAltitude)) {
    auto [num, den] = RationalAt(*alt, order, 0);
    // A zero denominator, or fewer than 8 bytes, leaves the position valid but without altitude.
    if (den != 0) {
      pos.alt = static_cast<double>(num) / den;
      const Entry* ref = gps.Find(kGPSAltitudeRef);
      if (ref && !ref->value.empty() && ref->value[0] == 1) pos.alt = -pos.alt;
      pos.has_alt = true;
    }
  }
  // The date and time stamps are not read, so time stays unset.
  return pos;
}

}  // namespace lodemark::tiff
