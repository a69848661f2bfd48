/*
 * Turns the argument list into an Options value or into a ready message with an exit status.
 * ParseArgs splits each argument into a name and an optional value, looks the name up in one table
 * and stores the result through Set or SetSwitch. Usage prints that same table, so a new option
 * needs a table entry, a field and a line in the matching setter.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "app/quote.h"

namespace lodemark::app {
namespace {

struct OptionInfo {
  std::string_view name;
  // Decides whether an option without "=" takes the next argument: a switch never does, a text
  // option must. The usage text adds " string" to the latter.
  bool is_switch;
  std::string_view usage;
};

// Alphabetical, the order the usage text lists them in.
constexpr std::array<OptionInfo, 5> kOptions = {{
    {"config", false, "YAML config (default: search path after compiled defaults)"},
    {"install", true, "install user systemd timer (scan_every) and enable it"},
    {"log", false, "append logs to this file (also stderr)"},
    {"uninstall", true, "disable and remove the user systemd timer"},
    {"version", true, "print version and exit"},
}};

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  // Neither list matched, as for "yes" or an empty value. The caller reports this instead of
  // picking a default.
  return std::nullopt;
}

void Set(Options& o, std::string_view name, std::string value) {
  if (name == "config") o.config = std::move(value);
  if (name == "log") o.log = std::move(value);
}

void SetSwitch(Options& o, std::string_view name, bool on) {
  if (name == "version") o.version = on;
  if (name == "install") o.install = on;
  if (name == "uninstall") o.uninstall = on;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionInfo& s : kOptions) {
    out += fmt::format("  -{}{}\n    \t{}\n", s.name, s.is_switch ? "" : " string", s.usage);
  }
  return out;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs result;
  const std::string program = args.empty() ? "lodemark" : args[0];
  // Copies the result out with the options parsed so far still in it, so callers must look at
  // exit_status first.
  auto fail = [&](std::string line) {
    result.exit_status = 2;
    result.message = line + "\n" + Usage(program);
    return result;
  };

  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=" only: "-log=a=b" gives the name "log" and the value "a=b".
    // "-config=" gives a value that is present but empty, so the next argument is not consumed.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionInfo* info = nullptr;
    for (const OptionInfo& s : kOptions) {
      if (s.name == name) info = &s;
    }
    if (info == nullptr) {
      // Help is not in the table, so it is recognised only after the lookup fails. It ends parsing
      // at once, and later arguments go unchecked.
      if (name == "h" || name == "help") {
        result.exit_status = 0;
        result.message = Usage(program);
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (info->is_switch) {
      bool on = true;
      if (value) {
        std::optional<bool> b = ParseBool(*value);
        if (!b) {
          return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                  QuoteValue(*value), name));
        }
        on = *b;
      }
      SetSwitch(result.options, name, on);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // Advancing i keeps the loop from reading the value as an option, even when it starts with a
      // dash.
      value = args[++i];
    }
    Set(result.options, name, std::string(*value));
  }
  return result;
}

}  // namespace lodemark::app
