// What every positioning service shares with the others and with the rest of the program: the
// fix a service hands over, with its text form for log lines and notifications; which of two
// fixes is the better; which fixes are too old to be used at all; and the time limit of a
// bounded wait for one. Each service decodes its own reports into fixes and decides itself when
// a fix is good enough to end its wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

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

// Both coordinates finite and within ±90 and ±180 degrees, the bounds included: a place on
// Earth. Every position read from a service or a file, and every one written, passes this.
bool OnEarth(double lat, double lon);

// True when a is better than b: a higher level, or at equal levels a strictly smaller
// horizontal accuracy (0 or less counting as 1e9). Equal fixes: false, the held one stays.
bool Better(const Fix& a, const Fix& b);

// How long before the positioning session began a fix may have been taken and still be used.
// Both services answer at once with the last fix they know, however old: the GPS provider keeps
// it for as long as its process lives, GeoClue 2 hands it to every new client. A fix written
// into a photo stays there for good, so one from before the phone was carried elsewhere must
// never be. Five minutes cover a fix that another program's use of the GPS left a moment before
// the pass, which is as good as a new one, while the phone can have gone little further than a
// walk away; a fix that the session itself brought is judged by how it came, not by its time.
inline constexpr Duration kStaleAfter = std::chrono::minutes(5);

// True when f must not be used: it was taken more than kStaleAfter before start, the moment
// the positioning session began, and it did not arrive during the session. A fix that arrived
// during the session is fresh whatever its time says, since the phone's clock (without network
// time) and the fix's may disagree by minutes or more.
bool Stale(const Fix& f, std::chrono::system_clock::time_point start, bool arrived);

// The fixes of one positioning session that may be used, for both services alike. A service
// hands it each fix it decodes, saying whether the fix is its source's first answer of the
// session (a GeoClue 0.x provider's first GetPosition reply, the first location GeoClue 2
// sets): that one may be what the source knew before the session, a later one is new once its
// time has moved on from the first one's. Sources are told apart by Fix::provider.
class Freshness {
 public:
  explicit Freshness(std::chrono::system_clock::time_point start) : start_(start) {}

  // True when f may be used, that is !Stale(f, start, arrived). f arrived during the session
  // when it is not a first answer and its time lies after that of its source's first answer's
  // fix (any time, when the first answer had none), or when its source handed in a fix of
  // that time before and it counted as arrived then. For a stale fix, the first time its
  // source hands it in, logs "gps stale <fix>, taken <age> before the pass: not used", the age
  // in whole seconds.
  bool Admit(const Fix& f, bool first);

 private:
  using Time = std::chrono::system_clock::time_point;
  Time start_;
  std::map<std::string, Time> first_;             // per source: its first answer's fix time
  std::set<std::pair<std::string, Time>> fresh_;  // fixes that counted as arrived
  std::set<std::tuple<std::string, Time, double, double>> told_;  // stale fixes logged
};

// The time limit of a wait for a fix when none is given.
inline constexpr Duration kDefaultLimit = std::chrono::minutes(15);

// limit, or kDefaultLimit for zero or less.
Duration effectiveLimit(Duration limit);

// now + limit, saturating instead of overflowing for absurd limits.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    Duration limit);

}  // namespace lodemark::fix
