// Position fixes from the phone's GeoClue 0.x providers on the user's session bus.
//
// Two providers are used, "MLSDB" (org.freedesktop.Geoclue.Providers.Mlsdb, network based) and
// "Hybris" (org.freedesktop.Geoclue.Providers.Hybris, satellite based). Holding a reference on a
// provider keeps it switched on, so a wait takes one reference on each and gives them back at
// its end; between those, positioning costs battery.
#pragma once

#include "base/cancel.h"
#include "base/duration.h"
#include "base/result.h"
#include "fix/fix.h"

namespace lodemark::geoclue {

// Opens a positioning session on a new private session-bus connection, collects fixes and
// returns the best one (the highest accuracy level, then the smallest horizontal error) as soon
// as it comes from "Hybris", or the best one seen when the limit passes, the caller cancels or
// the bus goes away. Stale fixes (fix::Freshness, the session beginning at the call) are never
// collected: a provider's first answer taken more than fix::kStaleAfter before the call, or a
// later one whose time has not moved on from it, neither ends the wait nor is returned, and
// only such fixes fail as no fix at all does. limit <= 0
// means 15 minutes. The limit counts from after the session is open: a provider that is slow
// to start does not shorten the wait, and cancellation is not looked at while opening.
//
// Logs "geoclue listening <name>" per held provider, "gps <fix>" whenever the best fix changes,
// "gps stale <fix>, taken <age> before the pass: not used" once per provider and stale fix.
// Fails, with no fix seen, with the session's opening error ("session bus: ...",
// "no geoclue providers", both of kind ErrorKind::kUnavailable; a refused match rule), "no lock
// within <limit>", "context canceled" (Error::Cancelled()) or "dbus closed". Before it returns, the
// references have been given back and the connection closed, on every way out.
Result<fix::Fix> Acquire(const Canceller& cancel, Duration limit);

}  // namespace lodemark::geoclue
