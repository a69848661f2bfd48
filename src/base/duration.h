// Durations are signed 64-bit counts of nanoseconds everywhere (configuration, time limits, file
// ages). Their text form is the one every log line prints: "0s", "300ms", "1.5µs", "1m30s",
// "2h0m0s", "-5s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lodemark {

using Duration = std::chrono::nanoseconds;

// Parses an optionally signed sequence of number+unit elements ("1h30m", "1.5h", "-5m", "300ms";
// units ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h). The bare text "0" is zero. Errors read
// "time: invalid duration \"...\"", "time: missing unit in duration \"...\"" or
// "time: unknown unit \"d\" in duration \"2d\"", with the whole text quoted.
Result<Duration> ParseDuration(std::string_view text);

// The text form described above.
std::string FormatDuration(Duration d);

}  // namespace lodemark
