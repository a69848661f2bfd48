// The sweep as a pass drives it: the walk's pictures and leftovers handed to it, real files.
#include "leftover/leftover.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "testutil.h"
#include "watch/watch.h"

namespace lodemark::leftover {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFileOrDie;

constexpr uid_t kSomeoneElse = 4242;

// Another pass's hold on the lock: its own open file description.
class OtherPass {
 public:
  OtherPass(const std::string& lock_path, int operation)
      : fd_(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, operation | LOCK_NB), 0);
  }
  ~OtherPass() { ::close(fd_); }
  OtherPass(const OtherPass&) = delete;
  OtherPass& operator=(const OtherPass&) = delete;

 private:
  int fd_;
};

// Whether a fresh open file description gets the lock in that way now, without waiting.
bool CanLock(const std::string& lock_path, int operation) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  bool ok = ::flock(fd, operation | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(pics_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmpdir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(cache_.c_str(), 0755), 0);
  }

  std::string Pic(const std::string& rel) const { return pics_ + "/" + rel; }
  std::string File(const std::string& path, uid_t owner = ::geteuid()) {
    WriteFileOrDie(path, "half a photo");
    EXPECT_EQ(::lchown(path.c_str(), owner, owner == ::geteuid() ? -1 : owner), 0);
    return path;
  }

  // One listing of the pictures as the pass makes it, with the files it owns; the lines logged.
  std::vector<std::string> Run(const std::string& tmp_dir,
                               std::initializer_list<std::string> owned = {}) {
    logging::Capture capture;
    Sweep sweep = Sweep::Begin(lock_, tmp_dir);
    for (const std::string& path : owned) sweep.Owned(path);
    watch::New(pics_, {"Screenshots"})
        .Scan([&](const watch::Entry& e) { sweep.Picture(e.path); },
              [&](const std::string& path) { sweep.Leftover(path); });
    sweep.End();
    return capture.Lines();
  }

  TempDir tmp_;
  std::string pics_ = tmp_ / "Pictures";
  std::string tmpdir_ = tmp_ / "tmp";
  std::string cache_ = tmp_ / "cache";
  std::string lock_ = cache_ + "/lodemark.lock";
};

TEST_F(SweepTest, RemovesExactlyTheDeadPassesPendingFilesBesideThePictures) {
  File(Pic("a.jpg"));
  File(Pic("Camera/IMG_1.JPEG"));
  File(Pic("Screenshots/s.jpg"));
  const std::vector<std::string> stale = {
      File(Pic(".a.jpg0")),
      File(Pic(".a.jpg9223372036854775807")),
      File(Pic("Camera/.IMG_1.JPEG123")),
  };
  const std::vector<std::string> kept = {
      File(Pic(".a.jpg123~")),             // another suffix
      File(Pic(".a.jpg.123")),             //
      File(Pic(".a.jpg0123")),             // digits the writer never prints
      File(Pic(".b.jpg5")),                // no such picture
      File(Pic("Camera/.a.jpg6")),         // its picture is in another directory
      File(Pic("Screenshots/.s.jpg7")),    // a skipped directory is not listed
      File(Pic(".a.jpg8"), kSomeoneElse),  // someone else's
      File(Pic("elsewhere")),              // the link's target
  };
  ASSERT_EQ(::mkdir(Pic(".a.jpg9").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("elsewhere", Pic(".a.jpg10").c_str()), 0);

  EXPECT_THAT(Run(tmpdir_),
              ElementsAre("removed leftover " + stale[0], "removed leftover " + stale[1],
                          "removed leftover " + stale[2]));
  for (const std::string& p : stale) EXPECT_FALSE(Exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(Exists(p)) << p;
  struct stat st;
  EXPECT_EQ(::lstat(Pic(".a.jpg9").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(::lstat(Pic(".a.jpg10").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(Exists(Pic("a.jpg")));
  EXPECT_TRUE(Exists(Pic("Camera/IMG_1.JPEG")));
  // The lock file stays, for the next pass to open.
  EXPECT_TRUE(Exists(lock_));
}

TEST_F(SweepTest, RemovesThePendingFilesOfListedPicturesInTheTemporaryDirectory) {
  File(Pic("a.jpg"));
  File(Pic("Camera/IMG_1.jpg"));
  const std::string stale_a = File(tmpdir_ + "/.a.jpg42");
  const std::string stale_img = File(tmpdir_ + "/.IMG_1.jpg7");
  const std::vector<std::string> kept = {
      File(tmpdir_ + "/.b.jpg5"),                 // no such picture
      File(tmpdir_ + "/.a.jpg43", kSomeoneElse),  // someone else's
      File(tmpdir_ + "/.a.jpg44~"),               // another suffix
      File(tmpdir_ + "/a.jpg"),                   // not a pending file's name
      File(tmpdir_ + "/.lodemark.seen12"),        // not a picture's
  };
  ASSERT_EQ(::symlink("a.jpg", (tmpdir_ + "/.a.jpg45").c_str()), 0);

  EXPECT_THAT(Run(tmpdir_),
              UnorderedElementsAre("removed leftover " + stale_a, "removed leftover " + stale_img));
  EXPECT_FALSE(Exists(stale_a));
  EXPECT_FALSE(Exists(stale_img));
  for (const std::string& p : kept) EXPECT_TRUE(Exists(p)) << p;
  struct stat st;
  EXPECT_EQ(::lstat((tmpdir_ + "/.a.jpg45").c_str(), &st), 0);
}

// The writer puts a pending file in the temporary directory only when that is on the picture's
// file system; a file of such a name on another one is not a pending file of that picture.
TEST_F(SweepTest, KeepsTemporaryFilesOnAnotherFileSystem) {
  testing::ScopedTmpfs fs(tmpdir_, "size=64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  File(Pic("a.jpg"));
  const std::string other = File(tmpdir_ + "/.a.jpg42");
  EXPECT_THAT(Run(tmpdir_), ::testing::IsEmpty());
  EXPECT_TRUE(Exists(other));
}

// A save of the seen cache cut short leaves its pending file where the writer put it: in the
// temporary directory, or beside the cache when that lies on another file system. The cache
// itself may not be there yet.
TEST_F(SweepTest, RemovesThePendingFilesOfTheFilesItOwns) {
  const std::string seen = cache_ + "/lodemark.seen";
  File(Pic("a.jpg"));
  const std::vector<std::string> stale = {
      File(cache_ + "/.lodemark.seen4"),
      File(tmpdir_ + "/.lodemark.seen9223372036854775807"),
  };
  const std::vector<std::string> kept = {
      File(cache_ + "/.lodemark.seen12~"),               // another suffix
      File(cache_ + "/.lodemark.seen012"),               // digits the writer never prints
      File(cache_ + "/.lodemark.log5"),                  // another file's
      File(cache_ + "/.lodemark.seen6", kSomeoneElse),   // someone else's
      File(tmpdir_ + "/.lodemark.seen7", kSomeoneElse),  //
      File(tmpdir_ + "/.a.jpg.seen8"),                   //
      File(tmp_ / "Pictures/.lodemark.seen9"),           // not beside the cache
  };
  ASSERT_EQ(::mkdir((cache_ + "/.lodemark.seen10").c_str(), 0700), 0);

  EXPECT_THAT(Run(tmpdir_, {seen}),
              UnorderedElementsAre("removed leftover " + stale[0], "removed leftover " + stale[1]));
  for (const std::string& p : stale) EXPECT_FALSE(Exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(Exists(p)) << p;
  EXPECT_TRUE(Exists(cache_ + "/.lodemark.seen10"));

  // Not alone, a pass leaves them.
  const std::string again = File(cache_ + "/.lodemark.seen5");
  OtherPass other(lock_, LOCK_SH);
  EXPECT_THAT(Run(tmpdir_, {seen}), ::testing::IsEmpty());
  EXPECT_TRUE(Exists(again));
}

TEST_F(SweepTest, APassThatIsNotAloneRemovesNothing) {
  File(Pic("a.jpg"));
  const std::string beside = File(Pic(".a.jpg1"));
  const std::string in_tmp = File(tmpdir_ + "/.a.jpg2");
  {
    // Another pass runs, holding the lock shared as it does while it tags.
    OtherPass other(lock_, LOCK_SH);
    Sweep sweep = Sweep::Begin(lock_, tmpdir_);
    EXPECT_FALSE(sweep.active());
    EXPECT_THAT(Run(tmpdir_), ::testing::IsEmpty());
    EXPECT_TRUE(Exists(beside));
    EXPECT_TRUE(Exists(in_tmp));
  }
  // Alone again: the files are a dead pass's now.
  EXPECT_EQ(Run(tmpdir_).size(), 2u);
  EXPECT_FALSE(Exists(beside));
  EXPECT_FALSE(Exists(in_tmp));
}

TEST_F(SweepTest, HoldsTheLockExclusivelyWhileListingThenSharedUntilTheEnd) {
  {
    Sweep sweep = Sweep::Begin(lock_, tmpdir_);
    EXPECT_TRUE(sweep.active());
    EXPECT_FALSE(CanLock(lock_, LOCK_SH)) << "another pass must wait while this one sweeps";
    sweep.End();
    EXPECT_FALSE(sweep.active());
    EXPECT_TRUE(CanLock(lock_, LOCK_SH));
    EXPECT_FALSE(CanLock(lock_, LOCK_EX)) << "no pass may sweep while this one runs";
    Sweep moved = std::move(sweep);
    EXPECT_FALSE(CanLock(lock_, LOCK_EX));
  }
  EXPECT_TRUE(CanLock(lock_, LOCK_EX)) << "the lock is given back at the end";
}

TEST_F(SweepTest, NoLockFileMeansNoCleanUp) {
  File(Pic("a.jpg"));
  const std::string pending = File(Pic(".a.jpg1"));
  ASSERT_EQ(::mkdir(lock_.c_str(), 0700), 0);  // a directory cannot be opened as the lock
  EXPECT_THAT(Run(tmpdir_), ::testing::IsEmpty());
  EXPECT_TRUE(Exists(pending));
}

TEST_F(SweepTest, AFailedRemovalIsLoggedAndTheRestGoesOn) {
  // The user nobody's dead pass left files in a directory that nobody may no longer write to.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to the user nobody";
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(cache_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tmpdir_.c_str(), 0777), 0);
  File(Pic("a.jpg"));
  File(Pic("b.jpg"));
  const std::string locked = File(Pic(".a.jpg1"), 65534);
  const std::string removable = File(tmpdir_ + "/.b.jpg2", 65534);
  std::optional<std::string> got = testing::AsNobody([&] {
    std::string text;
    for (const std::string& line : Run(tmpdir_)) text += line + "\n";
    return text;
  });
  if (!got) GTEST_SKIP() << "cannot run as the user nobody here";
  EXPECT_EQ(*got, "leftover: remove " + locked + ": permission denied\n" + "removed leftover " +
                      removable + "\n");
  EXPECT_TRUE(Exists(locked));
  EXPECT_FALSE(Exists(removable));
}

}  // namespace
}  // namespace lodemark::leftover
