// The systemd user units that run a scan pass: a one-shot service running the command with
// "-log <log path>", a timer starting it every scan_every, and, when the picture directories
// are watched, a path unit starting it as soon as something is saved in one of them and a
// one-shot follow-up timer that passes restart as they end. They live in the user's unit
// directory; this module drives them only through "systemctl --user" (the passes restart the
// follow-up timer themselves, on the bus).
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
inline constexpr std::string_view kPathName = "lodemark.path";
inline constexpr std::string_view kAgainName = "lodemark-again.timer";
// The variable through which the service, when watched, names the follow-up timer to its
// passes; a pass run any other way finds it unset and restarts nothing.
inline constexpr std::string_view kAgainVariable = "LODEMARK_AGAIN";
// How long after its (re)start the follow-up timer starts a pass.
inline constexpr std::string_view kAgainDelay = "2s";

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

// A directory as the value of a PathChanged= line, so that systemd watches exactly this
// directory: "%" is written "%%", and the path is given in the simplified form systemd would
// bring it to ("//", "/./" and a final "/" dropped). Errors: quote's (control characters,
// bytes that are not UTF-8), a path that is not absolute or has a ".." element (systemd refuses
// both), and one ending in white space or a backslash, which the unit-file reader would strip
// or take for a line continuation.
Result<std::string> pathValue(std::string_view path);

// The service unit; the start time-out is gps_timeout plus 2 minutes, at least 3 minutes.
// With watched set (the path unit starts it) the service has no start rate limit:
// "StartLimitIntervalSec=0" in its [Unit] section, and its passes learn the follow-up timer's
// name: "Environment=LODEMARK_AGAIN=lodemark-again.timer". Errors: quote's, naming the path
// concerned.
Result<std::string> ServiceBody(std::string_view exe, std::string_view log_path,
                                Duration gps_timeout, bool watched = false);
// The timer unit: first start 5s after activation, then every scan_every.
std::string TimerBody(Duration scan_every);
// The follow-up timer: once (re)started, it starts the service kAgainDelay later, then is
// inactive again. No [Install] section: only passes start it.
std::string AgainBody();
// The path unit: the service starts when an entry of one of watched (in the order given) is
// created, closed after writing, renamed, deleted or has its attributes changed. systemd stops
// watching while the service runs and starts again when it has ended, so that what a pass
// writes cannot start the next one. Errors: pathValue's, naming the directory.
Result<std::string> PathBody(const std::vector<std::string>& watched);

// Creates Dir and the log file's directory (0755) and replaces the unit files through the
// atomic file writer (0644 when new, an existing file's permission bits kept): the service, the
// timer, and the path unit and the follow-up timer unless watched is empty. Nothing is written when
// a unit text cannot be built or there is no config home. Errors: the directory creation's or the
// writer's, unchanged; the files written before a failing one stay.
Status Write(const UserDirs& dirs, const std::string& exe, const std::string& log_path,
             Duration scan_every, Duration gps_timeout,
             const std::vector<std::string>& watched = {});

// Runs "systemctl --user <args>" found through PATH, with no input and no time limit. Error
// "systemctl --user <args>: <output>", the output being stdout and stderr together, trimmed,
// or when that is empty the reason: "exit status N", "signal: <name>", or
// "exec: \"systemctl\": executable file not found in $PATH" and the like.
Status systemctl(const std::vector<std::string>& args);

// Stops the service if running, reloads, enables and starts the timer, then the path unit when
// watch is set. Without watch, a path unit file left by an earlier install is stopped, disabled
// and deleted before the reload, and so is a follow-up timer's (stopped and deleted). Error:
// that of the first failing step after the stops.
Status Enable(const UserDirs& dirs, bool watch);
// Stops and disables the units (the follow-up timer is only stopped) and reloads; every failure
// is passed over.
void Disable();
// Deletes the four unit files and reloads; every failure is passed over.
void Remove(const UserDirs& dirs);

// Write, then Enable (watching when watched is not empty). Nothing already done is undone on
// failure.
Status Install(const UserDirs& dirs, const std::string& exe, const std::string& log_path,
               Duration scan_every, Duration gps_timeout,
               const std::vector<std::string>& watched = {});
// Disable, then Remove. Cannot fail: nothing installed, or no user manager, is fine.
void Uninstall(const UserDirs& dirs);

}  // namespace lodemark::userunit
