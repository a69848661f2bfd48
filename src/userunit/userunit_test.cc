/*
 * Checks the unit texts, the writing of the unit files and the systemctl calls that put them in
 * force. Tests of the pure text builders compare whole outputs or error messages. The others share
 * a fixture with its own temporary home and a shell script in place of systemctl, which logs its
 * calls and can be told to fail at a chosen one, so both the order of calls and the point where an
 * install stops can be compared. Several tests run a sequence of installs on one home, each step
 * relying on the files left by the one before. Two more go to the real systemd tools and are
 * skipped when those are missing.
 */
#include "userunit/userunit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "testutil.h"
#include "user_manager.h"

extern char** environ;

namespace lodemark::userunit {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::ScopedEnv;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFileOrDie;
using Strings = std::vector<std::string>;

// getline drops each newline and gives no extra element after a final one, while the empty line
// between two sections does count. The fixed indexes used with at() in these tests depend on both.
Strings Lines(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The text of a service that is not watched, spelled out by hand instead of being built with
// encodeUnit, so that a change in section order, key order or separators shows up as a mismatch.
std::string ServiceText(std::string_view exec_start, std::string_view timeout) {
  return "[Unit]\nDescription=Meridane scan\n\n[Service]\nType=oneshot\nExecStart=" +
         std::string(exec_start) + "\nTimeoutStartSec=" + std::string(timeout) + "\nNice=10\n";
}

TEST(Units, DefaultTexts) {
  // The time-out expected below is the 15 minutes for GPS plus the margin of 2 minutes: 17 × 60 =
  // 1020 seconds, above the floor of 3 minutes.
  Result<std::string> service =
      ServiceBody("/usr/bin/lodemark", "/home/u/.cache/lodemark.log", 15min);
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_EQ(*service, ServiceText("/usr/bin/lodemark -log /home/u/.cache/lodemark.log", "1020s"));
  // Two lines in [Unit], the empty separator, and five in [Service], the section headers included.
  EXPECT_EQ(Lines(*service).size(), 8u);
  EXPECT_EQ(TimerBody(5min),
            "[Unit]\n"
            "Description=Meridane periodic scan\n"
            "\n"
            "[Timer]\n"
            "OnActiveSec=5s\n"
            "OnUnitActiveSec=300s\n"
            "Persistent=true\n"
            "AccuracySec=30s\n"
            "Unit=lodemark.service\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
}

// Durations as they arrive in the units after the arithmetic of ServiceBody and TimerBody. For the
// service, 30s + 120s = 150s is lifted to the floor of 180s, 60s just meets it, and 61.5s + 120s =
// 181.5s rounds up to 182s. The largest Duration stays at its maximum when the margin is added,
// about 9223372036.85 seconds, which rounds to the value listed.
TEST(Units, TimeValues) {
  const struct {
    Duration gps_timeout;
    const char* start_timeout;
  } service_cases[] = {
      {30s, "180s"},
      {0s, "180s"},
      {-1h, "180s"},
      {60s, "180s"},
      {61s, "181s"},
      {61500ms, "182s"},
      {Duration::max(), "9223372037s"},  // saturates, no overflow
  };
  for (const auto& c : service_cases) {
    Result<std::string> body = ServiceBody("/x", "/y", c.gps_timeout);
    ASSERT_TRUE(body);
    // Index 6 counts from "[Unit]" at 0, with the empty line at 2 and "[Service]" at 3. A key
    // added ahead of TimeoutStartSec shifts it.
    EXPECT_EQ(Lines(*body).at(6), std::string("TimeoutStartSec=") + c.start_timeout)
        << c.gps_timeout.count();
  }
  const struct {
    Duration scan_every;
    const char* period;
  } timer_cases[] = {{90s, "90s"}, {1500ms, "2s"}, {400ms, "1s"}, {17min, "1020s"}};
  for (const auto& c : timer_cases) {
    // Index 5 is the line after OnActiveSec, counted the same way with "[Timer]" at 3.
    EXPECT_EQ(Lines(TimerBody(c.scan_every)).at(5), std::string("OnUnitActiveSec=") + c.period)
        << c.scan_every.count();
  }
}

// The remainder decides the rounding: 2499ms leaves 499ms and stays at 2, 2500ms leaves exactly
// half and goes to 3. Negative values are rounded too, -1500ms to -2, but the lower limit of 1
// then hides it. The two extremes show that the division and the step away from zero do not
// overflow.
TEST(SystemdSec, RoundsHalfAwayFromZeroAndIsAtLeastOne) {
  const std::pair<Duration, const char*> cases[] = {
      {5min, "300s"},
      {17min, "1020s"},
      {1500ms, "2s"},
      {2500ms, "3s"},
      {2499ms, "2s"},
      {500ms, "1s"},
      {400ms, "1s"},
      {0s, "1s"},
      {-1500ms, "1s"},
      {-1h, "1s"},
      {1ns, "1s"},
      {Duration::min(), "1s"},
      {Duration::max(), "9223372037s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(systemdSec(d), want) << d.count();
}

TEST(EncodeUnit, GroupsBySectionInFirstNamedOrder) {
  // With no option there is no section to name, so not even a newline comes out.
  EXPECT_EQ(encodeUnit({}), "");
  // The second "A" option joins the first one's section although "B" was named in between, and
  // keeps its place after "k". An empty value still gives a line, "x=", which is not the same as
  // leaving the key out.
  EXPECT_EQ(encodeUnit({{"A", "k", "1"}, {"B", "k", "2"}, {"A", "j", "3"}, {"C", "x", ""}}),
            "[A]\nk=1\nj=3\n\n[B]\nk=2\n\n[C]\nx=\n");
  // Nothing is escaped: the caller's quote does that for ExecStart.
  EXPECT_EQ(encodeUnit({{"S", "K", "a %h $x \\ \""}}), "[S]\nK=a %h $x \\ \"\n");
}

// Doubling and quoting are separate decisions. "%" and "$" are doubled but do not by themselves
// call for quotes, so "/var/log/%h" stays bare. A space, quote, apostrophe or backslash brings the
// quotes, and inside them only the double quote and the backslash get a backslash in front; the
// apostrophe is left alone. A relative path and an empty one are accepted here, since quote looks
// at the text only and not at what it names.
TEST(Quote, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/lodemark", "/usr/bin/lodemark"},
      {"/home/u/.cache/lodemark.log", "/home/u/.cache/lodemark.log"},
      {"rel/x.log", "rel/x.log"},
      {"", R"("")"},
      {"/opt/my apps/lodemark", R"("/opt/my apps/lodemark")"},
      {R"(/opt/say "hi")", R"("/opt/say \"hi\"")"},
      {"/opt/it's", R"("/opt/it's")"},
      // systemd would expand specifiers, variables and escapes.
      {"/var/log/%h/%z.log", "/var/log/%%h/%%z.log"},
      {"/opt/$HOME/${X}", "/opt/$$HOME/$${X}"},
      {R"(C:\logs\a.log)", R"("C:\\logs\\a.log")"},
      {R"(/o p/%h "$x" \n)", R"("/o p/%%h \"$$x\" \\n")"},
      {"/home/u/Bilder/\u00dcberall \u2014 2025", "\"/home/u/Bilder/\u00dcberall \u2014 2025\""},
  };
  // The message is streamed only when the assertion fails, which is also the only time error() is
  // asked for.
  for (auto [in, want] : cases) {
    Result<std::string> got = quote(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
}

// Differs from quote in two ways: "$" stays single, because a doubled one would name another file,
// and the characters that would need a backslash are refused instead of escaped. That leaves a
// space as the one thing in these rows that brings quotes.
TEST(QuoteProgram, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/lodemark", "/usr/bin/lodemark"},
      {"/opt/my apps/lodemark", R"("/opt/my apps/lodemark")"},
      {"/opt/%h/$HOME/lodemark", "/opt/%%h/$HOME/lodemark"},  // no variables in a program path
      {"/opt/%h dir/$x", R"("/opt/%%h dir/$x")"},
  };
  for (auto [in, want] : cases) {
    Result<std::string> got = quoteProgram(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  // Each of the three characters is refused alone; none of these paths needs any other rule to
  // fail.
  for (const char* refused : {R"(/opt/say "hi")", "/opt/it's", R"(/opt/back\slash)"}) {
    Result<std::string> got = quoteProgram(refused);
    ASSERT_FALSE(got) << *got;
    // Only the ending is compared, because the message begins with the path as Printable writes
    // it, with its own backslashes added.
    EXPECT_TRUE(got.error().message().ends_with(
        " contains a quote or backslash, which systemd refuses in a program's path"))
        << got.error().message();
  }
  // The control-character check comes before the one for quotes, and its message shows the tab as
  // \x09, so the error remains on one line.
  Result<std::string> got = quoteProgram("/opt/a\tb");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            R"("/opt/a\x09b" contains a control character, which a unit file cannot hold)");
}

// ServiceBody adds both watched settings at the end of its list, yet StartLimitIntervalSec must
// come out under [Unit], where systemd reads it: encodeUnit gathers by section, not by position.
// Environment belongs to [Service] and so follows Nice.
TEST(Units, ServiceStartedByThePathUnitHasNoStartLimit) {
  Result<std::string> service =
      ServiceBody("/usr/bin/lodemark", "/home/u/.cache/lodemark.log", 15min, true);
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_EQ(*service,
            "[Unit]\nDescription=Meridane scan\nStartLimitIntervalSec=0\n\n[Service]\n"
            "Type=oneshot\nExecStart=/usr/bin/lodemark -log /home/u/.cache/lodemark.log\n"
            "TimeoutStartSec=1020s\nNice=10\nEnvironment=LODEMARK_AGAIN=lodemark-again.timer\n");
}

// A one-shot timer: it must not linger as "elapsed", nor wait for systemd's default minute of
// accuracy, nor fail at the sixth restart within ten seconds, nor be started by anything but
// a pass.
TEST(Units, FollowUpTimerText) {
  // Comparing the whole text also proves that there is no [Install] section, which would allow the
  // timer to be enabled and started without a pass.
  EXPECT_EQ(AgainBody(),
            "[Unit]\n"
            "Description=Meridane follow-up scan\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Timer]\n"
            "OnActiveSec=2s\n"
            "AccuracySec=100ms\n"
            "RemainAfterElapse=no\n"
            "Unit=lodemark.service\n");
}

TEST(Units, PathUnitText) {
  // A directory and its own subdirectory each need a line, as a PathChanged= watch does not reach
  // into subdirectories. The lines keep the order of the list.
  Result<std::string> body = PathBody({"/home/u/Pictures", "/home/u/Pictures/Camera"});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            "[Unit]\n"
            "Description=Meridane scan of new photos\n"
            "\n"
            "[Path]\n"
            "PathChanged=/home/u/Pictures\n"
            "PathChanged=/home/u/Pictures/Camera\n"
            "Unit=lodemark.service\n"
            "\n"
            "[Install]\n"
            "WantedBy=paths.target\n");
  // The first two directories are fine, the third is not, and one bad entry fails the whole unit
  // instead of being left out. The error names the directory concerned, its newline shown as \x0a.
  body = PathBody({"/p", "/p/a%b", "/p/bad\nname"});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            R"(watched directory: "/p/bad\x0aname" contains a control character, which a unit )"
            R"(file cannot hold)");
}

// Only "%" changes here, so "%%" becomes "%%%%"; quotes and backslashes inside the path are part
// of the directory's name. CleanPath brings "//p//Camera/./x/" down to "/p/Camera/x". The rows
// "..." and "..x" show that an element is refused only when it is exactly "..", not when it merely
// begins with two dots.
TEST(PathValue, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/Pictures", "/home/u/Pictures"},
      {"/", "/"},
      // No quoting, no variables and no escapes in a path setting: only specifiers.
      {"/p/%h %z %%/x", "/p/%%h %%z %%%%/x"},
      {R"(/p/say "hi" it's $HOME ${X} \n \ x)", R"(/p/say "hi" it's $HOME ${X} \n \ x)"},
      {"/p/ lead", "/p/ lead"},
      {"/p/\u00dcberall \u2014 \u00e9t\u00e9", "/p/\u00dcberall \u2014 \u00e9t\u00e9"},
      // Written as systemd simplifies it, so that it reads back the same text.
      {"//p//Camera/./x/", "/p/Camera/x"},
      {"/p/...", "/p/..."},
      {"/p/..x", "/p/..x"},
  };
  // Each input must come back as a value; a refusal prints its own reason.
  for (auto [in, want] : cases) {
    Result<std::string> got = pathValue(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  const std::pair<std::string, const char*> refused[] = {
      {"Pictures", R"("Pictures" is not an absolute path, which systemd refuses to watch)"},
      {"", R"("" is not an absolute path, which systemd refuses to watch)"},
      {"~/Pictures", R"("~/Pictures" is not an absolute path, which systemd refuses to watch)"},
      {"/p/../q", R"("/p/../q" has a ".." element, which systemd refuses to watch)"},
      {"/p/..", R"("/p/.." has a ".." element, which systemd refuses to watch)"},
      {"/p/Camera ",
       R"("/p/Camera " ends in a space or a backslash, which a unit file cannot hold there)"},
      {"/p/Camera\\",
       R"("/p/Camera\\" ends in a space or a backslash, which a unit file cannot hold there)"},
      {"/p/a\tb", R"("/p/a\x09b" contains a control character, which a unit file cannot hold)"},
      {"/p/a\rb", R"("/p/a\x0db" contains a control character, which a unit file cannot hold)"},
      {std::string("/p/a\0b", 6),
       R"("/p/a\x00b" contains a control character, which a unit file cannot hold)"},
      {"/p/\xff", R"("/p/\xff" is not valid UTF-8, which a unit file cannot hold)"},
  };
  // The inputs are std::string because one holds a NUL byte: a plain char pointer would end there,
  // hence the explicit length 6. The empty path passes the text check and fails as not absolute,
  // and "/p/.." shows that the last element is examined as well, although no slash follows it.
  for (const auto& [in, want] : refused) {
    Result<std::string> got = pathValue(in);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), want);
  }
}

// The UTF-8 rows each break another rule. \xff cannot begin a character, \xc3 announces a
// continuation byte that never comes, \xc0\xaf decodes to 0x2f in two bytes where one is enough,
// and \xed\xa0\x80 decodes to 0xd800, a surrogate. The row ending in a double quote also shows how
// Printable escapes it within the message.
TEST(Quote, RefusesWhatNoUnitLineCanHold) {
  const std::pair<std::string, const char*> cases[] = {
      {"/tmp/a\tb", R"("/tmp/a\x09b" contains a control character, which a unit file cannot hold)"},
      {"/tmp/a\nb", R"("/tmp/a\x0ab" contains a control character, which a unit file cannot hold)"},
      {"/tmp/a\rb", R"("/tmp/a\x0db" contains a control character, which a unit file cannot hold)"},
      {std::string("/tmp/a\0b", 8),
       R"("/tmp/a\x00b" contains a control character, which a unit file cannot hold)"},
      {"/tmp/\x7f", R"("/tmp/\x7f" contains a control character, which a unit file cannot hold)"},
      {"/tmp/\xff\"", R"("/tmp/\xff\"" is not valid UTF-8, which a unit file cannot hold)"},
      {"/tmp/\xc3", R"("/tmp/\xc3" is not valid UTF-8, which a unit file cannot hold)"},
      {"/tmp/\xc0\xaf", R"("/tmp/\xc0\xaf" is not valid UTF-8, which a unit file cannot hold)"},
      {"/tmp/\xed\xa0\x80",
       R"("/tmp/\xed\xa0\x80" is not valid UTF-8, which a unit file cannot hold)"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> got = quote(in);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), want);
  }
  // ServiceBody puts the name of the argument before quote's message, as the two paths fail with
  // the same words otherwise.
  Result<std::string> body = ServiceBody("/usr/bin/lodemark", "/tmp/a\nb", 15min);
  ASSERT_FALSE(body);
  EXPECT_EQ(
      body.error().message(),
      R"(log path: "/tmp/a\x0ab" contains a control character, which a unit file cannot hold)");
  // The tab and the \x01 are both in the executable path, which is checked before the log path.
  // Only the prefix matters here; the rest is covered above.
  body = ServiceBody("/usr/bin/lode\tmark\x01", "/tmp/x.log", 15min);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message().starts_with("executable path: ")) << body.error().message();
}

// A config home in a temporary directory, and a recording systemctl first on PATH.
class Home : public ::testing::Test {
 protected:
  // The directories are only named, not made. Tests rely on this when they check that "home" does
  // not exist after a call that should have created nothing.
  Home() {
    dirs_.home = tmp_ / "home";
    dirs_.config_home = tmp_ / "home/.config";
    dirs_.cache_home = tmp_ / "home/.cache";
    StandIn("");
  }

  // (Re)writes the stand-in. It records its arguments, one call a line, and whether it could
  // read standard input; cases are extra shell case branches on the arguments.
  void StandIn(const std::string& cases) {
    // {0} is the record file and {1} the extra branches, so a branch has to end in ";;" and a
    // newline to sit before "esac". Without a matching branch the case statement returns 0, which
    // systemctl() takes as success. The script is filled in by fmt, so a literal brace added to it
    // would have to be doubled. It needs mode 0755 because it is executed directly.
    WriteFileOrDie(tmp_ / "bin/systemctl",
                   fmt::format(R"(#!/bin/sh
echo "$*" >> '{0}'
if read -r line; then echo "stdin: $line" >> '{0}'; fi
case "$*" in
{1}esac
)",
                               record(), cases),
                   0755);
  }
  // The script only appends to this file. A test that wants to see the calls of one step alone
  // deletes it first.
  std::string record() const { return tmp_ / "calls"; }
  // No file means that the script has not run since the last deletion, which is a valid result and
  // not a reason to stop the test.
  Strings Calls() const { return Exists(record()) ? Lines(ReadFileOrDie(record())) : Strings{}; }
  std::string unit(std::string_view name) const { return JoinPath(Dir(dirs_), name); }
  std::string log() const { return tmp_ / "home/.cache/lodemark.log"; }

  // Must stay ahead of path_, whose initializer uses it: members are set up in the order they are
  // declared.
  TempDir tmp_;
  UserDirs dirs_;
  // PATH is replaced, not extended, so no real systemctl can be reached through it. The script
  // manages with that because /bin/sh is named in full and the commands it uses are built into the
  // shell.
  ScopedEnv path_{"PATH", tmp_ / "bin"};
};

// An install without watching and with no path unit left from before. The first call's result is
// ignored by Enable, the other three have to succeed.
const Strings kEnableCalls = {"--user disable --now lodemark.service", "--user daemon-reload",
                              "--user enable lodemark.timer", "--user start lodemark.timer"};
// With watching, the path unit comes last, after the timer is running. Nothing stops an earlier
// path unit first, and the follow-up timer does not appear because only passes start it.
const Strings kWatchCalls = {"--user disable --now lodemark.service", "--user daemon-reload",
                             "--user enable lodemark.timer",          "--user start lodemark.timer",
                             "--user enable lodemark.path",           "--user start lodemark.path"};
// The reload appears twice since Disable ends with one and Remove, after deleting the files, with
// another. The list is the same whatever was installed, as Disable does not look at which files
// exist.
const Strings kUninstallCalls = {"--user disable --now lodemark.path",
                                 "--user stop lodemark-again.timer",
                                 "--user disable --now lodemark.timer",
                                 "--user stop lodemark.service",
                                 "--user disable --now lodemark.service",
                                 "--user daemon-reload",
                                 "--user daemon-reload"};

using WriteTest = Home;

TEST_F(WriteTest, CreatesDirectoriesAndFiles) {
  // Modes 0755 and 0644 pass through this mask unchanged, so the checks below do not depend on the
  // umask of whoever runs the tests.
  ScopedUmask mask(022);
  // Called without watched directories, which leaves out the path unit, the follow-up timer and
  // the two extra service settings.
  ASSERT_TRUE(Write(dirs_, "/usr/bin/lodemark", log(), 5min, 15min));
  EXPECT_EQ(Dir(dirs_), tmp_ / "home/.config/systemd/user");
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.service")),
            ServiceText("/usr/bin/lodemark -log " + log(), "1020s"));
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.timer")), TimerBody(5min));
  EXPECT_EQ(ModeOf(unit("lodemark.service")), 0644);
  EXPECT_EQ(ModeOf(unit("lodemark.timer")), 0644);
  for (const char* d :
       {"home/.config", "home/.config/systemd", "home/.config/systemd/user", "home/.cache"}) {
    EXPECT_EQ(ModeOf(tmp_ / d), 0755) << d;
  }
  EXPECT_FALSE(Exists(log()));  // the log file is the entry's to create
  // Write deals with files only; talking to systemd is left to Enable.
  EXPECT_TRUE(Calls().empty());

  // Rewritten whole, permission bits kept.
  ASSERT_EQ(::chmod(unit("lodemark.timer").c_str(), 0600), 0);
  // Other values in each argument show that the old contents are replaced. The time-out is now the
  // floor, as 30s + 120s is below 180s.
  ASSERT_TRUE(Write(dirs_, "/opt/lodemark", "rel/x.log", 90s, 30s));
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.service")),
            ServiceText("/opt/lodemark -log rel/x.log", "180s"));
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.timer")), TimerBody(90s));
  // The 0600 set above survives because the writer is told to keep the mode of an existing file,
  // so a user's tighter permissions outlast a reinstall. The service file was never changed and
  // remains at 0644.
  EXPECT_EQ(ModeOf(unit("lodemark.timer")), 0600);
  EXPECT_EQ(ModeOf(unit("lodemark.service")), 0644);
}

TEST_F(WriteTest, FailuresLeaveWhatWasDone) {
  // A path no unit line can hold: nothing at all is created.
  Result<void> s = Write(dirs_, "/usr/bin/lodemark", tmp_ / "logs/a\nb.log", 5min, 15min);
  // All texts are built before the first directory is made, so an unusable log path leaves no
  // trace, not even the config directory.
  ASSERT_FALSE(s);
  EXPECT_FALSE(Exists(tmp_ / "home"));
  EXPECT_FALSE(Exists(tmp_ / "logs"));

  // The log directory cannot be made: the units are not written.
  WriteFileOrDie(tmp_ / "file", "");
  // A regular file stands where the log directory should go. The unit directory is made before the
  // log directory, so this failing call still leaves it behind, and the mkdir further down needs
  // it as a parent.
  s = Write(dirs_, "/usr/bin/lodemark", tmp_ / "file/lodemark.log", 5min, 15min);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + (tmp_ / "file") + ": not a directory");
  EXPECT_FALSE(Exists(unit("lodemark.service")));

  // The timer cannot replace a directory; the service file written before it stays.
  ASSERT_EQ(::mkdir((tmp_ / "home/.config/systemd/user/lodemark.timer").c_str(), 0755), 0);
  // The service is written before the timer, and a file cannot be renamed over a directory. The
  // order of the writes decides which file is found afterwards.
  s = Write(dirs_, "/usr/bin/lodemark", log(), 5min, 15min);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Exists(unit("lodemark.service")));

  // Without a config home nothing lands relative to the working directory.
  dirs_.config_home.clear();
  // The paths are valid here, so the unit texts are built and the call gets as far as the check
  // for a config home.
  s = Write(dirs_, "/usr/bin/lodemark", log(), 5min, 15min);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no home/config dir");
}

// The service differs when watched, so all four files have to agree with each other. The second
// half shows that a refused directory leaves an earlier set as it was.
TEST_F(WriteTest, PathUnitIsWrittenWithTheOthersOrNothingIs) {
  const Strings watched = {tmp_ / "Pictures", tmp_ / "Pictures/Camera"};
  ASSERT_TRUE(Write(dirs_, "/usr/bin/lodemark", log(), 5min, 15min, watched));
  Result<std::string> want = PathBody(watched);
  ASSERT_TRUE(want);
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.path")), *want);
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.service")),
            *ServiceBody("/usr/bin/lodemark", log(), 15min, true));
  EXPECT_EQ(ModeOf(unit("lodemark.path")), 0644);
  EXPECT_EQ(ReadFileOrDie(unit("lodemark-again.timer")), AgainBody());
  EXPECT_EQ(ModeOf(unit("lodemark-again.timer")), 0644);

  // One directory no unit can watch: no unit file is touched, no directory made.
  ::unlink(unit("lodemark.service").c_str());
  ::unlink(unit("lodemark-again.timer").c_str());
  // The second directory is relative and fails in PathBody, before anything is written. The period
  // of 1 minute differs from the 5 used before, so a rewritten timer would show; the two files
  // deleted above would reappear.
  Result<void> s = Write(dirs_, "/usr/bin/lodemark", tmp_ / "logs/x.log", 1min, 15min,
                         {tmp_ / "Pictures", "Pictures/rel"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            R"(watched directory: "Pictures/rel" is not an absolute path, which systemd refuses )"
            "to watch");
  EXPECT_FALSE(Exists(unit("lodemark.service")));
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.timer")), TimerBody(5min));
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.path")), *want);
  EXPECT_FALSE(Exists(unit("lodemark-again.timer")));
  EXPECT_FALSE(Exists(tmp_ / "logs"));
}

using SystemctlTest = Home;

TEST_F(SystemctlTest, WatchOnAndOff) {
  const Strings watched = {tmp_ / "Pictures"};
  // Every step of this test starts from the files the previous one left, so the order of the steps
  // matters.
  ASSERT_TRUE(Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min, watched));
  EXPECT_EQ(Calls(), kWatchCalls);
  EXPECT_TRUE(Exists(unit("lodemark.path")));

  // Installing again rewrites it: a folder made since is watched too.
  ::unlink(record().c_str());
  const Strings more = {tmp_ / "Pictures", tmp_ / "Pictures/New"};
  // Enable runs the same calls on a second install; what changes is the list in the path unit.
  ASSERT_TRUE(Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min, more));
  EXPECT_EQ(Calls(), kWatchCalls);
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.path")), *PathBody(more));

  // Without watching, the path unit is stopped and disabled while its file still names it,
  // then deleted before the reload.
  ::unlink(record().c_str());
  // Two branches look at the disk at the moment of the call and add a line to the record if the
  // file is in the wrong state, which would break the comparison below. The "true" at the end is
  // needed: when the file is gone, as it should be, "test -e" fails, and the reload would
  // otherwise return that failure and end the install.
  StandIn("'--user disable --now lodemark.path') test -e '" + unit("lodemark.path") +
          "' || echo 'file gone' >> '" + record() + "';;\n" + "'--user daemon-reload') test -e '" +
          unit("lodemark.path") + "' && echo 'file still there' >> '" + record() + "'; true;;\n");
  ASSERT_TRUE(Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min));
  // The two calls for the path unit and the follow-up timer appear because Enable found both files
  // from the earlier install.
  EXPECT_EQ(Calls(),
            (Strings{"--user disable --now lodemark.service", "--user disable --now lodemark.path",
                     "--user stop lodemark-again.timer", "--user daemon-reload",
                     "--user enable lodemark.timer", "--user start lodemark.timer"}));
  EXPECT_FALSE(Exists(unit("lodemark.path")));
  EXPECT_FALSE(Exists(unit("lodemark-again.timer")));
  // The service is back to its plain form as well, with the start limit and without the variable.
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.service")),
            *ServiceBody("/usr/bin/lodemark", log(), 15min));
  EXPECT_TRUE(Exists(unit("lodemark.timer")));

  // Nothing to remove: not a word about the path unit.
  ::unlink(record().c_str());
  // Both files are gone now, so lstat fails and Enable skips their calls.
  ASSERT_TRUE(Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min));
  EXPECT_EQ(Calls(), kEnableCalls);

  // A failing enable of the path unit ends the install with its words; its start is not tried.
  ::unlink(record().c_str());
  // The branch writes to standard error and returns 1, and its text must reach the caller, as both
  // output streams go into the same pipe.
  StandIn(
      "'--user enable lodemark.path') echo 'Unit file lodemark.path is masked.' >&2; exit 1;;\n");
  Result<void> s = Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min, watched);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "systemctl --user enable lodemark.path: Unit file lodemark.path is masked.");
  // The full list without its last entry, the start of the path unit.
  EXPECT_EQ(Calls(), Strings(kWatchCalls.begin(), kWatchCalls.end() - 1));

  ::unlink(record().c_str());
  // The failed install left all four files in place, so there is something to delete for each name
  // below.
  Uninstall(dirs_);
  EXPECT_EQ(Calls(), kUninstallCalls);
  for (const char* name :
       {"lodemark.service", "lodemark.timer", "lodemark.path", "lodemark-again.timer"}) {
    EXPECT_FALSE(Exists(unit(name))) << name;
  }
}

TEST_F(SystemctlTest, InstallUninstallInstall) {
  ASSERT_TRUE(Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min));
  EXPECT_EQ(Calls(), kEnableCalls);
  EXPECT_TRUE(Exists(unit("lodemark.service")));
  EXPECT_TRUE(Exists(unit("lodemark.timer")));

  ::unlink(record().c_str());
  Uninstall(dirs_);
  // The path unit and the follow-up timer are stopped although this install never had them; such
  // failures are passed over.
  EXPECT_EQ(Calls(), kUninstallCalls);
  EXPECT_FALSE(Exists(unit("lodemark.service")));
  EXPECT_FALSE(Exists(unit("lodemark.timer")));

  ::unlink(record().c_str());
  ASSERT_TRUE(Install(dirs_, "/usr/bin/lodemark", log(), 10min, 15min));
  // Installing over an existing install needs no uninstall in between and repeats the same four
  // calls.
  ASSERT_TRUE(Install(dirs_, "/usr/bin/lodemark", log(), 10min, 15min));
  Strings twice = kEnableCalls;
  twice.insert(twice.end(), kEnableCalls.begin(), kEnableCalls.end());
  EXPECT_EQ(Calls(), twice);
  EXPECT_EQ(ReadFileOrDie(unit("lodemark.timer")), TimerBody(10min));
}

TEST_F(SystemctlTest, FailingStepsEndInstall) {
  // The first step's failure is ignored; a failing reload ends it with systemctl's own words.
  StandIn(
      "'--user disable --now lodemark.service') echo 'not loaded' >&2; exit 5;;\n"
      "'--user daemon-reload') echo '  Failed to connect to bus: No medium found' >&2; "
      "echo >&2; exit 1;;\n");
  Result<void> s = Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min);
  ASSERT_FALSE(s);
  // The output began with two spaces and ended in an empty line. Both are trimmed, so the message
  // stays on one line.
  EXPECT_EQ(s.error().message(),
            "systemctl --user daemon-reload: Failed to connect to bus: No medium found");
  // After the failed reload neither enable nor start is tried.
  EXPECT_EQ(Calls(), (Strings{"--user disable --now lodemark.service", "--user daemon-reload"}));
  EXPECT_TRUE(Exists(unit("lodemark.timer")));  // nothing is undone

  // Without output, the exit status; standard output and error are both kept.
  const std::pair<std::string, std::string> cases[] = {
      {"'--user enable lodemark.timer') exit 3;;\n",
       "systemctl --user enable lodemark.timer: exit status 3"},
      {"'--user start lodemark.timer') kill -KILL $$;;\n",
       "systemctl --user start lodemark.timer: signal: killed"},
      {"'--user start lodemark.timer') echo out; echo err >&2; exit 1;;\n",
       "systemctl --user start lodemark.timer: out\nerr"},
  };
  // The first two branches print nothing, so the reason from the wait status is used: the exit
  // code, or the signal's name with its first letter in lower case. The third prints on both
  // streams; they arrive in the order written, and the newline between them stays because only the
  // ends are trimmed.
  for (const auto& [branch, want] : cases) {
    StandIn(branch);
    s = Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min);
    ASSERT_FALSE(s) << branch;
    EXPECT_EQ(s.error().message(), want);
  }
}

TEST_F(SystemctlTest, MissingFromPath) {
  // Hides the fixture's PATH with a directory that holds no systemctl, so the spawn itself fails
  // with ENOENT.
  ScopedEnv path("PATH", tmp_ / "empty");
  Result<void> s = Install(dirs_, "/usr/bin/lodemark", log(), 5min, 15min);
  ASSERT_FALSE(s);
  // The earlier call to stop the service fails in the same way but is ignored, so the reload is
  // the first one reported.
  EXPECT_EQ(s.error().message(),
            "systemctl --user daemon-reload: exec: \"systemctl\": executable file not found in "
            "$PATH");
  EXPECT_TRUE(Exists(unit("lodemark.service")));
  // Deleting the files does not need systemctl, so they go even when every call fails.
  Uninstall(dirs_);  // still fine
  EXPECT_FALSE(Exists(unit("lodemark.service")));
}

TEST_F(SystemctlTest, ChildGetsNoInput) {
  // The test puts a pipe with one line in it in place of its own standard input. Were the child to
  // inherit it, the script would read that line and record "stdin: typed".
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "typed\n", 6), 6);
  ::close(fds[1]);
  // Keeps the real standard input so that it can be put back; later tests in the same process
  // would otherwise read from the used-up pipe.
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  Result<void> s = systemctl({"daemon-reload"});
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(s) << s.error().message();
  // A single entry proves both that the call was made and that the script's read found nothing.
  EXPECT_EQ(Calls(), Strings{"--user daemon-reload"});
}

TEST_F(SystemctlTest, UninstallWithNothingInstalled) {
  // Neither the calls nor the deletions create anything, so the home directory still does not
  // exist.
  Uninstall(dirs_);
  EXPECT_EQ(Calls(), kUninstallCalls);
  EXPECT_FALSE(Exists(tmp_ / "home"));

  // With an empty config home the unit directory would be the relative "systemd/user". A file is
  // placed at just that path and the test moves there, so a deletion without the check in Remove
  // would hit it.
  dirs_.config_home.clear();
  WriteFileOrDie(tmp_ / "cwd/systemd/user/lodemark.service", "not ours\n");
  // The working directory belongs to the whole process and has to be restored for the tests that
  // follow.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir((tmp_ / "cwd").c_str()), 0);
  Uninstall(dirs_);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(Exists(tmp_ / "cwd/systemd/user/lodemark.service"));
}

// Paths that systemd would misread without escaping. Each executable exists, so that verify
// would also catch a wrongly expanded executable path ("is not executable").
const std::pair<const char*, const char*> kAwkwardPaths[] = {
    {"plain", "lodemark.log"},
    {"with space", "with space.log"},
    {"pct %h %z %%", "say \"hi\" it's.log"},
    {"dollar $HOME ${X} $$", "a\\nb\\.log"},
    {"\u00dcberall \u2014 \u00e9t\u00e9", "pct %h %z $HOME ${X}.log"},
};
// Picture directories that systemd would misread without escaping; each exists.
const char* const kAwkwardDirs[] = {
    "Pictures",
    "with space",
    "pct %h %z %%",
    "dollar $HOME ${X} $$",
    "say \"hi\" it's \\n \\ x",
    "\u00dcberall \u2014 \u00e9t\u00e9",
    " lead",
};

TEST_F(WriteTest, SystemdAcceptsTheUnits) {
  ScopedEnv path("PATH", "/usr/bin:/bin");  // the system's tools, not the stand-in
  if (!testing::HaveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed";
  // Each executable and log name is combined with the full list of directories, and the four unit
  // files are rewritten every time round.
  for (auto [exe_name, log_name] : kAwkwardPaths) {
    SCOPED_TRACE(exe_name);
    const std::string exe = tmp_ / ("bin/" + std::string(exe_name));
    WriteFileOrDie(exe, "#!/bin/sh\n", 0755);
    Strings watched;
    for (const char* d : kAwkwardDirs) {
      watched.push_back(tmp_ / ("pics/" + std::string(d)));
      std::error_code ec;
      std::filesystem::create_directories(watched.back(), ec);
      ASSERT_FALSE(ec) << watched.back() << ": " << ec.message();
    }
    // Write is enough here, as verify reads the files and needs no running user manager.
    ASSERT_TRUE(Write(dirs_, exe, tmp_ / ("logs/" + std::string(log_name)), 5min, 15min, watched));
    std::string out;
    const int rc =
        testing::RunShell("systemd-analyze verify --man=no '" + unit("lodemark.service") + "' '" +
                              unit("lodemark.timer") + "' '" + unit("lodemark.path") + "' '" +
                              unit("lodemark-again.timer") + "' 2>&1",
                          &out);
    // The files are printed on failure, since the message from systemd alone does not show how a
    // path was escaped.
    EXPECT_EQ(rc, 0) << out << ReadFileOrDie(unit("lodemark.service"))
                     << ReadFileOrDie(unit("lodemark.path"));
    // Status 0 is not enough: a warning about a line that systemd passes over must fail the test
    // too.
    EXPECT_EQ(out, "");
  }
}

using UserManagerTest = Home;

TEST_F(UserManagerTest, InstallStartsTheTimerAndTheServiceGetsTheExactPaths) {
  ScopedEnv path("PATH", "/usr/bin:/bin");  // the real systemctl this time
  if (std::string why = testing::UserManager::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Given the same home and config home as the fixture, so that it looks for units where Install
  // writes them.
  testing::UserManager manager(tmp_.path(), dirs_.home, dirs_.config_home);
  if (!manager.ready()) GTEST_SKIP() << manager.why();
  // systemctl must reach this manager only, never a real session bus, and, since it enables
  // units itself outside a systemd-booted system, see the same home as the manager.
  ScopedEnv runtime("XDG_RUNTIME_DIR", manager.runtime());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv home("HOME", dirs_.home);
  ScopedEnv config_home("XDG_CONFIG_HOME", dirs_.config_home);

  // The stand-in for the program records the command line systemd hands it.
  const std::string exe = tmp_ / "bin/pct %h %z $HOME";
  // Brings together everything quote has to handle in one argument: a specifier, two forms of
  // variable, spaces, both kinds of quote, and a backslash followed by "n", which must not become
  // a newline.
  const std::string log_path = tmp_ / "logs/a%zb $x ${HOME} \"q\" it's \\n.log";
  const std::string ran = tmp_ / "ran";
  // printf repeats its format for each argument, so the file holds the program's path and then one
  // argument a line. That works as long as no path contains a newline.
  WriteFileOrDie(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + ran + "'\n", 0755);
  const std::string pics = tmp_ / "pics %h \"it's\"";
  ASSERT_EQ(::mkdir(pics.c_str(), 0755), 0);
  // The period of an hour keeps repeated starts out of the test, though the timer's first start
  // after 5s may still happen during it.
  Result<void> installed = Install(dirs_, exe, log_path, 1h, 15min, {pics});
  ASSERT_TRUE(installed) << installed.error().message() << "\n"
                         << ReadFileOrDie(tmp_ / "manager.log");
  for (const char* unit : {"lodemark.timer", "lodemark.path"}) {
    EXPECT_TRUE(systemctl({"is-active", unit})) << unit;
    EXPECT_TRUE(systemctl({"is-enabled", unit})) << unit;
  }
  // The manager read the directory back exactly.
  std::string shown;
  // Shows the value after systemd has parsed it, so the "%%h" in the file has to appear as "%h"
  // again, with the quotes and the apostrophe untouched.
  EXPECT_EQ(manager.Systemctl("show -P Paths lodemark.path", &shown), 0) << shown;
  EXPECT_EQ(shown, pics + " (PathChanged)\n");

  // start waits for a one-shot service to finish.
  ASSERT_TRUE(systemctl({"start", "lodemark.service"}));
  // The whole chain in one comparison: had systemd split or expanded either path, the number or
  // the text of these lines would differ.
  EXPECT_EQ(Lines(ReadFileOrDie(ran)), (Strings{exe, "-log", log_path}));
  // The program here does not create the log directory; Write did.
  EXPECT_TRUE(Exists(tmp_ / "logs"));

  Uninstall(dirs_);
  for (const char* name : {"lodemark.timer", "lodemark.path", "lodemark-again.timer"}) {
    Result<void> active = systemctl({"is-active", name});
    ASSERT_FALSE(active);
    // is-active prints the state and returns a non-zero status for a unit that is not active, so
    // systemctl() turns that printed word into the error's detail.
    EXPECT_EQ(active.error().message(),
              fmt::format("systemctl --user is-active {}: inactive", name));
    EXPECT_FALSE(systemctl({"is-enabled", name})) << name;
  }
  for (const char* name :
       {"lodemark.service", "lodemark.timer", "lodemark.path", "lodemark-again.timer"}) {
    EXPECT_FALSE(Exists(unit(name))) << name;
  }
}

}  // namespace
}  // namespace lodemark::userunit
