// What every positioning service shares with the others and with the rest of the program: the
// fix a service hands over, with its text form for log lines and notifications; which of two
// fixes is the better; and the time limit of a bounded wait for one. Each service decodes its
// own reports into fixes and decides itself when a fix is good enough to end its wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/duration.h"

namespace lodemark::fix {

// One position fix, as a positioning session hands it to the rest of the program.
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

// True when a is better than b: a higher level, or at equal levels a strictly smaller
// horizontal accuracy (0 or less counting as 1e9). Equal fixes: false, the held one stays.
bool Better(const Fix& a, const Fix& b);

// The time limit of a wait for a fix when none is given.
inline constexpr Duration kDefaultLimit = std::chrono::minutes(15);

// limit, or kDefaultLimit for zero or less.
Duration effectiveLimit(Duration limit);

// now + limit, saturating instead of overflowing for absurd limits.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    Duration limit);

}  // namespace lodemark::fix
