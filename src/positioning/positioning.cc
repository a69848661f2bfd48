/*
 * Gets one fix from GeoClue 0.x, GeoClue 2 or both, as the mode asks. Acquire settles the limit
 * and the deadline once, then calls the services through the Services it is given, which
 * RealServices binds to the real ones. In auto mode only an error of kind kUnavailable leads on to
 * GeoClue 2.
 */
#include "positioning/positioning.h"

#include "base/logging.h"
#include "fix/fix.h"
#include "geoclue/geoclue.h"
#include "geoclue2/geoclue2.h"

namespace lodemark::positioning {

using std::chrono::steady_clock;

Services RealServices() {
  return Services{
      .geoclue0 = [](const Canceller& c, Duration limit) { return geoclue::Acquire(c, limit); },
      .geoclue2 = [](const Canceller& c, steady_clock::time_point deadline,
                     Duration limit) { return geoclue2::Acquire(c, deadline, limit); },
  };
}

Result<fix::Fix> Acquire(const Canceller& cancel, cfg::Positioning mode, Duration limit,
                         const Services& services) {
  limit = fix::effectiveLimit(limit);
  // Taken before the providers are tried, so that the time they took comes off GeoClue 2's.
  const steady_clock::time_point deadline = fix::deadlineAfter(steady_clock::now(), limit);
  switch (mode) {
    case cfg::Positioning::kGeoclue0:
      return services.geoclue0(cancel, limit);
    case cfg::Positioning::kGeoclue2:
      return services.geoclue2(cancel, deadline, limit);
    case cfg::Positioning::kAuto:
      break;
  }
  Result<fix::Fix> fix = services.geoclue0(cancel, limit);
  // A fix ends the pass here, and so does any other error, such as a cancel or a wait without a
  // lock.
  if (fix || !fix.error().Is(ErrorKind::kUnavailable)) return fix;
  Result<fix::Fix> other = services.geoclue2(cancel, deadline, limit);
  if (other || !other.error().Is(ErrorKind::kUnavailable)) return other;
  // Logged because the caller gets only the first error and this reason would be lost.
  logging::Print(other.error().message());
  return fix;
}

}  // namespace lodemark::positioning
