// The command line: five options, written with one or two dashes, values after "=" or as the
// next argument, switches with an optional explicit boolean ("-install=false"). Parsing stops at
// the first argument that is not an option, or after "--"; the rest is ignored.
#pragma once

#include <string>
#include <vector>

namespace lodemark::app {

struct Options {
  std::string config{};  // -config
  bool version = false;
  bool install = false;
  bool uninstall = false;
  std::string log{};  // -log
};

struct ParsedArgs {
  Options options;
  // -1 when parsing succeeded; otherwise the exit status (0 for -h/-help, 2 for an error), with
  // `message` holding what goes to standard error (an error line, then the usage text).
  int exit_status = -1;
  std::string message;
};

// args: the process arguments, program name first.
ParsedArgs ParseArgs(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option in alphabetical order.
std::string Usage(const std::string& program);

}  // namespace lodemark::app
