// The systemd user units that run a scan pass periodically: a one-shot service running the
// command with "-log <log path>", and a timer starting it every scan_every. They live in the
// user's unit directory and are driven only through "systemctl --user".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "base/xdg.h"

namespace lodemark::userunit {

inline constexpr std::string_view kServiceName = "lodemark.service";
inline constexpr std::string_view kTimerName = "lodemark.timer";

// config_home/systemd/user.
std::string Dir(const UserDirs& dirs);

// One line of a unit file: section, key and value.
struct Option {
  std::string section;
  std::string key;
  std::string value;
};

// The unit-file text: sections in the order first named, each "[Section]" followed by its
// "Key=value" lines in list order, one empty line between sections, every line ending in "\n".
// Keys and values are written as they are.
std::string encodeUnit(const std::vector<Option>& options);

// Whole seconds, rounded half away from zero, at least 1: "300s".
std::string systemdSec(Duration d);

// A path as an argument word of an ExecStart line, so that systemd hands exactly this text to
// the program. Unchanged unless it needs quoting or escaping: "%" is written "%%" and "$" "$$"
// (systemd would expand specifiers and variables), and a text that is empty or holds a space,
// double quote, apostrophe or backslash goes inside double quotes, with '"' and '\' escaped by
// a backslash. Error: a control character or bytes that are not UTF-8, which a unit line cannot
// carry; a tab is refused too, as systemd refuses it in the program's path.
Result<std::string> quote(std::string_view path);

// The executable path as the first word of an ExecStart line. systemd expands specifiers there
// but not variables, and refuses quotes and backslashes in it outright: "%" is written "%%", the
// path goes inside double quotes when it holds a space. Errors: quote's, and a double quote,
// apostrophe or backslash in the path.
Result<std::string> quoteProgram(std::string_view path);

// The service unit; the start time-out is gps_timeout plus 2 minutes, at least 3 minutes.
// Errors: quote's, naming the path concerned.
Result<std::string> ServiceBody(std::string_view exe, std::string_view log_path,
                                Duration gps_timeout);
// The timer unit: first start 5s after activation, then every scan_every.
std::string TimerBody(Duration scan_every);

// Creates Dir and the log file's directory (0755) and replaces both unit files through the
// atomic file writer (0644 when new, an existing file's permission bits kept). Nothing is
// written when a unit text cannot be built or there is no config home. Errors: the directory
// creation's or the writer's, unchanged; the service file stays when the timer file fails.
Status Write(const UserDirs& dirs, const std::string& exe, const std::string& log_path,
             Duration scan_every, Duration gps_timeout);

// Runs "systemctl --user <args>" found through PATH, with no input and no time limit. Error
// "systemctl --user <args>: <output>", the output being stdout and stderr together, trimmed,
// or when that is empty the reason: "exit status N", "signal: <name>", or
// "exec: \"systemctl\": executable file not found in $PATH" and the like.
Status systemctl(const std::vector<std::string>& args);

// Stops the service if running, reloads, enables and starts the timer. Error: that of the first
// failing step after the stop.
Status Enable();
// Stops and disables both units and reloads; every failure is passed over.
void Disable();
// Deletes both unit files and reloads; every failure is passed over.
void Remove(const UserDirs& dirs);

// Write, then Enable. Nothing already done is undone on failure.
Status Install(const UserDirs& dirs, const std::string& exe, const std::string& log_path,
               Duration scan_every, Duration gps_timeout);
// Disable, then Remove. Cannot fail: nothing installed, or no user manager, is fine.
void Uninstall(const UserDirs& dirs);

}  // namespace lodemark::userunit
