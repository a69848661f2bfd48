// Provider reports: how one becomes a fix, which fix ends the wait, and the providers' names
// and match rules.
#include <fmt/format.h>

#include <cmath>

#include "geoclue/geoclue_internal.h"

namespace lodemark::geoclue {

std::optional<fix::Fix> parseFix(const Report& r, std::string_view name,
                                 std::chrono::system_clock::time_point now) {
  constexpr int32_t kHasLat = 1, kHasLon = 2, kHasAlt = 4;
  if ((r.fields & kHasLat) == 0 || (r.fields & kHasLon) == 0) return std::nullopt;
  // Written so that NaN fails too: a NaN position must never reach a picture.
  if (!fix::OnEarth(r.lat, r.lon)) return std::nullopt;
  fix::Fix f;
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

bool gpsEnough(const fix::Fix& f) { return f.provider == "Hybris"; }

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
