// The process entry: parse the command line, set up logging and the log file, load the
// configuration, then do one thing: print the version, uninstall or install the user timer,
// or run one scan pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cfg/cfg.h"

namespace lodemark::app {

// Fixed at build time.
std::string_view Version();

// Logs message and ends the process with status 1 at once; nothing is cleaned up.
[[noreturn]] void Fatal(std::string_view message);

// The start-of-pass line: version, where the configuration came from, and its values.
void logConfig(const cfg::Config& config);

// Runs the command; returns the exit status (fatal failures exit from inside).
int Main(const std::vector<std::string>& args);

}  // namespace lodemark::app
