// Fixes: their text form, how two compare, which are stale; the limit of a wait for one.
#include "fix/fix.h"

#include <fmt/format.h>

#include "base/logging.h"

namespace lodemark::fix {

using std::chrono::steady_clock;
using std::chrono::system_clock;

std::string Fix::String() const {
  std::string s = fmt::format("lat={:.6f} lon={:.6f} acc={:.0f}m level={} src={}", lat, lon,
                              horizontal, level, provider);
  if (has_alt) s += fmt::format(" alt={:.1f}", alt);
  return s;
}

bool OnEarth(double lat, double lon) {
  // Comparisons with NaN are false, and infinities fall outside the ranges.
  return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

bool Better(const Fix& a, const Fix& b) {
  if (a.level != b.level) return a.level > b.level;
  constexpr double kNotGiven = 1e9;
  auto horizontal = [](const Fix& f) { return f.horizontal > 0 ? f.horizontal : kNotGiven; };
  return horizontal(a) < horizontal(b);
}

bool Stale(const Fix& f, system_clock::time_point start, bool arrived) {
  return !arrived && f.time < start - kStaleAfter;
}

bool Freshness::Admit(const Fix& f, bool first) {
  bool arrived = false;
  if (first) {
    first_.try_emplace(f.provider, f.time);
  } else {
    auto it = first_.find(f.provider);
    arrived = it == first_.end() || f.time > it->second;
  }
  // The same fix may come again by another way (a poll repeating what a signal brought, or a
  // location read twice); it keeps the verdict it had.
  if (arrived) {
    fresh_.emplace(f.provider, f.time);
  } else {
    arrived = fresh_.count({f.provider, f.time}) > 0;
  }
  if (!Stale(f, start_, arrived)) return true;
  if (told_.emplace(f.provider, f.time, f.lat, f.lon).second) {
    logging::Printf("gps stale {}, taken {} before the pass: not used", f.String(),
                    FormatDuration(std::chrono::round<std::chrono::seconds>(start_ - f.time)));
  }
  return false;
}

Duration effectiveLimit(Duration limit) { return limit > Duration::zero() ? limit : kDefaultLimit; }

steady_clock::time_point deadlineAfter(steady_clock::time_point now, Duration limit) {
  const auto room = steady_clock::time_point::max() - now;
  return limit >= room ? steady_clock::time_point::max() : now + limit;
}

}  // namespace lodemark::fix
