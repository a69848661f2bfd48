#include "app/flags.h"

#include <gtest/gtest.h>

namespace lodemark::app {
namespace {

const char kUsage[] =
    "Usage of ./lodemark:\n"
    "  -config string\n"
    "    \tYAML config (default: search path after compiled defaults)\n"
    "  -install\n"
    "    \tinstall user systemd timer (scan_every) and enable it\n"
    "  -log string\n"
    "    \tappend logs to this file (also stderr)\n"
    "  -uninstall\n"
    "    \tdisable and remove the user systemd timer\n"
    "  -version\n"
    "    \tprint version and exit\n";

TEST(Usage, ListsOptionsAlphabeticallyWithTheProgramAsInvoked) {
  EXPECT_EQ(Usage("./lodemark"), kUsage);
}

struct OkCase {
  std::vector<std::string> args;
  Options want;
};

TEST(ParseArgs, AcceptsTheUsualSpellings) {
  const OkCase cases[] = {
      {{}, {}},
      {{"-version"}, {.version = true}},
      {{"--version"}, {.version = true}},
      {{"-config", "/c.yaml"}, {.config = "/c.yaml"}},
      {{"--config=/c.yaml"}, {.config = "/c.yaml"}},
      {{"-config="}, {}},
      {{"-log", "-install"}, {.log = "-install"}},  // a text option takes the next argument
      {{"-log=a=b"}, {.log = "a=b"}},
      {{"-install=false", "-uninstall=T"}, {.uninstall = true}},
      {{"-install=1", "-install=0"}, {}},
      {{"-install", "-uninstall"}, {.install = true, .uninstall = true}},
      {{"scan", "-install"}, {}},  // parsing stops at the first non-option
      {{"-", "-install"}, {}},
      {{"--", "-install"}, {}},
      {{"-version", "--", "-bogus"}, {.version = true}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"lodemark"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParsedArgs p = ParseArgs(args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(p.exit_status, -1) << joined << p.message;
    EXPECT_EQ(p.options.config, c.want.config) << joined;
    EXPECT_EQ(p.options.log, c.want.log) << joined;
    EXPECT_EQ(p.options.version, c.want.version) << joined;
    EXPECT_EQ(p.options.install, c.want.install) << joined;
    EXPECT_EQ(p.options.uninstall, c.want.uninstall) << joined;
  }
}

TEST(ParseArgs, ErrorsPrintOneLineThenTheUsageAndExit2) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-version", "-x"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error"},
      {{"-version=\"x\n"}, "invalid boolean value \"\\\"x\\n\" for -version: parse error"},
      {{"---install"}, "bad flag syntax: ---install"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, line] : cases) {
    std::vector<std::string> full = {"./lodemark"};
    full.insert(full.end(), args.begin(), args.end());
    ParsedArgs p = ParseArgs(full);
    EXPECT_EQ(p.exit_status, 2) << line;
    EXPECT_EQ(p.message, line + "\n" + kUsage);
  }
}

TEST(ParseArgs, HelpPrintsTheUsageAndExits0) {
  for (const char* help : {"-h", "--help", "-help"}) {
    ParsedArgs p = ParseArgs({"./lodemark", "-install", help, "-bogus"});
    EXPECT_EQ(p.exit_status, 0) << help;
    EXPECT_EQ(p.message, kUsage);
  }
}

}  // namespace
}  // namespace lodemark::app
