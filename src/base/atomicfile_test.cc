#include "base/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include "base/path.h"
#include "testutil.h"

namespace lodemark::atomicfile {
namespace {

using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::ScopedEnv;
using testing::ScopedTmpfs;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFileOrDie;

class ScopedNumberSource {
 public:
  explicit ScopedNumberSource(NumberSource source) : old_(SetNumberSourceForTesting(source)) {}
  ~ScopedNumberSource() { SetNumberSourceForTesting(old_); }

 private:
  NumberSource old_;
};

// The names in dir, sorted.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// A target directory and a temporary directory on the same file system, with TMPDIR pointing
// at the latter unless a test says otherwise.
class AtomicFileTest : public ::testing::Test {
 protected:
  TempDir root_;
  std::string dir_ = root_ / "pics";
  std::string tmp_ = root_ / "tmp";
  std::string target_ = dir_ + "/IMG_0001.jpg";
  std::optional<ScopedEnv> tmpdir_;

  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0755), 0);
    tmpdir_.emplace("TMPDIR", tmp_);
  }
};

TEST_F(AtomicFileTest, PendingFileGoesToTheTemporaryDirectoryOnTheSameFileSystem) {
  Result<Pending> p = Pending::Open(target_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(DirName(p->path()), tmp_);
  // The probes are gone: only the pending file remains, and nothing beside the target.
  EXPECT_EQ(List(tmp_), std::vector<std::string>{BaseName(p->path())});
  EXPECT_TRUE(List(dir_).empty());

  ASSERT_TRUE(p->Write("new"));
  ASSERT_TRUE(p->Commit());
  EXPECT_EQ(ReadFileOrDie(target_), "new");
  EXPECT_TRUE(List(tmp_).empty());
  EXPECT_EQ(List(dir_), std::vector<std::string>{"IMG_0001.jpg"});
}

TEST_F(AtomicFileTest, PendingFileGoesBesideTheTargetWhenTheProbeFails) {
  WriteFileOrDie(tmp_ + "/file", "");
  for (const std::string& tmp : {tmp_ + "/missing", tmp_ + "/file"}) {
    SCOPED_TRACE(tmp);
    ScopedEnv env("TMPDIR", tmp);
    Result<Pending> p = Pending::Open(target_);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(DirName(p->path()), dir_);
    EXPECT_EQ(List(dir_), std::vector<std::string>{BaseName(p->path())});
  }
}

// A probe leaves one trace in the target's directory whatever its outcome: the probe file it
// made there and removed. A pending file placed by an earlier probe leaves none.
TEST_F(AtomicFileTest, PlacementsProbeEachDirectoryOnce) {
  const std::string other = root_ / "other";  // another file system
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ScopedTmpfs tmpfs(other, "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << ErrnoText(tmpfs.err());
  struct Open {
    std::string target;
    bool record;      // given the batch's record
    std::string dir;  // where its pending file goes
    int probes;       // removals in the target's directory by then
  };
  const std::vector<Open> opens = {
      {dir_ + "/a.jpg", true, tmp_, 1},
      {dir_ + "/b.jpg", true, tmp_, 1},
      {other + "/c.jpg", true, other, 1},
      {other + "/d.jpg", true, other, 1},
      {dir_ + "/e.jpg", true, tmp_, 1},
      // Without the record, every file is probed afresh.
      {dir_ + "/f.jpg", false, tmp_, 2},
      {dir_ + "/g.jpg", false, tmp_, 3},
      {other + "/h.jpg", false, other, 2},
  };
  Placements placements;
  testing::NameEvents events({dir_, other});
  for (const Open& o : opens) {
    SCOPED_TRACE(o.target);
    Result<Pending> p = Pending::Open(o.target, {}, o.record ? &placements : nullptr);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(DirName(p->path()), o.dir);
    EXPECT_EQ(events.Removed(DirName(o.target)), o.probes);
    ASSERT_TRUE(p->Write("new"));
    ASSERT_TRUE(p->Commit());
    EXPECT_EQ(ReadFileOrDie(o.target), "new");
  }
  EXPECT_TRUE(List(tmp_).empty());
}

TEST_F(AtomicFileTest, UnsetOrEmptyTmpdirMeansSlashTmp) {
  // The target must share /tmp's file system for the probe to succeed.
  {
    ScopedEnv env("TMPDIR", std::nullopt);
    TempDir d;  // now under /tmp
    Result<Pending> p = Pending::Open(d / "a.jpg");
    ASSERT_TRUE(p) << p.error().message();
    struct stat tmp_st, dir_st;
    ASSERT_EQ(::stat("/tmp", &tmp_st), 0);
    ASSERT_EQ(::stat(d.path().c_str(), &dir_st), 0);
    if (tmp_st.st_dev != dir_st.st_dev) GTEST_SKIP() << "/tmp is on its own file system here";
    EXPECT_EQ(DirName(p->path()), "/tmp");
  }
  {
    ScopedEnv env("TMPDIR", "");
    TempDir d;
    Result<Pending> p = Pending::Open(d / "a.jpg");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(DirName(p->path()), "/tmp");
  }
}

TEST_F(AtomicFileTest, NameIsADotTheTargetNameAndANonNegative64BitNumber) {
  const std::regex form(R"(\.IMG_0001\.jpg([0-9]{1,19}))");
  std::vector<std::string> names;
  std::vector<Pending> open;
  for (int i = 0; i < 50; ++i) {
    Result<Pending> p = Pending::Open(target_);
    ASSERT_TRUE(p) << p.error().message();
    std::string name = BaseName(p->path());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, form)) << name;
    EXPECT_LE(std::stoull(m[1].str()), static_cast<unsigned long long>(INT64_MAX)) << name;
    EXPECT_EQ(PendingTarget(name), "IMG_0001.jpg") << name;
    names.push_back(name);
    open.push_back(std::move(*p));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(PendingTarget, TheWritersNamesExactly) {
  struct Row {
    const char* name;
    const char* target;  // "" when the name is not a pending file's
  };
  const Row rows[] = {
      {".IMG_0001.jpg0", "IMG_0001.jpg"},
      {".IMG_0001.jpg7", "IMG_0001.jpg"},
      {".IMG_0001.jpg9223372036854775807", "IMG_0001.jpg"},
      {".a b.JPEG123", "a b.JPEG"},
      {"..jpg5", ".jpg"},
      {".IMG_0001.jpg", ""},                      // no number
      {"IMG_0001.jpg5", ""},                      // no dot first
      {".5", ""},                                 // no target
      {".IMG_0001.jpg05", ""},                    // a leading zero is never printed
      {".IMG_0001.jpg00", ""},                    //
      {".IMG_0001.jpg9223372036854775808", ""},   // over 2^63-1
      {".IMG_0001.jpg12345678901234567890", ""},  // 20 digits
      {".IMG_0001.jpg5~", ""},                    // other suffixes
      {".IMG_0001.jpg.5", "IMG_0001.jpg."},       // the caller sees that this target is no JPEG
      {".IMG_0001.jpg5.tmp", ""},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(PendingTarget(row.name), row.target) << row.name;
}

// A video's name ends in a digit, so its pending file's name can be read more than one way.
TEST(PendingTargets, EveryWayTheNameSplits) {
  using Names = std::vector<std::string_view>;
  const std::pair<const char*, Names> rows[] = {
      {".VID_1.mp412", {"VID_1.mp41", "VID_1.mp4", "VID_1.mp"}},
      {".VID_1.mp40", {"VID_1.mp4", "VID_1.mp"}},   // "0" alone, or "40"
      {".VID_1.mp4", {"VID_1.mp"}},                 // a reading for the listing to refute
      {".v.mp4105", {"v.mp410", "v.mp4", "v.mp"}},  // "05" has a leading zero
      {".IMG_0001.jpg123", {"IMG_0001.jpg12", "IMG_0001.jpg1", "IMG_0001.jpg"}},
      {".7", {}},
      {"VID_1.mp412", {}},
      {".VID_1.mp4x", {}},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(PendingTargets(name), want) << name;
  // The writer's own names for a video are among the readings.
  for (uint64_t n : {uint64_t{0}, uint64_t{7}, uint64_t{9223372036854775807}}) {
    const std::string name = PendingName("VID_2.mp4", n);
    EXPECT_THAT(PendingTargets(name), ::testing::Contains("VID_2.mp4")) << name;
  }
}

// The names the writer makes are the ones it recognises: every target's pending name reads back
// as that target, whatever the target's name ends in.
TEST(PendingName, ReadsBackAsItsTarget) {
  for (std::string_view target :
       {"IMG_0001.jpg", "VID_1.mp4", "x", ".jpg", "a b.JPEG", "IMG_20240305_1.dng", "10"}) {
    for (uint64_t n : {uint64_t{0}, uint64_t{7}, uint64_t{10}, uint64_t{9223372036854775807}}) {
      const std::string name = PendingName(target, n);
      EXPECT_EQ(name, "." + std::string(target) + std::to_string(n));
      EXPECT_THAT(PendingTargets(name), ::testing::Contains(target)) << name;
      if (!std::isdigit(static_cast<unsigned char>(target.back()))) {
        EXPECT_EQ(PendingTarget(name), target) << name;
      }
    }
  }
}

uint64_t FortyTwo() { return 42; }

TEST_F(AtomicFileTest, TheWriterNamesItsFilesWithPendingName) {
  ScopedNumberSource source(FortyTwo);
  Result<Pending> p = Pending::Open(target_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->path(), JoinPath(tmp_, PendingName("IMG_0001.jpg", 42)));
}

// Draw counter for the clash tests: every draw gives 42 except the one numbered good_draw.
int draws = 0;
int good_draw = -1;
uint64_t ClashingSource() { return draws++ == good_draw ? 7 : 42; }

TEST_F(AtomicFileTest, ClashingNamesAreRetriedUpTo10000Times) {
  // With the temporary directory missing, the probe makes one draw (draw 0) and fails; the
  // pending file's first attempt is draw 1 and its 10000th retry draw 10001.
  ScopedEnv env("TMPDIR", tmp_ + "/missing");
  ScopedNumberSource source(ClashingSource);
  WriteFileOrDie(dir_ + "/.IMG_0001.jpg42", "someone else's");

  struct Case {
    int good_draw;
    bool opens;
  };
  for (Case c : {Case{2, true}, Case{10001, true}, Case{10002, false}}) {
    SCOPED_TRACE(c.good_draw);
    draws = 0;
    good_draw = c.good_draw;
    Result<Pending> p = Pending::Open(target_);
    if (c.opens) {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->path(), dir_ + "/.IMG_0001.jpg7");
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), "tempfile " + dir_ + "/.IMG_0001.jpg42: file exists");
      EXPECT_TRUE(p.error().Is(ErrorKind::kExists));
      EXPECT_EQ(draws, 10002);
    }
  }
  EXPECT_EQ(ReadFileOrDie(dir_ + "/.IMG_0001.jpg42"), "someone else's");
}

// 42 for the first three draws, then fresh numbers.
uint64_t ClashingThenFreshSource() { return draws++ < 3 ? 42 : 100 + draws; }

TEST_F(AtomicFileTest, ProbeRetriesClashingNamesToo) {
  // ".IMG_0001.jpg42" is taken in the temporary directory only; the probe must draw again
  // rather than give up on the temporary directory.
  ScopedNumberSource source(ClashingThenFreshSource);
  WriteFileOrDie(tmp_ + "/.IMG_0001.jpg42", "x");
  draws = 0;
  Result<Pending> p = Pending::Open(target_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(DirName(p->path()), tmp_);
  ASSERT_TRUE(p->Write("data"));
  ASSERT_TRUE(p->Commit());
  EXPECT_EQ(ReadFileOrDie(target_), "data");
  EXPECT_EQ(ReadFileOrDie(tmp_ + "/.IMG_0001.jpg42"), "x");
}

TEST_F(AtomicFileTest, Permissions) {
  enum class Target { kNone, kFile, kSymlink };
  struct Case {
    const char* name;
    Target target;
    mode_t target_mode;
    Options options;
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {
      {"new file, default", Target::kNone, 0, {}, 022, 0600},
      {"new file under umask", Target::kNone, 0, {0666, false}, 027, 0640},
      {"new file, umask takes all", Target::kNone, 0, {0644, true}, 077, 0600},
      {"existing file, own mode", Target::kFile, 0755, {0600, false}, 022, 0600},
      {"existing file keeps its bits", Target::kFile, 0640, {0600, true}, 022, 0640},
      {"existing file keeps its bits past the umask", Target::kFile, 0640, {0600, true}, 077, 0640},
      {"read-only file", Target::kFile, 0444, {0600, true}, 022, 0444},
      {"no bits at all", Target::kFile, 0000, {0600, true}, 022, 0000},
      {"special bits are not carried", Target::kFile, 04755, {0600, true}, 022, 0755},
      {"symlink becomes a new file", Target::kSymlink, 0644, {0600, true}, 022, 0600},
      {"symlink, umask", Target::kSymlink, 0644, {0640, true}, 077, 0600},
      {"exact mode past the umask", Target::kNone, 0, {0640, false, true}, 077, 0640},
      {"exact mode, not the existing file's", Target::kFile, 0600, {0644, false, true}, 077, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string target = d / "a.jpg";
    const std::string elsewhere = d / "elsewhere.jpg";
    if (c.target == Target::kFile) WriteFileOrDie(target, "old", c.target_mode);
    if (c.target == Target::kSymlink) {
      WriteFileOrDie(elsewhere, "old", c.target_mode);
      ASSERT_EQ(::symlink("elsewhere.jpg", target.c_str()), 0);
    }
    ScopedUmask mask(c.umask);
    Result<Pending> p = Pending::Open(target, c.options);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(ModeOf(p->path()), c.want);
    ASSERT_TRUE(p->Write("new"));
    ASSERT_TRUE(p->Commit());
    struct stat st;
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(ReadFileOrDie(target), "new");
    if (c.target == Target::kSymlink) {
      EXPECT_EQ(ReadFileOrDie(elsewhere), "old");
      EXPECT_EQ(ModeOf(elsewhere), c.target_mode);
    }
  }
}

// The target's bits are forced only where the umask took some of them; a file system that
// cannot change modes at all leaves the pending file as it was made, and any other refusal
// fails the open.
TEST_F(AtomicFileTest, ChangesTheModeOnlyWhereNeededAndPossible) {
  static int calls = 0;
  static int fail_with = 0;
  struct Restore {
    ChmodCall previous = SetChmodCallForTesting([](int fd, mode_t mode) {
      ++calls;
      if (fail_with == 0) return ::fchmod(fd, mode);
      errno = fail_with;
      return -1;
    });
    ~Restore() { SetChmodCallForTesting(previous); }
  } restore;
  struct Case {
    const char* name;
    mode_t umask;
    int fail_with;
    int calls;
    mode_t want;  // 0: the open fails
  };
  const Case cases[] = {
      {"the umask kept the bits", 022, 0, 0, 0640},
      {"the umask took some", 077, 0, 1, 0640},
      {"no mode changes here (ENOSYS)", 077, ENOSYS, 1, 0600},
      {"no mode changes here (EOPNOTSUPP)", 077, EOPNOTSUPP, 1, 0600},
      {"the same where the umask kept the bits", 022, ENOSYS, 0, 0640},
      {"refused", 077, EPERM, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string target = d / "a.jpg";
    WriteFileOrDie(target, "old", 0640);
    calls = 0;
    fail_with = c.fail_with;
    ScopedUmask mask(c.umask);
    Result<Pending> p = Pending::Open(target, {.mode = 0600, .keep_target_mode = true});
    EXPECT_EQ(calls, c.calls);
    if (c.want == 0) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(std::regex_match(
          p.error().message(), std::regex("chmod .*/\\.a\\.jpg[0-9]+: operation not permitted")))
          << p.error().message();
      EXPECT_THAT(List(d.path()), ::testing::ElementsAre("a.jpg"));
      EXPECT_THAT(List(tmp_), ::testing::Each(::testing::Not(::testing::StartsWith(".a.jpg"))));
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(ModeOf(p->path()), c.want);
    ASSERT_TRUE(p->Write("new"));
    ASSERT_TRUE(p->Commit());
    EXPECT_EQ(ModeOf(target), c.want);
  }
}

class ScopedNoReplaceRename {
 public:
  explicit ScopedNoReplaceRename(RenameCall call) : old_(SetNoReplaceRenameForTesting(call)) {}
  ~ScopedNoReplaceRename() { SetNoReplaceRenameForTesting(old_); }

 private:
  RenameCall old_;
};

// A commit that makes a new file fails when anything has that name by then, and leaves it; the
// same where the file system lacks RENAME_NOREPLACE and a link stands in for it.
TEST_F(AtomicFileTest, ANewFileNeverReplacesOne) {
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "renameat2" : "link");
    ScopedNoReplaceRename rename(flag ? nullptr : +[](const char*, const char*) {
      errno = EINVAL;
      return -1;
    });
    const std::string target = dir_ + (flag ? "/VID.mkv.xmp" : "/VID.webm.xmp");
    const Options options{
        .mode = 0640, .keep_target_mode = false, .exact_mode = true, .no_replace = true};
    ScopedUmask mask(077);
    Result<Pending> p = Pending::Open(target, options);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(p->Write("first"));
    ASSERT_TRUE(p->Commit());
    EXPECT_EQ(ReadFileOrDie(target), "first");
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_TRUE(List(tmp_).empty());

    const ino_t inode = InodeOf(target);
    p = Pending::Open(target, options);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Write("second"));
    const std::string pending = p->path();
    Status s = p->Commit();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              (flag ? "rename " : "link ") + pending + " " + target + ": file exists");
    EXPECT_TRUE(s.error().Is(ErrorKind::kExists));
    EXPECT_EQ(ReadFileOrDie(target), "first");
    EXPECT_EQ(InodeOf(target), inode);
    EXPECT_TRUE(List(tmp_).empty());

    // A name that points nowhere is a name all the same.
    const std::string link = dir_ + (flag ? "/a.xmp" : "/b.xmp");
    ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
    p = Pending::Open(link, options);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Commit());
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(List(tmp_).empty());
  }
  EXPECT_EQ(List(dir_),
            (std::vector<std::string>{"VID.mkv.xmp", "VID.webm.xmp", "a.xmp", "b.xmp"}));
}

// A FAT card through FUSE, as some phones mount their SD cards: no mode changes, no links, no
// RENAME_NOREPLACE, and a rename stamps the file with the time of the rename. A replace still
// keeps the times its pending file was given, and a new file still never replaces one; the
// card holds both after a remount, and nothing else.
TEST_F(AtomicFileTest, OnAFatCardThroughFuse) {
  const std::string card_dir = root_ / "card";
  testing::FatCard card(card_dir, testing::FatCard::Driver::kFuse);
  if (!card.mounted()) GTEST_SKIP() << card.why();
  const std::string photo = card_dir + "/IMG_0001.jpg";
  testing::SaveFileOrDie(photo, "old");
  Result<Pending> p = Pending::Open(photo, {.mode = 0600, .keep_target_mode = true});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->Write("new"));
  const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                             {.tv_sec = 1000000000, .tv_nsec = 0}};
  ASSERT_EQ(::futimens(p->fd(), times), 0);
  Status s = p->Commit();
  ASSERT_TRUE(s) << s.error().message();

  const std::string sidecar = card_dir + "/VID.mkv.xmp";
  const Options options{
      .mode = 0640, .keep_target_mode = false, .exact_mode = true, .no_replace = true};
  p = Pending::Open(sidecar, options);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->Write("first"));
  s = p->Commit();
  ASSERT_TRUE(s) << s.error().message();
  p = Pending::Open(sidecar, options);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write("second"));
  const std::string pending = p->path();
  s = p->Commit();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "rename " + pending + " " + sidecar + ": file exists");
  EXPECT_TRUE(s.error().Is(ErrorKind::kExists));

  ASSERT_TRUE(card.Remount()) << card.why();
  EXPECT_EQ(ReadFileOrDie(photo), "new");
  struct stat st;
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(ReadFileOrDie(sidecar), "first");
  EXPECT_EQ(List(card_dir), (std::vector<std::string>{"IMG_0001.jpg", "VID.mkv.xmp"}));
  EXPECT_THAT(List(tmp_), ::testing::IsEmpty());
}

TEST_F(AtomicFileTest, OpenErrors) {
  WriteFileOrDie(dir_ + "/file", "");
  Result<Pending> p = Pending::Open(dir_ + "/file/a.jpg");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "lstat " + dir_ + "/file/a.jpg: not a directory");

  p = Pending::Open(dir_ + "/missing/a.jpg");
  ASSERT_FALSE(p);
  EXPECT_TRUE(std::regex_match(
      p.error().message(),
      std::regex("open " + dir_ + R"(/missing/\.a\.jpg[0-9]+: no such file or directory)")))
      << p.error().message();
  EXPECT_EQ(p.error().errnum(), ENOENT);
  EXPECT_TRUE(List(tmp_).empty());
}

TEST_F(AtomicFileTest, CommitReplacesTheTargetWithANewFile) {
  WriteFileOrDie(target_, "old contents that are longer", 0644);
  const ino_t old_inode = InodeOf(target_);
  ASSERT_TRUE(WriteFile(target_, "new"));
  EXPECT_EQ(ReadFileOrDie(target_), "new");
  EXPECT_NE(InodeOf(target_), old_inode);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"IMG_0001.jpg"});
  EXPECT_TRUE(List(tmp_).empty());
}

// A commit told to leave the directory's flush to its caller hands over the target's
// directory; the caller's flush tries every directory and reports the first failure.
TEST_F(AtomicFileTest, DirectoryFlushLeftToTheCaller) {
  DirectoryFlush later;
  const std::string other = root_ / "other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  for (const std::string& target : {target_, dir_ + "/IMG_0002.jpg", other + "/a.jpg"}) {
    Result<Pending> p = Pending::Open(target);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Write("new"));
    ASSERT_TRUE(p->Commit(nullptr, &later));
    EXPECT_EQ(ReadFileOrDie(target), "new");
  }
  EXPECT_EQ(later.dirs(), (std::set<std::string>{dir_, other}));
  EXPECT_TRUE(later.Flush());
  EXPECT_TRUE(later.empty());

  later.Add(root_ / "gone");
  later.Add(dir_);
  later.Add(root_ / "gone2");
  Status s = later.Flush();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + (root_ / "gone") + ": no such file or directory");
  EXPECT_TRUE(later.empty());
}

TEST_F(AtomicFileTest, BeforeRenameSeesTheDataOnDiskAndCanStopTheCommit) {
  WriteFileOrDie(target_, "old");
  Result<Pending> p = Pending::Open(target_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write("new"));
  const std::string pending = p->path();
  std::string seen;
  Status s = p->Commit([&]() -> Status {
    seen = ReadFileOrDie(pending);
    return Error("target moved");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "target moved");
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(ReadFileOrDie(target_), "old");
  EXPECT_TRUE(List(tmp_).empty());

  p = Pending::Open(target_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write("newer"));
  ASSERT_TRUE(p->Commit([] { return Status(); }));
  EXPECT_EQ(ReadFileOrDie(target_), "newer");
}

TEST_F(AtomicFileTest, FailedRenameRemovesThePendingFileAndLeavesTheTarget) {
  // A non-empty directory cannot be replaced by a file.
  const std::string target = dir_ + "/album";
  WriteFileOrDie(target + "/keep.jpg", "photo");
  Result<Pending> p = Pending::Open(target);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write("new"));
  const std::string pending = p->path();
  Status s = p->Commit();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "rename " + pending + " " + target + ": is a directory");
  EXPECT_EQ(ReadFileOrDie(target + "/keep.jpg"), "photo");
  EXPECT_FALSE(testing::Exists(pending));

  // The pending file vanishing under us.
  WriteFileOrDie(target_, "old");
  p = Pending::Open(target_);
  ASSERT_TRUE(p);
  ASSERT_EQ(::unlink(p->path().c_str()), 0);
  s = p->Commit();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().errnum(), ENOENT);
  EXPECT_EQ(ReadFileOrDie(target_), "old");
}

TEST_F(AtomicFileTest, EveryOtherWayOutDiscards) {
  WriteFileOrDie(target_, "old");
  std::string pending;
  {
    Result<Pending> p = Pending::Open(target_);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Write("half of the n"));
    pending = p->path();
    ASSERT_TRUE(testing::Exists(pending));
  }
  EXPECT_FALSE(testing::Exists(pending));
  EXPECT_EQ(ReadFileOrDie(target_), "old");

  // Discard is idempotent and a discard after a commit changes nothing.
  Result<Pending> p = Pending::Open(target_);
  ASSERT_TRUE(p);
  p->Discard();
  p->Discard();
  EXPECT_FALSE(testing::Exists(p->path()));
  EXPECT_FALSE(p->Commit());
  EXPECT_EQ(ReadFileOrDie(target_), "old");

  p = Pending::Open(target_);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write("new"));
  ASSERT_TRUE(p->Commit());
  p->Discard();
  EXPECT_EQ(ReadFileOrDie(target_), "new");

  // A moved-from pending file leaves the file to its new owner.
  p = Pending::Open(target_);
  ASSERT_TRUE(p);
  Pending moved = std::move(*p);
  p->Discard();
  EXPECT_TRUE(testing::Exists(moved.path()));
  ASSERT_TRUE(moved.Write("moved"));
  ASSERT_TRUE(moved.Commit());
  EXPECT_EQ(ReadFileOrDie(target_), "moved");
  EXPECT_TRUE(List(tmp_).empty());
}

TEST_F(AtomicFileTest, FullFileSystem) {
  ScopedTmpfs fs(dir_, "size=16k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << ErrnoText(fs.err());
  WriteFileOrDie(target_, "old");
  Status s = WriteFile(target_, std::string(256 * 1024, 'x'));
  ASSERT_FALSE(s);
  EXPECT_TRUE(std::regex_match(
      s.error().message(),
      std::regex("write " + dir_ + R"(/\.IMG_0001\.jpg[0-9]+: no space left on device)")))
      << s.error().message();
  EXPECT_EQ(ReadFileOrDie(target_), "old");
  // The temporary directory lies on another file system, so the pending file was beside the
  // target, and it is gone.
  EXPECT_EQ(List(dir_), std::vector<std::string>{"IMG_0001.jpg"});
  EXPECT_TRUE(List(tmp_).empty());
}

// Ranges of a file copied into the pending file between written bytes, with the source on the
// same file system (where the kernel copies or shares the blocks) and on a tmpfs (where it
// refuses across file systems and the bytes go through the buffer). Ranges larger than the
// buffer, and one that starts at an odd offset, come out whole and in place.
TEST_F(AtomicFileTest, CopyAppendsRangesOfAnotherFile) {
  std::string content(3 * 1024 * 1024 + 4321, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const std::string other = root_ / "other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ScopedTmpfs tmpfs(other, "size=8m");
  for (const std::string& source : {root_ / "video.mp4", other + "/video.mp4"}) {
    SCOPED_TRACE(source);
    WriteFileOrDie(source, content);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Result<Pending> p = Pending::Open(target_);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(p->Copy(fd, 0, 5, source));
    ASSERT_TRUE(p->Write("<new>"));
    ASSERT_TRUE(p->Copy(fd, 5, content.size() - 5, source));
    ASSERT_TRUE(p->Copy(fd, 1, 0, source));
    ASSERT_TRUE(p->Copy(fd, 3, 2, source));
    // The source's own offset is left alone.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    // A range past the end fails, naming the source and where it ended.
    Status past = p->Copy(fd, content.size() - 1, 2, source);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(),
              "read " + source + ": unexpected end of file at " + std::to_string(content.size()));
    ASSERT_TRUE(p->Commit());
    ::close(fd);
    EXPECT_EQ(ReadFileOrDie(target_), content.substr(0, 5) + "<new>" + content.substr(5) +
                                          content.substr(3, 2) +
                                          content.substr(content.size() - 1));
    if (!tmpfs.mounted()) break;
  }
}

}  // namespace
}  // namespace lodemark::atomicfile
