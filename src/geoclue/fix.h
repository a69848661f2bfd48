// One position fix, as the positioning session hands it to the rest of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lodemark::geoclue {

struct Fix {
  double lat = 0;  // degrees, never beyond 90 in magnitude
  double lon = 0;  // degrees, never beyond 180 in magnitude
  double alt = 0;  // as the provider reports it; 0 when !has_alt
  bool has_alt = false;
  std::chrono::system_clock::time_point time{};  // when the fix was taken (UTC)
  int32_t level = 0;                             // accuracy level; larger is better
  double horizontal = 0;                         // metres; 0 or less: not given
  std::string provider;                          // "MLSDB", "Hybris", an object path, or "GeoClue2"

  // "lat=%.6f lon=%.6f acc=%.0fm level=%d src=%s", then " alt=%.1f" when has_alt.
  std::string String() const;
};

}  // namespace lodemark::geoclue
