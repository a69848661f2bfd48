#include "watch/clock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "testutil.h"

namespace lodemark::watch {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Past, ATimeIsPastOnceTheStampClockReadsItPlusTheStep) {
  const TimePoint now{seconds(1'800'000'000)};
  const time_t s = 1'800'000'000;
  struct Case {
    const char* what;
    timespec t;
    nanoseconds step;
    bool past;
  };
  const Case cases[] = {
      {"a nanosecond before, nanosecond stamps", {s - 1, 999'999'999}, nanoseconds(1), true},
      {"at the reading", {s, 1}, nanoseconds(1), false},
      {"after it", {s + 5, 7}, nanoseconds(1), false},
      {"whole seconds, one before", {s - 1, 0}, nanoseconds(1), false},
      {"whole seconds, two before", {s - 2, 0}, nanoseconds(1), true},
      {"hundredths, 10 ms before", {s - 1, 990'000'000}, milliseconds(10), true},
      {"hundredths, 5 ms before", {s - 1, 995'000'000}, milliseconds(10), false},
      {"even seconds, two before", {s - 2, 0}, seconds(2), true},
      {"far in the past", {std::numeric_limits<time_t>::min(), 0}, seconds(2), true},
      {"far in the future", {std::numeric_limits<time_t>::max(), 0}, seconds(2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Past(c.t, c.step, now), c.past) << c.what;
}

TEST(TimeStep, KernelStampedFileSystemsOnly) {
  EXPECT_EQ(TimeStep(0xEF53), nanoseconds(1));        // ext4
  EXPECT_EQ(TimeStep(0x01021994), nanoseconds(1));    // tmpfs
  EXPECT_EQ(TimeStep(0x2011BAB0), milliseconds(10));  // exFAT
  EXPECT_EQ(TimeStep(0x4d44), seconds(2));            // FAT
  EXPECT_EQ(TimeStep(0x65735546), std::nullopt);      // FUSE
  EXPECT_EQ(TimeStep(0x6969), std::nullopt);          // NFS
}

// Whatever is saved in a directory once Settle returned changes its time: Settle waits for the
// stamp clock to pass the directory's last change. On a file system whose stamps come from the
// coarse clock alone (tmpfs here; newer kernels stamp ext4 finely once its times were read), a
// save in the same tick as the one before would give the directory the very same time.
TEST(DirectoryClock, EverySaveAfterSettleChangesADirectorysTime) {
  testing::TempDir tmp;
  const std::string dir = tmp / "Camera";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  testing::ScopedTmpfs fs(dir, "size=1m");
  DirectoryClock clock({dir});
  const Canceller never;
  for (int i = 0; i < 30; ++i) {
    const std::string name = dir + "/IMG_" + std::to_string(i);
    testing::WriteFileOrDie(name + ".a", "x");
    clock.Settle(never);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    ASSERT_TRUE(Past(st.st_mtim, nanoseconds(1), StampClock())) << "round " << i;
    EXPECT_FALSE(clock.Changed()) << "round " << i;
    testing::WriteFileOrDie(name + ".b", "x");
    ASSERT_TRUE(clock.Changed()) << "round " << i;
  }
}

}  // namespace
}  // namespace lodemark::watch
