// One desktop notification through the notification server on the user's session bus
// (org.freedesktop.Notifications), with the "x-nemo-" hints that the phone's home screen reads.
#pragma once

#include <string_view>

#include "base/result.h"

namespace lodemark::notify {

// Posts a notification from "Meridane" with the title and body, each trimmed of white space
// (the title "Meridane" when nothing is left), and waits for the server's answer. Uses its own
// private connection, closed on every way out. Fails with "session bus: ...",
// "error sending notification: ..." (no server, or it answered with an error) or
// "error getting uint32 ret value: ..." (the answer is not one uint32).
Status Send(std::string_view title, std::string_view body);

}  // namespace lodemark::notify
