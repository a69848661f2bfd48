/*
 * Checks how the log file is opened: when it is created, appended to or set aside, and which
 * permissions and errors result. The tests write through the returned descriptor, so they see
 * which file it really refers to.
 */
#include "base/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil.h"

namespace lodemark::logging {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFileOrDie;

// Members are initialized in the order they are declared, so tmp_ must stay before log_, and log_
// before older_, which is built from it.
class LogFileTest : public ::testing::Test {
 protected:
  // Opens the log file and appends "new\n" through the descriptor it gives.
  Result<OpenedFile> OpenAndWrite() {
    Result<OpenedFile> f = OpenFile(log_);
    if (f) {
      EXPECT_EQ(::write(f->fd, "new\n", 4), 4);
      ::close(f->fd);
    }
    return f;
  }

  TempDir tmp_;
  std::string log_ = tmp_ / "lodemark.log";
  std::string older_ = log_ + ".1";
  ScopedUmask mask_{022};
};

TEST_F(LogFileTest, MissingFileIsCreatedPrivate) {
  Result<OpenedFile> f = OpenAndWrite();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->rotation);
  EXPECT_EQ(ReadFileOrDie(log_), "new\n");
  EXPECT_EQ(ModeOf(log_), 0600u);
  EXPECT_FALSE(Exists(older_));
}

// Holds exactly kRotateSize bytes, the largest size that is not rotated, so an existing ".1" file
// must stay untouched.
TEST_F(LogFileTest, FileUpToTheLimitIsAppendedTo) {
  const std::string full(kRotateSize, 'x');
  WriteFileOrDie(log_, full, 0644);
  WriteFileOrDie(older_, "older\n", 0600);
  Result<OpenedFile> f = OpenAndWrite();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->rotation);
  EXPECT_EQ(ReadFileOrDie(log_), full + "new\n");
  EXPECT_EQ(ModeOf(log_), 0600u);  // narrowed
  EXPECT_EQ(ReadFileOrDie(older_), "older\n");
}

// One byte over the limit is enough to rotate. The file set aside ends up with mode 0600 although
// it was written with 0644, because OpenFile narrows it before looking at its size and a rename
// keeps the mode.
TEST_F(LogFileTest, LargerFileIsSetAsideAndANewOneStarted) {
  const std::string over(kRotateSize + 1, 'x');
  WriteFileOrDie(log_, over, 0644);
  WriteFileOrDie(older_, "older\n", 0600);
  Result<OpenedFile> f = OpenAndWrite();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->rotation);
  EXPECT_EQ(ReadFileOrDie(log_), "new\n");
  EXPECT_EQ(ModeOf(log_), 0600u);
  EXPECT_EQ(ReadFileOrDie(older_), over);  // the older one replaced
  EXPECT_EQ(ModeOf(older_), 0600u);
}

// A failed rename still gives a usable result: OpenFile closes the first descriptor only after the
// rename has worked, so "new" lands at the end of the old file.
TEST_F(LogFileTest, FailedRenameIsReportedAndTheOldFileAppendedTo) {
  const std::string over(kRotateSize + 1, 'x');
  WriteFileOrDie(log_, over, 0600);
  WriteFileOrDie(older_ + "/in the way", "");  // a directory cannot be replaced by a file
  Result<OpenedFile> f = OpenAndWrite();
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->rotation);
  EXPECT_EQ(f->rotation->message(), "rotate: rename " + log_ + " " + older_ + ": is a directory");
  EXPECT_EQ(ReadFileOrDie(log_), over + "new\n");
}

// Opening creates the file but not its directory, so a missing parent is an error and not a
// rotation problem.
TEST_F(LogFileTest, OpenErrors) {
  log_ = tmp_ / "missing/lodemark.log";
  Result<OpenedFile> f = OpenFile(log_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "open " + log_ + ": no such file or directory");
}

}  // namespace
}  // namespace lodemark::logging
