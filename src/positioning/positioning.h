// The one place that picks the positioning service for a pass: the GeoClue 0.x providers on the
// session bus, GeoClue 2 on the system bus, or the first then the second.
#pragma once

#include <chrono>
#include <functional>

#include "base/cancel.h"
#include "base/duration.h"
#include "base/result.h"
#include "cfg/cfg.h"
#include "fix/fix.h"

namespace lodemark::positioning {

// The two services, as Acquire calls them; tests put fakes here.
struct Services {
  // geoclue::Acquire: its limit starts once its session is open.
  std::function<Result<fix::Fix>(const Canceller&, Duration limit)> geoclue0;
  // geoclue2::Acquire: everything happens before deadline; limit is what its errors name.
  std::function<Result<fix::Fix>(const Canceller&, std::chrono::steady_clock::time_point,
                                 Duration limit)>
      geoclue2;
};
Services RealServices();

// One wait for a fix within limit (0 or less: 15 minutes), by mode:
//   kGeoclue0: the providers alone, exactly as geoclue::Acquire;
//   kGeoclue2: GeoClue 2 alone, for limit from now;
//   kAuto: the providers first; only when none of them could be referenced (an error of kind
//   ErrorKind::kUnavailable: "no geoclue providers", the session bus unreachable) GeoClue 2,
//   for what is left of limit counted from the call. When GeoClue 2 cannot be reached or
//   refuses the client as well, its reason is logged as one line and the providers' error is
//   returned; otherwise GeoClue 2's outcome is.
Result<fix::Fix> Acquire(const Canceller& cancel, cfg::Positioning mode, Duration limit,
                         const Services& services);

}  // namespace lodemark::positioning
