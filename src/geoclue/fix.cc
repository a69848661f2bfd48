// Fixes: their text form, how a report becomes one, and how two compare.
#include "geoclue/fix.h"

#include <fmt/format.h>

#include <cmath>

#include "geoclue/geoclue_internal.h"

namespace lodemark::geoclue {

std::string Fix::String() const {
  std::string s = fmt::format("lat={:.6f} lon={:.6f} acc={:.0f}m level={} src={}", lat, lon,
                              horizontal, level, provider);
  if (has_alt) s += fmt::format(" alt={:.1f}", alt);
  return s;
}

std::optional<Fix> parseFix(const Report& r, std::string_view name,
                            std::chrono::system_clock::time_point now) {
  constexpr int32_t kHasLat = 1, kHasLon = 2, kHasAlt = 4;
  if ((r.fields & kHasLat) == 0 || (r.fields & kHasLon) == 0) return std::nullopt;
  // Written so that NaN fails too: a NaN position must never reach a picture.
  if (!(std::fabs(r.lat) <= 90) || !(std::fabs(r.lon) <= 180)) return std::nullopt;
  Fix f;
  f.lat = r.lat;
  f.lon = r.lon;
  f.time = r.timestamp == 0 ? now
                            : std::chrono::system_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::seconds(r.timestamp)));
  f.level = r.accuracy.level;
  f.horizontal = r.accuracy.horizontal;
  f.provider = std::string(name);
  // An infinite altitude is as meaningless as NaN and cannot be written as an Exif rational.
  if ((r.fields & kHasAlt) != 0 && std::isfinite(r.alt)) {
    f.alt = r.alt;
    f.has_alt = true;
  }
  return f;
}

bool Better(const Fix& a, const Fix& b) {
  if (a.level != b.level) return a.level > b.level;
  constexpr double kNotGiven = 1e9;
  auto horizontal = [](const Fix& f) { return f.horizontal > 0 ? f.horizontal : kNotGiven; };
  return horizontal(a) < horizontal(b);
}

bool gpsEnough(const Fix& f) { return f.provider == "Hybris"; }

std::string nameOf(std::string_view path) {
  for (const Provider& p : kProviders) {
    if (p.path == path) return std::string(p.name);
  }
  return std::string(path);
}

std::string matchRule(const Provider& p) {
  return fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='PositionChanged'",
                     p.bus_name, p.path, kPositionInterface);
}

}  // namespace lodemark::geoclue
