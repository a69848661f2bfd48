/*
 * Checks the parser through its public functions, with tables of argument lists and the options or
 * message each must give. Accepted spellings are compared field by field, while errors and help
 * are compared with the whole message, usage text included. The last table of values sends odd
 * byte strings through a switch, so the quoting is tested as the user sees it in an error line.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace lodemark::app {
namespace {

// The full expected text, with the program name fixed. Tests that compare against it must pass
// "./lodemark" as the first argument, or the first line differs.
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

// The arguments leave out the program name, and the options not named in `want` keep their
// defaults, so a stray change to another field fails the case too.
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
    // ParseArgs skips element 0, so without a program name in front the first real argument would
    // be ignored.
    std::vector<std::string> args = {"lodemark"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParsedArgs p = ParseArgs(args);
    // Labels a failure with the arguments of its case, since the loop runs them all from the same
    // lines.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // A failed parse leaves options that mean nothing here, so this ends the test rather than
    // comparing them.
    ASSERT_EQ(p.exit_status, -1) << joined << p.message;
    EXPECT_EQ(p.options.config, c.want.config) << joined;
    EXPECT_EQ(p.options.log, c.want.log) << joined;
    EXPECT_EQ(p.options.version, c.want.version) << joined;
    EXPECT_EQ(p.options.install, c.want.install) << joined;
    EXPECT_EQ(p.options.uninstall, c.want.uninstall) << joined;
  }
}

// The error line names the option with one dash and without its value, however it was typed:
// "--bogus=1" is reported as "-bogus". A syntax error shows the argument as given, because no name
// could be split from it.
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

// The value of a switch shows as Go's strconv.Quote shows it: what a terminal would not show
// visibly, or would take for something else, is escaped; printable text of any script is not.
TEST(ParseArgs, InvalidBooleanValuesAreQuotedForTheTerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"\"\\", R"("\"\\")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},                // été
      {"\xc3\x9f", "\"\xc3\x9f\""},                                  // ß
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // an emoji
      {"e\xcc\x81", "\"e\xcc\x81\""},                                // a combining accent
      {"\xe4\xb8\x80\xe9\xbf\xbf", "\"\xe4\xb8\x80\xe9\xbf\xbf\""},  // CJK, a range in the data
      {"\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},                  // U+20000, another range
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD itself, encoded
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},                              // never in UTF-8
      {"a\xc3", R"("a\xc3")"},                            // cut short
      {"\xc3(", R"("\xc3(")"},                            //
      {"\xc0\xaf", R"("\xc0\xaf")"},                      // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},              //
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},      // above U+10FFFF
      {"\xc2\xa0", R"("\u00a0")"},                        // no-break space
      {"\xc2\xad", R"("\u00ad")"},                        // soft hyphen
      {"\xc2\x85\xc2\x9b", R"("\u0085\u009b")"},          // C1 controls
      {"\xe2\x80\x8b", R"("\u200b")"},                    // zero-width space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // line, paragraph separators
      {"\xe2\x80\xae", R"("\u202e")"},                    // right-to-left override
      {"\xe3\x80\x80", R"("\u3000")"},                    // ideographic space
      {"\xef\xbb\xbftrue", R"("\ufefftrue")"},            // byte-order mark
      {"\xcd\xb8", R"("\u0378")"},                        // unassigned
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},            // a tag character
      {"\xf0\xaf\xbf\xbf", R"("\U0002ffff")"},            // unassigned, above U+FFFF
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},            // the last code point
  };
  for (const auto& [value, quoted] : cases) {
    // The value is joined with "=", since a switch does not read the next argument. This also lets
    // the empty value reach the boolean check: "-install=" is an error, unlike a bare "-install".
    ParsedArgs p = ParseArgs({"./lodemark", "-install=" + value});
    EXPECT_EQ(p.exit_status, 2) << quoted;
    EXPECT_EQ(p.message,
              "invalid boolean value " + quoted + " for -install: parse error\n" + kUsage);
  }
}

TEST(ParseArgs, HelpPrintsTheUsageAndExits0) {
  for (const char* help : {"-h", "--help", "-help"}) {
    // The switch before the help option shows that help wins over options already read, and the
    // unknown one after it shows that parsing has stopped by then.
    ParsedArgs p = ParseArgs({"./lodemark", "-install", help, "-bogus"});
    EXPECT_EQ(p.exit_status, 0) << help;
    EXPECT_EQ(p.message, kUsage);
  }
}

}  // namespace
}  // namespace lodemark::app
