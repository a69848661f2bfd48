// The follow-up pass: a request to the systemd user manager, on the user's session bus or on
// its own socket, to restart the one-shot timer that starts a pass a moment later. systemd
// watches the picture directories again only once a pass has exited, so a photo saved as a
// pass ends would wait for the periodic timer; the pass asks for the follow-up as its last act
// instead.
#pragma once

#include <chrono>
#include <string_view>

#include "base/duration.h"
#include "base/result.h"

namespace lodemark::again {

// How long a restart waits for the manager's answer: it is the last thing a pass does, and a
// manager that does not answer must not hold the pass up.
inline constexpr Duration kTimeout = std::chrono::seconds(3);

// Calls RestartUnit(unit, "replace") on org.freedesktop.systemd1 /org/freedesktop/systemd1
// (org.freedesktop.systemd1.Manager) and waits for the answer at most timeout in all.
// Restarting a timer that is already running begins its count anew, where starting it would
// change nothing; an inactive one is started. It asks on the session bus, and where that bus
// answers that no org.freedesktop.systemd1 is there (ServiceUnknown: a bus that the desktop
// started, which the manager never joined) or there is no session bus, it asks again on the
// manager's own socket (bus::OpenUserManager) in the time left. Each connection is its own,
// closed on every way out. Fails with "session bus: ..." or "RestartUnit <unit>: <reason>"
// (the manager's error message, or "no answer within <timeout>"): the session bus's failure
// when the manager's socket cannot be reached either, else the manager's answer there.
Status Restart(std::string_view unit, Duration timeout = kTimeout);

}  // namespace lodemark::again
