// The follow-up pass: a request to the systemd user manager, on the user's session bus, to
// restart the one-shot timer that starts a pass a moment later. systemd watches the picture
// directories again only once a pass has exited, so a photo saved as a pass ends would wait
// for the periodic timer; the pass asks for the follow-up as its last act instead.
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
// (org.freedesktop.systemd1.Manager) and waits for the answer at most timeout. Restarting a
// timer that is already running begins its count anew, where starting it would change nothing;
// an inactive one is started. Uses its own private connection, closed on every way out. Fails
// with "session bus: ..." or "RestartUnit <unit>: <reason>" (the manager's error message, or
// "no answer within <timeout>").
Status Restart(std::string_view unit, Duration timeout = kTimeout);

}  // namespace lodemark::again
