// Position fixes from the GeoClue 2 service on the system bus, for systems without the GeoClue
// 0.x providers.
//
// GeoClue 2 hands each application a client object of its own; the service (and, through it,
// the desktop's location agent) decides whether "lodemark" may see the location at all. A wait
// creates one client, asks it for the exact accuracy level, starts it, and stops and deletes it
// again at its end; between those, positioning costs battery.
#pragma once

#include <chrono>

#include "base/cancel.h"
#include "base/duration.h"
#include "base/result.h"
#include "fix/fix.h"

namespace lodemark::geoclue2 {

// Opens a new private connection to the system bus, creates a client, sets its DesktopId
// "lodemark", RequestedAccuracyLevel 8 (exact), DistanceThreshold and TimeThreshold 0, starts
// it and collects the locations it reports. Returns the first fix whose accuracy is 30 m or
// better at once, else the most accurate fix seen (the earlier on equal accuracy) when the
// deadline passes or the caller cancels. Stale fixes (fix::Freshness, the session beginning
// at the call) are never collected: the client's first location, which the service may set
// from what it knew before, counts as its first answer, and a location that replaced it as new
// once its time has moved on; only stale fixes fail as no fix at all does. The whole session,
// connecting included, lies within deadline; limit is only what "no lock within <limit>" names.
//
// Logs "geoclue2 listening" once Start is answered, "gps <fix>" whenever the best fix
// changes (src=GeoClue2) and "gps stale <fix>, taken <age> before the pass: not used" once per
// stale fix. Fails, with no fix seen, with:
//   - ErrorKind::kUnavailable: the service could not be reached or refused the client:
//     "geoclue2 system bus: ...", "geoclue2 <step>: <reason>" for step CreateClient,
//     DesktopId, RequestedAccuracyLevel, DistanceThreshold, TimeThreshold, AddMatch or Start
//     (also "geoclue2 <step>: no answer within <limit>" when the deadline passes first);
//   - "no lock within <limit>" when the client was started but no location came in time;
//   - Error::Cancelled() once cancel is raised; "dbus closed" when the bus goes away.
// On every way out with a client, Stop and then DeleteClient are sent (each failure logged as
// "geoclue2 Stop: ..." or "geoclue2 DeleteClient: ...", neither keeping the other from being
// sent), and the connection is closed before Acquire returns.
Result<fix::Fix> Acquire(const Canceller& cancel, std::chrono::steady_clock::time_point deadline,
                         Duration limit);

}  // namespace lodemark::geoclue2
