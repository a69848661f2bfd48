/*
 * Checks how settings are built up, from YAML text to the final Config. decode turns one document
 * into a FileConfig whose unset fields stay empty, merge lays that over the values from Default,
 * and loadSearchList repeats this along a list of files before "~" is expanded. The first half
 * tests these steps and the word and path parsers on plain values; the Load tests then run the
 * whole chain on real files under a Home. The last two tests run in child processes, because they
 * change the user id or a resource limit, which the other tests must not inherit.
 */
#include "cfg/cfg.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/path.h"
#include "cfg/cfg_internal.h"
#include "testutil.h"

namespace lodemark::cfg {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFileOrDie;
using Strings = std::vector<std::string>;

// A home inside a temporary directory, with its own data directories; nothing reaches the real
// home or the system's files.
struct Home {
  TempDir tmp;
  UserDirs dirs;
  // Only names paths; the directories under tmp do not exist yet. Tests that need them create
  // them, and one does so with plain mkdir, which would fail on a directory already there.
  Home() {
    dirs.home = tmp / "home";
    dirs.config_home = tmp / "home/.config";
    dirs.cache_home = tmp / "home/.cache";
    dirs.data_dirs = {tmp / "share1", tmp / "share2"};
    dirs.pictures = tmp / "home/Pictures";
    dirs.videos = tmp / "home/Videos";
  }
  // i counts from 1 to match dirs.data_dirs: data(1) is share1/lodemark/config.yaml. Another
  // number would name a file that lies in neither data directory.
  std::string data(int i) const {
    return tmp / ("share" + std::to_string(i) + "/lodemark/config.yaml");
  }
  std::string etc() const { return tmp / "etc/lodemark/config.yaml"; }
  // Worked out from dirs on each call, so a test that clears config_home afterwards gets "" here,
  // and paths() would then end in an empty entry. Such a test passes its own list instead.
  std::string user() const { return UserPath(dirs); }
  // The production list with the system file moved into the temporary directory.
  Strings paths() const { return {data(1), data(2), etc(), user()}; }
};

TEST(DefaultConfigText, HasTheDocumentedShape) {
  const std::string text(kDefaultConfigText);
  // getline returns the last line alike with or without its newline, so the counts below would not
  // notice a missing one.
  ASSERT_TRUE(text.ends_with("\n"));
  std::istringstream in(text);
  std::string line;
  Strings values;
  int lines = 0, lone_hashes = 0, blanks = 0;
  // Sorts the lines into lone hashes, blanks, "# " comments and the rest. A comment without the
  // space after its hash lands in values and fails the comparison there.
  while (std::getline(in, line)) {
    ++lines;
    if (line == "#") {
      ++lone_hashes;
    } else if (line.empty()) {
      ++blanks;
    } else if (!line.starts_with("# ")) {
      values.push_back(line);
    }
  }
  // Of the 56 lines, 2 are lone hashes, 10 blank and 12 values, which leaves 32 lines of "# "
  // comment. Any edit to the default text has to keep these numbers in step.
  EXPECT_EQ(lines, 56);
  EXPECT_EQ(lone_hashes, 2);
  EXPECT_EQ(blanks, 10);  // one between each of the eleven blocks
  // Ten keys give twelve lines, as skip_dirs takes one for the key and one for each of its two
  // entries. The order counts too.
  EXPECT_EQ(values,
            (Strings{"dir: ~/Pictures", "skip_dirs:", "  - Default", "  - Screenshots",
                     "max_age: 2h", "scan_every: 5m", "gps_timeout: 15m", "notify: change",
                     "watch: true", "positioning: auto", "video_dir: ~/Videos", "sidecars: true"}));
  EXPECT_TRUE(
      text.starts_with("# lodemark \u2014 geotag JPEGs under Pictures once GPS has any "
                       "usable lock.\n"));
  EXPECT_NE(text.find("#   never  \u2014 off\n"), std::string::npos);
}

TEST(DefaultConfigText, LoadsAsTheDefaults) {
  UserDirs dirs;
  dirs.home = "/home/u";
  Config c;  // everything different from the defaults
  c.dir = "/elsewhere";
  c.skip_dirs = {"x"};
  // A key missing from the default text would leave its odd starting value in c, and the
  // comparisons with want would show it. Starting from Default would hide that.
  c.max_age = c.scan_every = c.gps_timeout = 1s;
  c.notify = NotifyMode::kNever;
  c.watch = false;
  c.positioning = Positioning::kGeoclue2;
  c.video_dir = "";
  c.sidecars = false;
  Result<FileConfig> fc = decode(kDefaultConfigText);
  ASSERT_TRUE(fc) << fc.error().message();
  merge(c, *fc);
  Config want = Default(dirs);
  // merge keeps the tilde as written; only ExpandPath replaces it. So the raw value and the
  // expanded one are checked apart.
  EXPECT_EQ(c.dir, "~/Pictures");
  EXPECT_EQ(ExpandPath(c.dir, dirs.home), "/home/u/Pictures");
  EXPECT_EQ(c.skip_dirs, want.skip_dirs);
  EXPECT_EQ(c.max_age, want.max_age);
  EXPECT_EQ(c.scan_every, want.scan_every);
  EXPECT_EQ(c.gps_timeout, want.gps_timeout);
  EXPECT_EQ(c.notify, want.notify);
  EXPECT_EQ(c.watch, want.watch);
  EXPECT_EQ(c.positioning, want.positioning);
  EXPECT_EQ(ExpandPath(c.video_dir, dirs.home), "/home/u/Videos");
  EXPECT_EQ(c.sidecars, want.sidecars);
}

TEST(Default, ValuesAndPicturesFallback) {
  UserDirs dirs;
  dirs.pictures = "/media/pics";
  dirs.videos = "/media/clips";
  Config c = Default(dirs);
  EXPECT_EQ(c.dir, "/media/pics");
  EXPECT_EQ(c.video_dir, "/media/clips");
  EXPECT_EQ(c.skip_dirs, (Strings{"Default", "Screenshots"}));
  EXPECT_EQ(c.max_age, 2h);
  EXPECT_EQ(c.scan_every, 5min);
  EXPECT_EQ(c.gps_timeout, 15min);
  EXPECT_EQ(c.notify, NotifyMode::kChange);
  EXPECT_TRUE(c.watch);
  EXPECT_EQ(c.positioning, Positioning::kAuto);
  EXPECT_TRUE(c.sidecars);
  // Default names no source; the Load functions fill it in.
  EXPECT_EQ(c.source, "");
  // Empty pictures and videos directories fall back to tilde paths, which still need ExpandPath
  // before use.
  EXPECT_EQ(Default(UserDirs{}).dir, "~/Pictures");
  EXPECT_EQ(Default(UserDirs{}).video_dir, "~/Videos");
}

// What decoding one document yields: the fields set, or the error message.
struct DecodeCase {
  const char* yaml;
  // Compared only when error is null; rows that expect an error leave it empty.
  FileConfig want;
  const char* error = nullptr;  // the whole message; a trailing "*" accepts any rest
};

TEST(Decode, Table) {
  using D = std::optional<Duration>;
  using S = std::optional<std::string>;
  using L = std::optional<Strings>;
  // Unset and empty are different results: "skip_dirs: []" gives a list with no entries, a bare
  // "skip_dirs:" gives no list. Durations are parsed here, so 1h30m and 1.5h both come out as 90
  // minutes, and 0 is refused as not positive while 90 is refused for its missing unit. The line
  // in an error is where the offending value or the second key stands. A key with a null value
  // still counts as defined, so "max_age:" followed by "max_age: 1h" is a duplicate.
  const DecodeCase cases[] = {
      {"", {}},
      {"# only a comment\n\n# and another\n", {}},
      {"---\n", {}},
      {"~\n", {}},
      // Every scalar is text, whatever type a reader would guess.
      {"notify: off\ndir: 123\n", {.dir = S("123"), .notify = S("off")}},
      {"notify: 'null'\n", {.notify = S("null")}},
      {"watch: false\n", {.watch = S("false")}},
      {"watch: 0\n", {.watch = S("0")}},
      {"dir: \"  /data/pics \"\n", {.dir = S("  /data/pics ")}},
      // Absent and null keys stay unset.
      {"dir:\nskip_dirs:\nmax_age: ~\nnotify: null\nwatch:\n", {}},
      {"skip_dirs: []\n", {.skip_dirs = L(Strings{})}},
      {"skip_dirs: [a, ~, b, '']\n", {.skip_dirs = L(Strings{"a", "b", ""})}},
      {"skip_dirs:\n  - Default\n  -\n  - 2024\n", {.skip_dirs = L(Strings{"Default", "2024"})}},
      {"max_age: 90m\n", {.max_age = D(90min)}},
      {"max_age: 1h30m\nscan_every: 1.5h\ngps_timeout: ' 90m '\n",
       {.max_age = D(90min), .scan_every = D(90min), .gps_timeout = D(90min)}},
      // Empty durations are ignored rather than refused.
      {"max_age: ''\nscan_every: '   '\n", {}},
      // Keys that are not ours, repeated or not, are ignored.
      {"max-age: 5m\nextra: [1, {a: b}]\nextra: 2\n", {}},
      {"dir: /a\nnested: {dir: /b, dir: /c}\n", {.dir = S("/a")}},

      {"max_age: 0\n", {}, "duration must be positive"},
      {"max_age: 0s\n", {}, "duration must be positive"},
      {"gps_timeout: -5m\n", {}, "duration must be positive"},
      {"max_age: 90\n", {}, "time: missing unit in duration \"90\""},
      {"max_age: 2d\n", {}, "time: unknown unit \"d\" in duration \"2d\""},
      {"scan_every: [5m]\n", {}, "yaml: line 1: scan_every: expected text, found a sequence"},
      {"dir: [a]\n", {}, "yaml: line 1: dir: expected text, found a sequence"},
      {"dir: /a\nnotify:\n  when: always\n",
       {},
       "yaml: line 3: notify: expected text, found a mapping"},
      {"watch: [on]\n", {}, "yaml: line 1: watch: expected text, found a sequence"},
      {"watch: no\nwatch: yes\n",
       {},
       "yaml: line 2: mapping key \"watch\" already defined at line 1"},
      {"skip_dirs: Default\n", {}, "yaml: line 1: skip_dirs: expected a list, found text"},
      {"skip_dirs: {a: b}\n", {}, "yaml: line 1: skip_dirs: expected a list, found a mapping"},
      {"skip_dirs:\n  - a\n  - [b]\n",
       {},
       "yaml: line 3: skip_dirs: expected text entries, found a sequence"},
      {"- dir\n- /a\n", {}, "yaml: line 1: expected a mapping of settings, found a sequence"},
      {"just words\n", {}, "yaml: line 1: expected a mapping of settings, found text"},
      {"dir: /a\nnotify: never\ndir: /b\n",
       {},
       "yaml: line 3: mapping key \"dir\" already defined at line 1"},
      {"max_age:\nmax_age: 1h\n",
       {},
       "yaml: line 2: mapping key \"max_age\" already defined at line 1"},
      {"dir: [/a\n", {}, "yaml: line *"},
      {"dir: /a\n  notify: x\n bad\n", {}, "yaml: line *"},

      {"positioning: geoclue2\n", {.positioning = Positioning::kGeoclue2}},
      {"positioning: ' GeoClue0 '\n", {.positioning = Positioning::kGeoclue0}},
      {"positioning: AUTO\n", {.positioning = Positioning::kAuto}},
      {"positioning:\n", {}},
      {"dir: /a\npositioning: gps\n",
       {},
       "yaml: line 2: positioning: expected auto, geoclue0 or geoclue2, found \"gps\""},
      {"positioning: ''\n",
       {},
       "yaml: line 1: positioning: expected auto, geoclue0 or geoclue2, found \"\""},
      {"positioning: [auto]\n", {}, "yaml: line 1: positioning: expected text, found a sequence"},

      {"video_dir: ~/Clips\n", {.video_dir = S("~/Clips")}},
      {"sidecars: false\n", {.sidecars = S("false")}},
      {"sidecars: [no]\n", {}, "yaml: line 1: sidecars: expected text, found a sequence"},
      {"video_dir: ''\n", {.video_dir = S("")}},
      {"video_dir:\n", {}},
      {"video_dir: [a]\n", {}, "yaml: line 1: video_dir: expected text, found a sequence"},
      {"video_dir: a\nvideo_dir: b\n",
       {},
       "yaml: line 2: mapping key \"video_dir\" already defined at line 1"},
  };
  for (const DecodeCase& c : cases) {
    // Names the failing document in the output, since the rows share the checks below. An ASSERT
    // that fails ends the whole test, so the rows after it are not tried.
    SCOPED_TRACE(c.yaml);
    Result<FileConfig> got = decode(c.yaml);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      std::string_view want = c.error;
      // For syntax errors only the start is fixed: "yaml: line *" becomes the prefix "yaml: line
      // ". The rest may be worded freely but must stay on one line.
      if (want.ends_with("*")) {
        want.remove_suffix(1);
        EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
        EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), want);
      }
      // A failed result holds no value, so the field comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The optionals themselves are compared, so a field set by mistake fails even when its value
    // is empty. A new field of FileConfig needs its own line here, or the table will not check it.
    EXPECT_EQ(got->dir, c.want.dir);
    EXPECT_EQ(got->skip_dirs, c.want.skip_dirs);
    EXPECT_EQ(got->max_age, c.want.max_age);
    EXPECT_EQ(got->scan_every, c.want.scan_every);
    EXPECT_EQ(got->gps_timeout, c.want.gps_timeout);
    EXPECT_EQ(got->notify, c.want.notify);
    EXPECT_EQ(got->watch, c.want.watch);
    EXPECT_EQ(got->positioning, c.want.positioning);
    EXPECT_EQ(got->video_dir, c.want.video_dir);
    EXPECT_EQ(got->sidecars, c.want.sidecars);
  }
}

TEST(Merge, KeepsEarlierValuesForBlankOrUnknownInput) {
  UserDirs dirs;
  Config c = Default(dirs);
  c.dir = "/before";
  // "yes" is a word for a bool but not for notify, so it counts as unknown there. Unknown words
  // and a blank dir are passed over without an error.
  merge(c, {.dir = "   ", .notify = "yes", .watch = "maybe"});
  EXPECT_EQ(c.dir, "/before");
  EXPECT_EQ(c.notify, NotifyMode::kChange);
  EXPECT_TRUE(c.watch);

  // The merges in this test build on one Config, so their order matters. Here the values are
  // trimmed and matched without regard to case, and a list that is present but empty replaces the
  // default entries.
  merge(c, {.dir = "  /data/pics \t",
            .skip_dirs = Strings{},
            .max_age = Duration::zero(),
            .scan_every = 90s,
            .notify = " On-Error ",
            .watch = " Off "});
  EXPECT_EQ(c.dir, "/data/pics");
  EXPECT_TRUE(c.skip_dirs.empty());
  EXPECT_EQ(c.max_age, 2h);  // zero never replaces a value
  EXPECT_EQ(c.scan_every, 90s);
  EXPECT_EQ(c.notify, NotifyMode::kError);
  EXPECT_FALSE(c.watch);

  merge(c, {.skip_dirs = Strings{"a"}, .notify = "NONE"});
  EXPECT_EQ(c.skip_dirs, Strings{"a"});
  EXPECT_EQ(c.notify, NotifyMode::kNever);
  EXPECT_FALSE(c.watch);  // an absent key changes nothing
  merge(c, {.watch = "true"});
  EXPECT_TRUE(c.watch);
  // An unknown word leaves sidecars at its default of true; only the " No " that follows turns it
  // off.
  merge(c, {.sidecars = "perhaps"});
  EXPECT_TRUE(c.sidecars);
  merge(c, {.sidecars = " No "});
  EXPECT_FALSE(c.sidecars);
}

// Unlike dir, a blank video_dir is a choice: it turns videos off.
TEST(Merge, BlankVideoDirTurnsVideosOff) {
  Config c = Default(UserDirs{});
  merge(c, {.video_dir = " /data/clips "});
  EXPECT_EQ(c.video_dir, "/data/clips");
  // With the key absent the earlier directory stays. This is what separates an unset video_dir
  // from a blank one, which clears it in the next step.
  merge(c, {});
  EXPECT_EQ(c.video_dir, "/data/clips");
  merge(c, {.video_dir = "  "});
  EXPECT_EQ(c.video_dir, "");
}

TEST(ParseNotify, Words) {
  // Outer white space and case do not matter, and "on" may be joined to the next word by one
  // space, hyphen or underscore. Two spaces, as in "on  error", make it unknown. Alone, "on" means
  // kAlways.
  const std::pair<const char*, NotifyMode> cases[] = {
      {"never", NotifyMode::kNever},
      {"Never", NotifyMode::kNever},
      {"NONE", NotifyMode::kNever},
      {"off", NotifyMode::kNever},
      {"no", NotifyMode::kNever},
      {"on", NotifyMode::kAlways},
      {"all", NotifyMode::kAlways},
      {"Always", NotifyMode::kAlways},
      {"error", NotifyMode::kError},
      {"errors", NotifyMode::kError},
      {" On-Error ", NotifyMode::kError},
      {"on error", NotifyMode::kError},
      {"ON_ERROR", NotifyMode::kError},
      {"change", NotifyMode::kChange},
      {"changed", NotifyMode::kChange},
      {"on-change", NotifyMode::kChange},
      {"\ton change\n", NotifyMode::kChange},
      {"", NotifyMode::kUnknown},
      {"yes", NotifyMode::kUnknown},
      {"true", NotifyMode::kUnknown},
      {"1", NotifyMode::kUnknown},
      {"on  error", NotifyMode::kUnknown},
      {"never!", NotifyMode::kUnknown},
  };
  for (auto [word, mode] : cases) EXPECT_EQ(ParseNotify(word), mode) << '"' << word << '"';
}

TEST(ParseBool, Words) {
  // An empty second value means the word is not a bool. That covers 1, 0 and y as well, so merge
  // leaves the setting alone for them.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"true", true},   {"True", true}, {" yes\t", true}, {"ON", true}, {"false", false},
      {"FALSE", false}, {"no", false},  {" off ", false}, {"", {}},     {"1", {}},
      {"0", {}},        {"y", {}},      {"truee", {}},    {"not", {}},
  };
  for (auto [word, want] : cases) EXPECT_EQ(ParseBool(word), want) << '"' << word << '"';
}

TEST(Positioning, WordsRoundTripAndOthersAreRefused) {
  // The values are listed by hand, so a new Positioning has to be added here to be covered.
  for (Positioning p : {Positioning::kAuto, Positioning::kGeoclue0, Positioning::kGeoclue2}) {
    Result<Positioning> back = ParsePositioning(Word(p));
    ASSERT_TRUE(back) << Word(p);
    EXPECT_EQ(*back, p);
  }
  // The whole text must be one known word: "auto geoclue2" is refused although both of its parts
  // are valid.
  for (const char* word : {"geoclue", "geoclue1", "2", "off", "auto geoclue2"}) {
    EXPECT_FALSE(ParsePositioning(word)) << word;
  }
}

TEST(NotifyMode, WordsRoundTrip) {
  for (NotifyMode m :
       {NotifyMode::kNever, NotifyMode::kError, NotifyMode::kAlways, NotifyMode::kChange}) {
    EXPECT_EQ(ParseNotify(Word(m)), m) << Word(m);
  }
  // kUnknown has no word of its own. The empty text it yields parses back to kUnknown, as the
  // ParseNotify table shows.
  EXPECT_EQ(Word(NotifyMode::kUnknown), "");
}

TEST(Want, Table) {
  // Columns: neither, failed, changed, failed and changed.
  const std::pair<NotifyMode, std::array<bool, 4>> cases[] = {
      {NotifyMode::kNever, {false, false, false, false}},
      {NotifyMode::kError, {false, true, false, true}},
      {NotifyMode::kAlways, {true, true, true, true}},
      {NotifyMode::kChange, {false, true, true, true}},
      {NotifyMode::kUnknown, {false, false, false, false}},
  };
  // The second argument of Want is failed and the third is changed, so the column is failed + 2 *
  // changed: a change without a failure is want[2]. kError ignores changes, and kAlways is true
  // even when nothing happened.
  for (const auto& [mode, want] : cases) {
    SCOPED_TRACE(Word(mode));
    EXPECT_EQ(Want(mode, false, false), want[0]);
    EXPECT_EQ(Want(mode, true, false), want[1]);
    EXPECT_EQ(Want(mode, false, true), want[2]);
    EXPECT_EQ(Want(mode, true, true), want[3]);
  }
}

TEST(ExpandPath, Table) {
  // Only "~" alone or before a slash is expanded, and only then is the rest cleaned:
  // "~//a/./b/../c" becomes /home/u/a/c. Other paths lose their outer spaces and nothing else, so
  // "/data//pics/" keeps its double and trailing slashes. Neither ~bob nor $HOME is looked up.
  const struct {
    const char* in;
    const char* home;
    const char* want;
  } cases[] = {
      {"~", "/home/u", "/home/u"},
      {"~", "/home/u/", "/home/u/"},  // the home directory unchanged
      {"~/Pictures/", "/home/u", "/home/u/Pictures"},
      {"  ~/Pictures/  ", "/home/u", "/home/u/Pictures"},
      {"~//a/./b/../c", "/home/u", "/home/u/a/c"},
      {"~/Pictures", "/", "/Pictures"},  // HOME unset resolves to "/"
      {"~/Pictures", "", "/Pictures"},
      {"~bob/Pictures", "/home/u", "~bob/Pictures"},
      {"$HOME/Pictures", "/home/u", "$HOME/Pictures"},
      {" rel/dir/ ", "/home/u", "rel/dir/"},
      {"/data//pics/", "/home/u", "/data//pics/"},
      {"", "/home/u", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPath(c.in, c.home), c.want) << '"' << c.in << '"';
}

TEST(SearchPaths, OrderAndUserFile) {
  UserDirs dirs;
  dirs.home = "/home/user";
  dirs.config_home = "/home/user/.config";
  dirs.data_dirs = {"/usr/local/share", "/usr/share"};
  // The list runs from weakest to strongest, as later files override earlier ones when loaded:
  // data directories in their given order, then /etc, then the user's file.
  EXPECT_EQ(searchPaths(dirs),
            (Strings{"/usr/local/share/lodemark/config.yaml", "/usr/share/lodemark/config.yaml",
                     "/etc/lodemark/config.yaml", "/home/user/.config/lodemark/config.yaml"}));
  EXPECT_EQ(UserPath(dirs), "/home/user/.config/lodemark/config.yaml");

  // Without a config home the user entry is left out altogether, rather than built from an empty
  // directory name.
  dirs.config_home.clear();
  dirs.data_dirs = {"/opt/share"};
  EXPECT_EQ(searchPaths(dirs),
            (Strings{"/opt/share/lodemark/config.yaml", "/etc/lodemark/config.yaml"}));
  EXPECT_EQ(UserPath(dirs), "");
}

TEST(Load, FirstRunWritesTheUserFileAndLoadsIt) {
  // The modes checked below depend on the process umask, so it is pinned. With 022 the group and
  // others get no write permission.
  ScopedUmask mask(022);
  Home h;
  h.dirs.pictures = "/media/pics";  // the written file's "dir: ~/Pictures" wins over it
  Result<Config> c = loadSearchList(h.dirs, h.paths());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(ReadFileOrDie(h.user()), kDefaultConfigText);
  EXPECT_EQ(ModeOf(h.user()), 0644);
  EXPECT_EQ(ModeOf(h.tmp / "home/.config/lodemark"), 0755);
  EXPECT_EQ(ModeOf(h.tmp / "home/.config"), 0755);
  // The source records both that the file was written and that it was then read like any other
  // file of the list.
  EXPECT_EQ(c->source, "wrote " + h.user() + "; defaults + " + h.user());
  EXPECT_EQ(c->dir, h.dirs.home + "/Pictures");
  EXPECT_EQ(c->video_dir, h.dirs.home + "/Videos");
  EXPECT_EQ(c->skip_dirs, (Strings{"Default", "Screenshots"}));
  EXPECT_EQ(c->notify, NotifyMode::kChange);

  // The second run finds the file and leaves it alone.
  WriteFileOrDie(h.user(), "notify: always\n");
  c = loadSearchList(h.dirs, h.paths());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->source, "defaults + " + h.user());
  EXPECT_EQ(c->notify, NotifyMode::kAlways);
  // The file now sets no dir, so the pictures directory from UserDirs shows through again.
  EXPECT_EQ(c->dir, "/media/pics");
  EXPECT_EQ(c->video_dir, h.dirs.videos);

  // "~" expands in video_dir as in dir, and an empty one stays empty: videos off.
  WriteFileOrDie(h.user(), "video_dir: ~/Clips\n");
  c = loadSearchList(h.dirs, h.paths());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->video_dir, h.dirs.home + "/Clips");
  WriteFileOrDie(h.user(), "video_dir: ''\n");
  c = loadSearchList(h.dirs, h.paths());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->video_dir, "");
}

TEST(Load, WithoutUserFileThePicturesDirectoryStays) {
  Home h;
  // UserPath is now empty, so there is nowhere to write a first user file. Loading goes on and
  // notes the reason in source.
  h.dirs.config_home.clear();
  h.dirs.pictures = "/media/pics";
  // Neither file exists. Missing files in the list are passed over and do not appear in source.
  Result<Config> c = loadSearchList(h.dirs, {h.data(1), h.etc()});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->source, "defaults (user config not created: no home/config dir)");
  EXPECT_EQ(c->dir, "/media/pics");
  EXPECT_EQ(c->max_age, 2h);

  h.dirs.pictures.clear();
  c = loadSearchList(h.dirs, {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->dir, h.dirs.home + "/Pictures");  // "~/Pictures", expanded
}

TEST(Load, UserFileThatCannotBeCreatedIsOnlyRecorded) {
  Home h;
  // A regular file in the place of a directory makes the paths below it fail with "not a
  // directory", which is a different error from a missing file.
  WriteFileOrDie(h.dirs.config_home, "a file where the config home should be\n");
  WriteFileOrDie(h.data(2), "max_age: 30m\n");
  const std::string not_created =
      " (user config not created: stat " + h.user() + ": not a directory)";
  // The list leaves out the user file, so the failed attempt to create it is the only trouble, and
  // it ends up as a note after the files that were read.
  Result<Config> c = loadSearchList(h.dirs, {h.data(1), h.data(2)});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->source, "defaults + " + h.data(2) + not_created);
  EXPECT_EQ(c->max_age, 30min);

  // Only a missing file is passed over: the user file's own entry then fails to open.
  c = loadSearchList(h.dirs, h.paths());
  ASSERT_FALSE(c);
  // The path stands twice: loadSearchList puts the file's name before the error, and the open
  // error names it again.
  EXPECT_EQ(c.error().message(), h.user() + ": open " + h.user() + ": not a directory");
}

TEST(Load, LaterFilesOverrideEarlierKeys) {
  Home h;
  // Traced through the four files, max_age goes 1h, 45m, 30m. watch is turned off by share2 and
  // stays off, because "nonsense" in the etc file is unknown. The blank dir in the user file keeps
  // /from/share1, while its empty skip_dirs clears the list.
  WriteFileOrDie(h.data(1), "dir: /from/share1\nmax_age: 1h\nskip_dirs: [a, b]\n");
  WriteFileOrDie(h.data(2), "max_age: 45m\nnotify: off\nwatch: no\n");
  WriteFileOrDie(h.etc(), "notify: never\ngps_timeout: 2m\nwatch: nonsense\n");
  WriteFileOrDie(h.user(), "max_age: 30m\nskip_dirs: []\ndir: '   '\n");
  Result<Config> c = loadSearchList(h.dirs, h.paths());
  ASSERT_TRUE(c) << c.error().message();
  // A file is listed once it has been read, even when a later one overrides its values.
  EXPECT_EQ(c->source,
            "defaults + " + h.data(1) + ", " + h.data(2) + ", " + h.etc() + ", " + h.user());
  EXPECT_EQ(c->dir, "/from/share1");
  EXPECT_TRUE(c->skip_dirs.empty());
  EXPECT_EQ(c->max_age, 30min);
  EXPECT_EQ(c->scan_every, 5min);
  EXPECT_EQ(c->gps_timeout, 2min);
  EXPECT_EQ(c->notify, NotifyMode::kNever);
  EXPECT_FALSE(c->watch);

  // A key without a value keeps the earlier list; a tilde path is expanded once loading ends.
  WriteFileOrDie(h.user(), "skip_dirs:\ndir: ~/Camera/\n");
  c = loadSearchList(h.dirs, h.paths());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->skip_dirs, (Strings{"a", "b"}));
  // The trailing slash of "~/Camera/" goes away in the expansion.
  EXPECT_EQ(c->dir, h.dirs.home + "/Camera");
}

TEST(Load, FailingSearchListFileStopsWithItsPath) {
  Home h;
  WriteFileOrDie(h.data(1), "notify: never\n");
  WriteFileOrDie(h.etc(), "max_age: 90\n");
  // This file is broken as well, but it comes after the etc file. The error must name the etc
  // file, which shows that loading stops at the first failure.
  WriteFileOrDie(h.user(), "max_age: x\n");
  Result<Config> c = loadSearchList(h.dirs, h.paths());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), h.etc() + ": time: missing unit in duration \"90\"");
  // The path is wrapped around the first error, which stays available as the cause without the
  // prefix.
  ASSERT_NE(c.error().cause(), nullptr);
  EXPECT_EQ(c.error().cause()->message(), "time: missing unit in duration \"90\"");

  WriteFileOrDie(h.etc(), "dir: a\ndir: b\n");
  c = loadSearchList(h.dirs, h.paths());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            h.etc() + ": yaml: line 2: mapping key \"dir\" already defined at line 1");
}

TEST(Load, DirectoryAtTheUserPathIsNotOverwrittenAndFailsToRead) {
  Home h;
  // mkdir creates no parents, so the levels are made one at a time from the top.
  ASSERT_EQ(::mkdir(h.dirs.home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(h.dirs.config_home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(DirName(h.user()).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(h.user().c_str(), 0755), 0);
  Result<std::string> wrote = ensureUserConfig(h.dirs);
  ASSERT_TRUE(wrote) << wrote.error().message();
  // An empty string means that nothing was written: whatever already stands at the path, even a
  // directory, counts as present.
  EXPECT_EQ(*wrote, "");
  Result<Config> c = loadSearchList(h.dirs, h.paths());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), h.user() + ": read " + h.user() + ": is a directory");
}

TEST(Load, WithoutPathReadsTheSearchList) {
  // An empty path makes Load use the real search list, whose /etc entry cannot be moved into the
  // temporary directory. A file there would change the result.
  if (Exists("/etc/lodemark/config.yaml")) GTEST_SKIP() << "this machine has a system config";
  Home h;
  WriteFileOrDie(h.data(2), "scan_every: 10m\n");
  WriteFileOrDie(h.user(), "notify: always\n");
  Result<Config> c = Load("", h.dirs);
  ASSERT_TRUE(c) << c.error().message();
  // share1 has no file and is skipped. The user file exists already, so source does not begin with
  // "wrote".
  EXPECT_EQ(c->source, "defaults + " + h.data(2) + ", " + h.user());
  EXPECT_EQ(c->scan_every, 10min);
  EXPECT_EQ(c->notify, NotifyMode::kAlways);
}

TEST(Load, FilesThatAreNotFilesAreRefusedAtOnce) {
  Home h;
  // A FIFO nobody writes to would block a plain open for ever.
  WriteFileOrDie(h.etc(), "");  // for its directory
  ::unlink(h.etc().c_str());
  // Nothing ever opens this FIFO for writing, so a load that waited for a writer would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(h.etc().c_str(), 0644), 0);
  Result<Config> c = loadSearchList(h.dirs, h.paths());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), h.etc() + ": read " + h.etc() + ": not a regular file");

  // An explicit path gets no file name before its error, unlike a file of the search list.
  c = Load("/dev/zero", h.dirs);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read /dev/zero: not a regular file");

  // A regular file larger than any configuration is not read to its end.
  const std::string big = h.tmp / "big.yaml";
  // 2 << 20 is 2097152, so with "# " and the newline the file has 2097155 bytes. It is a single
  // comment and valid YAML, which leaves its size as the only reason to refuse it.
  WriteFileOrDie(big, "# " + std::string(2 << 20, 'x') + "\n");
  c = Load(big, h.dirs);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read " + big + ": file too large");
}

TEST(Load, ExplicitFileOnly) {
  Home h;
  // Would set notify to always if it were read. An explicit path replaces the search list, so the
  // result has to show error from the named file.
  WriteFileOrDie(h.data(1), "notify: always\n");
  const std::string path = h.tmp / "mine.yaml";
  // A bare ~ would be YAML's null, so it is quoted.
  WriteFileOrDie(path, "notify: error\ndir: '~'\nunknown: 1\n");
  Result<Config> c = Load(path, h.dirs);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->source, path);
  EXPECT_EQ(c->notify, NotifyMode::kError);
  EXPECT_EQ(c->dir, h.dirs.home);
  EXPECT_EQ(c->max_age, 2h);
  EXPECT_FALSE(Exists(h.user()));  // no user file on this road

  // A missing file is passed over in the search list but is an error when it was asked for by
  // name.
  c = Load(h.tmp / "missing.yaml", h.dirs);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "open " + (h.tmp / "missing.yaml") + ": no such file or directory");

  WriteFileOrDie(path, "max_age: 2d\n");
  c = Load(path, h.dirs);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "time: unknown unit \"d\" in duration \"2d\"");
}

// Root reads every file, so the unreadable file is tried as nobody in a child process.
TEST(Load, UnreadableSearchListFileIsAnError) {
  Home h;
  // The child may run as another user, which must still be able to pass through this directory.
  // Otherwise the refusal could come from the directory and not from the file.
  ASSERT_EQ(::chmod(h.tmp.path().c_str(), 0755), 0);
  WriteFileOrDie(h.etc(), "notify: never\n", 0600);
  auto child = [&] {
    // The group has to change first, since after setuid gives up root, setgid would no longer be
    // allowed. Exit codes 2 and 3 tell a failed setup from a failed check.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    // If the file is still readable here, the test's premise does not hold, and a successful load
    // would say nothing about errors.
    if (::access(h.etc().c_str(), R_OK) == 0) std::_Exit(3);
    Result<Config> c = loadSearchList(h.dirs, {h.data(1), h.etc()});
    std::fprintf(stderr, "%s\n", c ? "loaded" : c.error().message().c_str());
    // _Exit runs no destructors, so the child does not clean up the Home that the parent still
    // uses.
    std::_Exit(0);
  };
  // The expected text is a regular expression searched for in the child's stderr, so the dots in
  // the path match any character.
  ASSERT_EXIT(child(), ::testing::ExitedWithCode(0),
              h.etc() + ": open " + h.etc() + ": permission denied");
}

// A write that fails half way must not leave a truncated file that every later run would
// then fail to load.
TEST(EnsureUserConfig, FailedWriteLeavesNoFile) {
  Home h;
  auto child = [&] {
    // Files may grow to 100 bytes, less than the default text, so the write starts and then fails
    // part way. The hard limit is lowered too, which an ordinary process cannot undo; hence the
    // child.
    struct rlimit limit = {100, 100};
    // By default this signal ends the process when the limit is passed. Ignored, it lets the write
    // return an error that ensureUserConfig can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    Result<std::string> wrote = ensureUserConfig(h.dirs);
    // Whether the file exists is checked in the child, right after the failure, and printed next
    // to the error, so one pattern covers both: the reported cause and exists=0.
    std::fprintf(stderr, "%s exists=%d\n", wrote ? "wrote" : wrote.error().message().c_str(),
                 Exists(h.user()));
    std::_Exit(0);
  };
  ASSERT_EXIT(child(), ::testing::ExitedWithCode(0),
              "write " + h.user() + ": file too large exists=0");
}

}  // namespace
}  // namespace lodemark::cfg
