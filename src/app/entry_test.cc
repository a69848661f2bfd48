// The built binary, run in a throwaway home directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <span>
#include <string>
#include <thread>

#include "binary_runner.h"
#include "exifgps/exifgps.h"

namespace lodemark {
namespace {

using ::testing::HasSubstr;
using testing::LogMessages;
using testing::ModeOf;

std::vector<std::string> Messages(const std::string& err) { return LogMessages(err); }

struct Exit {
  int status = -1;
  std::string err;  // standard error
};

// GoogleTest builds a new fixture for each test, so runner_ and what it holds are not shared
// between tests. home_ and env_ are only other names for parts of runner_, which must therefore be
// declared first; a change to env_ applies to the runs that follow it.
class BinaryTest : public ::testing::Test {
 protected:
  // Copies standard error out of the runner, so a result stays as it was when the same test runs
  // the binary again.
  Exit Lodemark(const std::vector<std::string>& args, const std::string& cwd = "") {
    Exit e;
    e.status = runner_.Run(args, cwd);
    e.err = runner_.err();
    return e;
  }

  // Every path under the home directory.
  std::vector<std::string> Tree() {
    std::string out;
    // -mindepth 1 leaves out the home directory itself, so an untouched home gives an empty list.
    testing::RunShell("cd " + home_.home() + " && find . -mindepth 1 | sort", &out);
    std::vector<std::string> lines;
    for (auto& l : Messages(out)) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }

  // Every path under the home directory with its type, inode, size, mode and modification time.
  std::string Listing() {
    std::string out;
    // Sorting in the C locale gives the same order everywhere, so two listings can be compared as
    // plain strings. Access times are left out, as merely reading a file may change them.
    EXPECT_EQ(testing::RunShell("cd " + home_.home() +
                                    " && find . -printf '%p %y %i %s %m %T@\\n' | LC_ALL=C sort",
                                &out),
              0);
    return out;
  }

  testing::BinaryRunner runner_;
  const testing::BinaryRunner& home_ = runner_;
  std::map<std::string, std::string>& env_ = runner_.env();
};

TEST_F(BinaryTest, VersionPrintsOneLineAndTouchesNothing) {
  // Each of the other flags would leave a trace or fail: a log file, installed units, a
  // configuration that cannot be read. Status 0 and an empty tree show that -version is answered
  // before any of them takes effect.
  Exit r = Lodemark({"-version", "-install", "-log", home_ / "x.log", "-config", "/nope"});
  EXPECT_EQ(r.status, 0);
  // The raw string holds a real line break before the $, so the whole output must be one stamped
  // line with its newline.
  EXPECT_THAT(r.err, ::testing::MatchesRegex(
                         R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} lodemark: 0\.1
$)"));
  EXPECT_THAT(Tree(), ::testing::IsEmpty());
}

TEST_F(BinaryTest, BadOptionsPrintUsageAndExit2) {
  Exit r = Lodemark({"-bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("flag provided but not defined: -bogus\nUsage of " +
                                           std::string(LODEMARK_EXE) + ":\n  -config string\n"));
  EXPECT_THAT(Tree(), ::testing::IsEmpty());

  r = Lodemark({"-h"});
  // Usage that was asked for is a success, and no error line stands in front of it, unlike the
  // unknown flag above.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, ::testing::StartsWith("Usage of "));
  EXPECT_THAT(Tree(), ::testing::IsEmpty());
}

TEST_F(BinaryTest, FirstRunWritesTheUserConfigAndScansAnEmptyTree) {
  env_["XDG_PICTURES_DIR"] = home_ / "Elsewhere";
  Exit r = Lodemark({});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string user = home_ / ".config/lodemark/config.yaml";
  std::vector<std::string> lines = Messages(r.err);
  // An assertion rather than an expectation: the checks below index up to lines[3] and would read
  // past the end of a shorter output.
  ASSERT_GE(lines.size(), 4u) << r.err;
  // The written file says ~/Pictures and, loaded last, wins over XDG_PICTURES_DIR.
  EXPECT_EQ(lines[0], "0.1 config=wrote " + user + "; defaults + " + user + " dir=" + home_.home() +
                          "/Pictures skip_dirs=Default,Screenshots max_age=2h0m0s "
                          "scan_every=5m0s gps_timeout=15m0s notify=change positioning=auto "
                          "video_dir=" +
                          home_.home() + "/Videos sidecars=true");
  EXPECT_EQ(lines[1], "scan 0 JPEG(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)");
  EXPECT_EQ(lines[2], "scan 0 video(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)");
  EXPECT_EQ(lines[3], "gps off");
  EXPECT_EQ(ModeOf(user), 0644u);
  EXPECT_EQ(ModeOf(home_ / ".config/lodemark"), 0755u);
  EXPECT_EQ(ModeOf(home_ / "Pictures"), 0755u);
  // The cache file is written even when the scan found nothing to put in it.
  EXPECT_TRUE(testing::Exists(home_ / ".cache/lodemark.seen"));
  EXPECT_FALSE(testing::Exists(home_ / ".cache/lodemark.log"));  // no -log, no log file

  // The second run finds the file and writes nothing new.
  r = Lodemark({"-log", ""});
  EXPECT_THAT(Messages(r.err)[0], HasSubstr("config=defaults + " + user + " "));
  // An empty -log value is the same as no -log, so not even the default log file appears.
  EXPECT_FALSE(testing::Exists(home_ / ".cache/lodemark.log"));
}

TEST_F(BinaryTest, ConfigErrorsAreFatal) {
  // Durations know hours, minutes and seconds but no days; two days would have to be written as
  // 48h.
  testing::WriteFileOrDie(home_ / ".config/lodemark/config.yaml", "max_age: 2d\n");
  Exit r = Lodemark({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Messages(r.err),
              ::testing::ElementsAre("config: " + home_.home() +
                                     "/.config/lodemark/config.yaml: time: unknown unit "
                                     "\"d\" in duration \"2d\""));
  // A good first run leaves a Pictures directory behind, so its absence shows that the run ended
  // before it got that far.
  EXPECT_FALSE(testing::Exists(home_ / "Pictures"));

  // An explicit file's error has no path in front; a missing one is its read error.
  r = Lodemark({"-config", home_ / "missing.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("config: open " + home_.home() + "/missing.yaml: no such file"));
}

TEST_F(BinaryTest, LogFileIsAppendedAndNarrowed) {
  const std::string log = home_ / "logs/sub/l.log";
  // Created with 0644 so that the 0600 expected below can only come from the run that opened it.
  testing::WriteFileOrDie(log, "earlier\n", 0644);
  // A list where dir needs a string makes loading fail. The run then ends just after the log was
  // opened, so these tests look at the log without a scan adding to it.
  testing::WriteFileOrDie(home_ / "bad.yaml", "dir: [1, 2]\n");
  Exit r = Lodemark({"-log", log, "-config", home_ / "bad.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ModeOf(log), 0600u);
  std::string content = testing::ReadFileOrDie(log);
  EXPECT_THAT(content, ::testing::StartsWith("earlier\n"));
  EXPECT_THAT(content, HasSubstr(" lodemark: config: "));

  // A relative -log directory is made relative to the working directory.
  r = Lodemark({"-log", "rel/dir/x.log", "-config", home_ / "bad.yaml"}, home_.home());
  // The run starts in the home directory, so rel/dir is made there. The directories get the usual
  // 0755; only the log file itself is private.
  EXPECT_EQ(ModeOf(home_ / "rel/dir"), 0755u);
  EXPECT_EQ(ModeOf(home_ / "rel/dir/x.log"), 0600u);
}

TEST_F(BinaryTest, LargeLogFileIsSetAsideWhenOpened) {
  const std::string log = home_ / "l.log";
  // One byte more than 1 MiB, 1,048,577 bytes, which is enough for the file to be set aside when
  // it is opened.
  const std::string over(1024 * 1024 + 1, 'x');
  testing::WriteFileOrDie(log, over, 0644);
  testing::WriteFileOrDie(home_ / "bad.yaml", "dir: [1, 2]\n");
  Exit r = Lodemark({"-log", log, "-config", home_ / "bad.yaml"});
  EXPECT_EQ(r.status, 1);
  // The old log moves to l.log.1 byte for byte, and the new l.log holds nothing but this run's own
  // message.
  EXPECT_EQ(testing::ReadFileOrDie(log + ".1"), over);
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_THAT(Messages(testing::ReadFileOrDie(log)),
              ::testing::ElementsAre(::testing::StartsWith("config: ")));

  // When it cannot be set aside, the failure lands in it, after the old lines.
  testing::WriteFileOrDie(log, over, 0600);
  // The file set aside by the first run has to go, because a directory is to take its name.
  ASSERT_EQ(::unlink((log + ".1").c_str()), 0);
  // Writing a file below l.log.1 turns that name into a directory, and rename cannot put a regular
  // file in place of a directory.
  testing::WriteFileOrDie(log + ".1/in the way", "");
  r = Lodemark({"-log", log, "-config", home_ / "bad.yaml"});
  EXPECT_EQ(r.status, 1);
  const std::string content = testing::ReadFileOrDie(log);
  // Must hold before the substr below, which would throw if the content were shorter than the old
  // lines. The rotation failure comes ahead of the configuration error because the log is attached
  // before the configuration is loaded.
  ASSERT_THAT(content, ::testing::StartsWith(over));
  EXPECT_THAT(
      Messages(content.substr(over.size())),
      ::testing::ElementsAre("log: rotate: rename " + log + " " + log + ".1: is a directory",
                             ::testing::StartsWith("config: ")));
}

// A pass that finds nothing new writes nothing: the cache file stays the very same file, and no
// file appears anywhere, not even for a moment (a directory's time would show it).
TEST_F(BinaryTest, PassWithNothingNewWritesNothing) {
  const std::string plain = testing::SmallJpeg(1);
  auto tagged = exifgps::SetGPS(
      std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
      tiff::Position{.lat = 1, .lon = 2, .alt = 0, .has_alt = false, .time = std::nullopt});
  ASSERT_TRUE(tagged.has_value());
  const std::string with_gps(tagged->begin(), tagged->end());
  testing::WriteFileOrDie(home_ / "Pictures/Camera/IMG_1.jpg", with_gps);
  testing::WriteFileOrDie(home_ / "Pictures/Camera/sub/IMG_2.jpg", with_gps);
  testing::WriteFileOrDie(home_ / "Pictures/IMG_0.jpg", plain);
  // Access and modification time both go back to 2001, far beyond the two hours of max_age, so the
  // photo without a position is too old rather than eligible.
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home_ / "Pictures/IMG_0.jpg").c_str(), old, 0), 0);
  // The temporary directory inside the home, so that one listing covers both.
  ASSERT_EQ(::mkdir((home_ / "tmp").c_str(), 0700), 0);
  env_["TMPDIR"] = home_ / "tmp";

  // The folders' times lie in the past by more than a clock tick, so that the first pass keeps
  // records of them, and the second takes them as they were.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // IMG_1 and IMG_2 carry a position and IMG_0 is too old: 2 + 1 makes the 3 files, and none is
  // left to work on.
  const std::string summary = "scan 3 JPEG(s): 0 eligible, 2 already tagged, 1 too old (>2h0m0s)";
  Exit r = Lodemark({});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(Messages(r.err), ::testing::Contains(summary));
  const std::string cache = home_ / ".cache/lodemark.seen";
  struct stat before {};
  ASSERT_EQ(::stat(cache.c_str(), &before), 0);
  const std::string saved = testing::ReadFileOrDie(cache);
  ASSERT_THAT(saved, ::testing::HasSubstr(" " + home_ / "Pictures/Camera/IMG_1.jpg\n"));
  ASSERT_THAT(saved, ::testing::HasSubstr(" " + home_ / "Pictures/Camera/sub/IMG_2.jpg\n"));
  ASSERT_THAT(saved, ::testing::HasSubstr(" " + home_ / "Pictures/Camera/sub\n")) << "a record";
  // Taken after the first pass, which still has the configuration and the cache to write; only the
  // second pass must leave everything alone.
  const std::string listing_before = Listing();

  r = Lodemark({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Messages(r.err), ::testing::Contains(summary));
  struct stat after {};
  ASSERT_EQ(::stat(cache.c_str(), &after), 0);
  // A file written anew and renamed into place could match in size and content but would have
  // another inode. A rewrite in place would keep the inode and show in the modification time,
  // compared below to the nanosecond.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Listing(), listing_before);
}

TEST_F(BinaryTest, UnwritableLogDirectoryIsFatalOnStandardErrorOnly) {
  // A regular file stands where the log's directory should be. Making a directory there fails even
  // for root, which a mere lack of permission would not ensure.
  testing::WriteFileOrDie(home_ / "file", "");
  Exit r = Lodemark({"-log", home_ / "file/x.log"});
  EXPECT_EQ(r.status, 1);
  // The failure comes before any log file is attached, so standard error is the one place that can
  // carry it.
  EXPECT_THAT(Messages(r.err),
              ::testing::ElementsAre("log dir: mkdir " + home_.home() + "/file: not a directory"));
}

TEST_F(BinaryTest, UninstallWinsOverInstallAndBothOpenTheLog) {
  // A systemctl that records its arguments.
  const std::string bin = home_ / "bin";
  testing::WriteFileOrDie(bin + "/systemctl",
                          "#!/bin/sh\necho \"$*\" >> " + (home_ / "systemctl.calls") + "\n", 0755);
  // The recording script comes first on the PATH, so the binary runs it in place of the real
  // systemctl and no user manager of this machine is touched.
  env_["PATH"] = bin + ":/usr/bin:/bin";
  Exit r = Lodemark({"-install", "-uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Messages(r.err).back(), "removed user timer");
  EXPECT_EQ(ModeOf(home_ / ".cache/lodemark.log"), 0600u);
  // Once the log file is attached, a message goes to it as well as to standard error.
  EXPECT_THAT(testing::ReadFileOrDie(home_ / ".cache/lodemark.log"),
              HasSubstr("removed user timer"));
  // Uninstalling calls systemctl too, so the record exists and is not empty of calls; what must
  // not be in it is the enabling that an install would do.
  EXPECT_THAT(testing::ReadFileOrDie(home_ / "systemctl.calls"),
              ::testing::Not(HasSubstr("enable lodemark.timer")));
  EXPECT_FALSE(testing::Exists(home_ / ".config/systemd/user/lodemark.timer"));
}

TEST_F(BinaryTest, InstallWritesUnitsNamingTheRealExecutable) {
  const std::string bin = home_ / "bin";
  testing::WriteFileOrDie(bin + "/systemctl",
                          "#!/bin/sh\necho \"$*\" >> " + (home_ / "systemctl.calls") + "\n", 0755);
  env_["PATH"] = bin + ":/usr/bin:/bin";
  // Run it through a symbolic link: the unit must name the file itself.
  ASSERT_EQ(::symlink(LODEMARK_EXE, (home_ / "link").c_str()), 0);
  // The expected path is resolved as well, since LODEMARK_EXE may itself lead through symbolic
  // links.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(LODEMARK_EXE, real), nullptr);
  // Parents come before their children, as mkdir makes one level at a time. Of these seven, four
  // end up watched: Pictures, Videos and the Camera folder in each. Both Screenshots folders are
  // in the default skip_dirs, and Pictures/Camera/2025 is not listed either.
  for (const char* d : {"Pictures", "Pictures/Screenshots", "Pictures/Camera",
                        "Pictures/Camera/2025", "Videos", "Videos/Camera", "Videos/Screenshots"}) {
    ASSERT_EQ(::mkdir((home_ / d).c_str(), 0755), 0) << d;
  }
  Exit r = Lodemark({"-install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Messages(r.err).back(), "installed user timer every 5m0s exe=" + std::string(real) +
                                        "; lodemark.path watches 4 dir(s)");
  std::string service = testing::ReadFileOrDie(home_ / ".config/systemd/user/lodemark.service");
  EXPECT_THAT(service, HasSubstr("ExecStart=" + std::string(real) + " -log " + home_.home() +
                                 "/.cache/lodemark.log\n"));
  EXPECT_THAT(testing::ReadFileOrDie(home_ / ".config/systemd/user/lodemark.path"),
              HasSubstr("\nPathChanged=" + home_.home() + "/Pictures\nPathChanged=" + home_.home() +
                        "/Pictures/Camera\nPathChanged=" + home_.home() + "/Videos\nPathChanged=" +
                        home_.home() + "/Videos/Camera\nUnit=lodemark.service\n"));
  // The whole record is compared, so an extra call or another order fails as well. The reload
  // stands before the enabling because systemd must read the unit files just written before it can
  // act on them.
  EXPECT_EQ(testing::ReadFileOrDie(home_ / "systemctl.calls"),
            "--user disable --now lodemark.service\n--user daemon-reload\n"
            "--user enable lodemark.timer\n--user start lodemark.timer\n"
            "--user enable lodemark.path\n--user start lodemark.path\n");

  EXPECT_TRUE(testing::Exists(home_ / ".config/systemd/user/lodemark-again.timer"));
  EXPECT_THAT(service, HasSubstr("\nEnvironment=LODEMARK_AGAIN=lodemark-again.timer\n"));

  // watch: false takes the path unit and the follow-up timer away again.
  ::unlink((home_ / "systemctl.calls").c_str());
  testing::WriteFileOrDie(home_ / ".config/lodemark/config.yaml", "watch: false\n");
  r = Lodemark({"-install"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With watch off the list of directories is empty, so the line ends after the executable,
  // without the part about lodemark.path.
  EXPECT_EQ(Messages(r.err).back(), "installed user timer every 5m0s exe=" + std::string(real));
  EXPECT_FALSE(testing::Exists(home_ / ".config/systemd/user/lodemark.path"));
  EXPECT_FALSE(testing::Exists(home_ / ".config/systemd/user/lodemark-again.timer"));
  EXPECT_THAT(testing::ReadFileOrDie(home_ / ".config/systemd/user/lodemark.service"),
              ::testing::Not(HasSubstr("LODEMARK_AGAIN")));
  // The path unit and the follow-up timer are stopped before the reload, while systemd still knows
  // their files; afterwards only the periodic timer is enabled and started.
  EXPECT_EQ(testing::ReadFileOrDie(home_ / "systemctl.calls"),
            "--user disable --now lodemark.service\n--user disable --now lodemark.path\n"
            "--user stop lodemark-again.timer\n--user daemon-reload\n"
            "--user enable lodemark.timer\n--user start lodemark.timer\n");

  // A picture directory that no path unit can name is refused before anything is written.
  ::unlink((home_ / "systemctl.calls").c_str());
  ::unlink((home_ / ".config/systemd/user/lodemark.timer").c_str());
  // A relative dir leads to a relative watched directory. The timer unit and the record of calls
  // have just been deleted, so finding either one below would mean that the refused install had
  // already acted.
  testing::WriteFileOrDie(home_ / ".config/lodemark/config.yaml", "dir: pics\n");
  r = Lodemark({"-install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Messages(r.err).back(),
            "install: watched directory: \"pics\" is not an absolute path, which systemd refuses "
            "to watch");
  EXPECT_FALSE(testing::Exists(home_ / ".config/systemd/user/lodemark.timer"));
  EXPECT_FALSE(testing::Exists(home_ / "systemctl.calls"));
}

TEST_F(BinaryTest, WithoutACacheHomeFilesLandInTheWorkingDirectory) {
  // A HOME that is not absolute yields no cache directory, so the default log path comes out as a
  // bare lodemark.log, resolved against the working directory. -uninstall serves here because it
  // opens the default log without a -log flag.
  env_["HOME"] = "relative-home";
  const std::string bin = home_ / "bin";
  testing::WriteFileOrDie(bin + "/systemctl", "#!/bin/sh\nexit 0\n", 0755);
  env_["PATH"] = bin + ":/usr/bin:/bin";
  Exit r = Lodemark({"-uninstall"}, home_.home());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testing::Exists(home_ / "lodemark.log"));
}

}  // namespace
}  // namespace lodemark
