// Fixes: their text form and how two compare; the limit of a wait for one.
#include "fix/fix.h"

#include <fmt/format.h>

namespace lodemark::fix {

using std::chrono::steady_clock;

std::string Fix::String() const {
  std::string s = fmt::format("lat={:.6f} lon={:.6f} acc={:.0f}m level={} src={}", lat, lon,
                              horizontal, level, provider);
  if (has_alt) s += fmt::format(" alt={:.1f}", alt);
  return s;
}

bool Better(const Fix& a, const Fix& b) {
  if (a.level != b.level) return a.level > b.level;
  constexpr double kNotGiven = 1e9;
  auto horizontal = [](const Fix& f) { return f.horizontal > 0 ? f.horizontal : kNotGiven; };
  return horizontal(a) < horizontal(b);
}

Duration effectiveLimit(Duration limit) { return limit > Duration::zero() ? limit : kDefaultLimit; }

steady_clock::time_point deadlineAfter(steady_clock::time_point now, Duration limit) {
  const auto room = steady_clock::time_point::max() - now;
  return limit >= room ? steady_clock::time_point::max() : now + limit;
}

}  // namespace lodemark::fix
