// Passes that take folders as they were (the folder records in the seen cache), against passes
// that list every folder: each change a folder's times show is found, and the scan lines agree.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/pass.h"
#include "base/logging.h"
#include "exifgps/exifgps.h"
#include "folders/folders.h"
#include "testutil.h"

namespace lodemark::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;

std::string Tagged(int seed) {
  const std::string plain = testing::SmallJpeg(seed);
  auto bytes =
      exifgps::SetGPS(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                      tiff::Position{.lat = 1, .lon = 2, .alt = 0, .has_alt = false, .time = {}});
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

bool HasPosition(const std::string& path) {
  const std::string bytes = testing::ReadFileOrDie(path);
  return exifgps::ReadGPS(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
      .has_value();
}

void SetTimes(const std::string& path, const timespec& t) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const timespec kOld = {.tv_sec = 1'000'000'000, .tv_nsec = 123456789};

class CachedPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp_ / "tmp").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp_ / "outside").c_str(), 0700), 0);
    struct statfs fs;
    ASSERT_EQ(::statfs(tmp_.path().c_str(), &fs), 0);
    if (!folders::TimeStep(static_cast<int64_t>(fs.f_type))) {
      GTEST_SKIP() << "the temporary directory's file system keeps no folder times to trust";
    }
  }

  cfg::Config Config() const {
    cfg::Config c;
    c.dir = pics_;
    c.video_dir = videos_;
    c.sidecars = true;
    c.skip_dirs = {"Default", "Screenshots"};
    c.max_age = hours(2);
    c.scan_every = minutes(5);
    c.gps_timeout = minutes(15);
    c.notify = cfg::NotifyMode::kNever;
    c.source = "test";
    return c;
  }

  // Saved as a camera saves it (also on a FAT card, which takes no mode), well in the past when
  // old.
  std::string Put(const std::string& path, const std::string& bytes, bool old = false) {
    testing::SaveFileOrDie(path, bytes);
    if (old) SetTimes(path, kOld);
    return path;
  }

  // A pass that keeps folder records, its clocks `ahead` of the real ones (so that folder times
  // made just now lie well in the past), with a fix when with_fix.
  std::vector<std::string> Run(std::chrono::nanoseconds ahead = minutes(1), bool with_fix = false) {
    return RunWith(
        seen_,
        [ahead] {
          folders::Moment m = folders::Moment::Now();
          m.real += std::chrono::duration_cast<folders::TimePoint::duration>(ahead);
          m.boot += ahead;
          return m;
        },
        with_fix);
  }
  // A pass that lists every folder and keeps no cache at all.
  std::vector<std::string> RunFull() {
    return RunWith("", [] {
      folders::Moment m = folders::Moment::Now();
      m.boot_id.clear();
      return m;
    });
  }
  std::vector<std::string> RunWith(const std::string& seen, std::function<folders::Moment()> moment,
                                   bool with_fix = false) {
    logging::Capture capture;
    seen::Cache cache = seen::Cache::Open(seen);
    PassPeers peers{
        .acquire = [&](const Canceller&, Duration) -> Result<fix::Fix> {
          ++acquires_;
          if (during_acquire_) during_acquire_();
          if (!with_fix) return Error("no lock within 15m0s");
          fix::Fix f;
          f.lat = 48.8584;
          f.lon = -2.2945;
          f.level = 6;
          f.horizontal = 12;
          f.provider = "Hybris";
          f.time = std::chrono::system_clock::now();
          return f;
        },
        .send = [](std::string_view, std::string_view) { return Status(); },
        .walked = nullptr,
        .listed = nullptr,
        .again = nullptr,
        .moment = std::move(moment),
    };
    runPass(cancel_, TreesOf(Config()), Config(), cache, tmp_ / "cache/lodemark.lock", peers);
    return capture.Lines();
  }

  static std::vector<std::string> ScanLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.starts_with("scan ")) out.push_back(l);
    }
    return out;
  }

  // Which of dirs were opened, that is listed, while fn ran.
  static std::set<std::string> ListedDuring(const std::vector<std::string>& dirs,
                                            const std::function<void()>& fn) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::map<int, std::string> watches;
    for (const std::string& d : dirs) {
      const int w = ::inotify_add_watch(fd, d.c_str(), IN_OPEN | IN_ONLYDIR);
      if (w >= 0) watches[w] = d;
    }
    fn();
    std::set<std::string> out;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // The directory itself: an event without a name.
        if (e->len == 0 && (e->mask & IN_OPEN) != 0) out.insert(watches[e->wd]);
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(fd);
    return out;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_ / "tmp"};
  std::string pics_ = tmp_ / "Pictures";
  std::string videos_ = tmp_ / "Videos";
  std::string seen_ = tmp_ / "cache/lodemark.seen";
  Canceller cancel_;
  int acquires_ = 0;
  std::function<void()> during_acquire_;
};

// After each change that moves a folder's times, a pass that takes the other folders as they
// were lists that folder again, and counts what a pass that lists everything counts.
TEST_F(CachedPassTest, EachChangeIsFoundAndTheCountsAreAFullWalks) {
  const std::string camera = pics_ + "/Camera", other = pics_ + "/Other";
  const std::string video_camera = videos_ + "/Camera";
  Put(camera + "/old1.jpg", "x", true);
  Put(camera + "/old2.jpg", "x", true);
  Put(camera + "/IMG_1.dng", "x", true);
  Put(camera + "/tagged.jpg", Tagged(1));
  Put(other + "/o1.jpg", "x", true);
  Put(other + "/o2.jpg", "x", true);
  Put(pics_ + "/r.jpg", "x", true);
  Put(video_camera + "/v1.mp4", "x", true);
  Put(video_camera + "/rec1.mkv", "x", true);
  const std::string outside = tmp_ / "outside";

  ASSERT_THAT(
      ScanLines(Run()),
      ::testing::ElementsAre("scan 6 JPEG(s): 0 eligible, 1 already tagged, 5 too old (>2h0m0s)",
                             "scan 1 DNG(s): 0 eligible, 0 already tagged, 1 too old (>2h0m0s)",
                             "scan 2 video(s): 0 eligible, 0 already tagged, 2 too old (>2h0m0s)"));
  // Nothing changed: every folder is taken as it was, the counts stay.
  std::vector<std::string> lines;
  EXPECT_THAT(ListedDuring({camera, other, video_camera}, [&] { lines = Run(); }),
              ::testing::IsEmpty());
  EXPECT_EQ(ScanLines(lines), ScanLines(RunFull()));
  EXPECT_EQ(acquires_, 0);

  struct Event {
    const char* what;
    std::function<void()> make;
    std::set<std::string> listed;  // the folders listed again (the roots aside: see below)
  };
  const Event events[] = {
      {"a photo saved", [&] { Put(camera + "/new.jpg", Tagged(2)); }, {camera}},
      {"a photo renamed in",
       [&] {
         Put(outside + "/in.jpg", "x", true);
         ASSERT_EQ(::rename((outside + "/in.jpg").c_str(), (other + "/in.jpg").c_str()), 0);
       },
       {other}},
      {"a photo moved out",
       [&] { ASSERT_EQ(::rename((other + "/o1.jpg").c_str(), (outside + "/o1.jpg").c_str()), 0); },
       {other}},
      {"a photo removed",
       [&] { ASSERT_EQ(::unlink((camera + "/old1.jpg").c_str()), 0); },
       {camera}},
      {"a folder created",
       [&] { Put(camera + "/2026/IMG_2.jpg", Tagged(3)); },
       {camera, camera + "/2026"}},
      {"a folder restored with cp -a",
       [&] {
         ASSERT_EQ(testing::RunShell("cp -a '" + other + "' '" + outside + "/backup'"), 0);
         ASSERT_EQ(::unlink((other + "/o2.jpg").c_str()), 0);
         ASSERT_EQ(testing::RunShell("rm -r '" + other + "' && cp -a '" + outside + "/backup' '" +
                                     other + "'"),
                   0);
       },
       {other}},
      {"a photo synced in and the folder's time set back, as rsync -a does",
       [&] {
         struct stat st;
         ASSERT_EQ(::stat(other.c_str(), &st), 0);
         Put(other + "/synced.jpg", "x", true);
         SetTimes(other, st.st_mtim);
       },
       {other}},
      {"a video saved", [&] { Put(video_camera + "/v2.mp4", "x", true); }, {video_camera}},
      {"a recording saved", [&] { Put(video_camera + "/rec2.webm", "x", true); }, {video_camera}},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    e.make();
    std::vector<std::string> dirs = {camera, other, video_camera};
    if (testing::Exists(camera + "/2026")) dirs.push_back(camera + "/2026");
    // The roots are opened by every pass to find the folders a photo lands in directly.
    EXPECT_EQ(ListedDuring(dirs, [&] { lines = Run(); }), e.listed);
    EXPECT_EQ(ScanLines(lines), ScanLines(RunFull()));
    // The next pass takes them all as they were again.
    EXPECT_THAT(ListedDuring(dirs, [&] { lines = Run(); }), ::testing::IsEmpty());
    EXPECT_EQ(ScanLines(lines), ScanLines(RunFull()));
  }
  EXPECT_EQ(acquires_, 0);
}

// A folder with a photo still to tag is listed by every pass: a photo written there in place
// (its folder's times unchanged) is found and tagged.
TEST_F(CachedPassTest, AYoungPhotoWrittenInPlaceIsFoundBecauseItsFolderStaysOpen) {
  const std::string camera = pics_ + "/Camera";
  Put(camera + "/old.jpg", "x", true);
  const std::string photo = Put(camera + "/IMG_1.jpg", testing::SmallJpeg(1));
  EXPECT_THAT(ScanLines(Run())[0], HasSubstr(": 1 eligible"));  // no fix
  struct stat before;
  ASSERT_EQ(::stat(camera.c_str(), &before), 0);
  // Rewritten in place: no entry of the folder created, removed or renamed.
  {
    const int fd = ::open(photo.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string bytes = testing::SmallJpeg(2);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  struct stat after;
  ASSERT_EQ(::stat(camera.c_str(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  const std::vector<std::string> lines = Run(minutes(2), true);
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("tagged " + photo)));
  EXPECT_TRUE(HasPosition(photo));
}

// The later walks of a pass take as they were the folders unchanged since its first walk, and
// list those where a photo was saved meanwhile, taken as they were by the first walk or not.
TEST_F(CachedPassTest, PhotosSavedWhileThePassRunsAreFoundByItsLaterWalks) {
  const std::string camera = pics_ + "/Camera", other = pics_ + "/Other", old = pics_ + "/Old";
  Put(camera + "/old.jpg", "x", true);
  Put(other + "/old.jpg", "x", true);
  Put(old + "/old.jpg", "x", true);
  Run();
  const std::string first = Put(camera + "/IMG_1.jpg", testing::SmallJpeg(1));
  std::string second;
  during_acquire_ = [&] { second = Put(other + "/IMG_2.jpg", testing::SmallJpeg(2)); };
  std::vector<std::string> lines;
  const std::set<std::string> listed =
      ListedDuring({camera, other, old}, [&] { lines = Run(minutes(1), true); });
  EXPECT_THAT(lines, ::testing::Contains("scan again: 1 more eligible"));
  EXPECT_TRUE(HasPosition(first));
  EXPECT_TRUE(HasPosition(second));
  EXPECT_EQ(listed, (std::set<std::string>{camera, other}));
}

// What no folder time shows, a settled folder's file written in place, is found by the full walk
// that comes at least once an hour.
TEST_F(CachedPassTest, TheHourlyFullWalkFindsAFileWrittenInPlace) {
  const std::string other = pics_ + "/Other";
  const std::string photo = Put(other + "/o1.jpg", "x", true);
  Put(other + "/o2.jpg", "x", true);
  ASSERT_THAT(ScanLines(Run())[0], HasSubstr(": 0 eligible"));
  // Written in place: a young photo without a position, its folder's times unchanged.
  {
    const int fd = ::open(photo.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string bytes = testing::SmallJpeg(3);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  const std::chrono::nanoseconds period = FullWalkEvery(Config());
  EXPECT_EQ(period, minutes(54) + std::chrono::seconds(30));
  cfg::Config hourly = Config();
  hourly.scan_every = minutes(30);
  EXPECT_EQ(FullWalkEvery(hourly), std::chrono::nanoseconds::zero()) << "every pass a full walk";
  EXPECT_THAT(ScanLines(Run(minutes(1) + period - minutes(1)))[0], HasSubstr(": 0 eligible"));
  EXPECT_EQ(acquires_, 0);
  EXPECT_THAT(ScanLines(Run(minutes(1) + period))[0], HasSubstr(": 1 eligible"));
  EXPECT_EQ(acquires_, 1);
}

// A FAT card mounted on the picture directory, by each driver a phone may mount one with.
class FatCardPassTest : public CachedPassTest,
                        public ::testing::WithParamInterface<testing::FatCard::Driver> {
 protected:
  void SetUp() override {
    CachedPassTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    card_.emplace(pics_, GetParam());
    if (!card_->mounted()) GTEST_SKIP() << card_->why();
  }

  std::optional<testing::FatCard> card_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, FatCardPassTest,
                         ::testing::Values(testing::FatCard::Driver::kFuse,
                                           testing::FatCard::Driver::kKernel),
                         ::testing::PrintToStringParamName());

// FAT keeps times in even seconds: a photo saved within the same two seconds as the folder's
// last change leaves its times as they were. The folder's times were too recent to trust when
// the pass listed it (through FUSE they are never trusted), so the next pass lists it again,
// finds the photo, and counts what a full walk counts.
TEST_P(FatCardPassTest, APhotoSavedWithinTheSameTwoSecondsIsFound) {
  // The root of a FAT file system keeps no times and is always listed: the photos go below it,
  // and below the root's folders too. A pass that finds nothing to tag waits until the times of
  // those lie FAT's two seconds in the past and looks again: the same two seconds would be over
  // by its end.
  const std::string dcim = pics_ + "/DCIM/Camera";
  Put(dcim + "/old.jpg", "x", true);
  SetTimes(pics_ + "/DCIM", kOld);
  for (int attempt = 0;; ++attempt) {
    // The pass starts well into an even second's two, so that the folder's time stamp lies more
    // than a clock tick before it.
    using std::chrono::system_clock;
    const auto into = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 system_clock::now().time_since_epoch()) %
             2000;
    };
    if (into().count() < 300) std::this_thread::sleep_for(std::chrono::milliseconds(300) - into());
    const std::string first = Put(dcim + "/IMG_" + std::to_string(attempt) + "a.jpg", Tagged(1));
    struct stat before;
    ASSERT_EQ(::stat(dcim.c_str(), &before), 0);
    EXPECT_THAT(ScanLines(Run(std::chrono::nanoseconds::zero()))[0], HasSubstr(": 0 eligible"));
    const std::string second =
        Put(dcim + "/IMG_" + std::to_string(attempt) + "b.jpg", testing::SmallJpeg(attempt));
    struct stat after;
    ASSERT_EQ(::stat(dcim.c_str(), &after), 0);
    if (after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
      // The two seconds ran out between the photos: try again.
      ASSERT_LT(attempt, 3);
      ASSERT_EQ(::unlink(second.c_str()), 0);
      continue;
    }
    const std::vector<std::string> lines = ScanLines(Run(std::chrono::nanoseconds::zero()));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr(": 1 eligible"));
    EXPECT_EQ(lines, ScanLines(RunFull()));
    break;
  }
}

// Through FUSE a folder's times are what the driver says: fusefat moves them when an entry is
// made in the folder, not when one is removed or moved out. So they are never trusted, however
// old: every pass lists every folder, and counts what a full walk counts.
TEST_F(CachedPassTest, ThroughFuseEveryPassListsEveryFolder) {
  testing::FatCard card(pics_, testing::FatCard::Driver::kFuse);
  if (!card.mounted()) GTEST_SKIP() << card.why();
  const std::string camera = pics_ + "/DCIM/Camera", other = pics_ + "/DCIM/Other";
  Put(camera + "/old1.jpg", "x", true);
  Put(camera + "/old2.jpg", "x", true);
  Put(camera + "/tagged.jpg", Tagged(1));
  Put(other + "/o1.jpg", "x", true);
  Put(other + "/o2.jpg", "x", true);
  // Old, so that no pass waits for the watched folder's time to settle (see above).
  SetTimes(pics_ + "/DCIM", kOld);
  ASSERT_THAT(
      ScanLines(Run()),
      ::testing::ElementsAre("scan 5 JPEG(s): 0 eligible, 1 already tagged, 4 too old (>2h0m0s)",
                             "scan 0 video(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)"));
  struct Event {
    const char* what;
    std::function<void()> make;
  };
  const Event events[] = {
      {"nothing changed", [] {}},
      {"a photo removed", [&] { ASSERT_EQ(::unlink((camera + "/old1.jpg").c_str()), 0); }},
      {"a photo moved to another folder",
       [&] { ASSERT_EQ(::rename((other + "/o1.jpg").c_str(), (camera + "/o1.jpg").c_str()), 0); }},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    e.make();
    std::vector<std::string> lines;
    EXPECT_EQ(ListedDuring({camera, other}, [&] { lines = Run(); }),
              (std::set<std::string>{camera, other}));
    EXPECT_EQ(ScanLines(lines), ScanLines(RunFull()));
  }
  EXPECT_EQ(acquires_, 0);
}

// The folders' own status queries: one per folder; never one of a picture's.
TEST_F(CachedPassTest, AnIdlePassQueriesNoPicturesStatus) {
  if (!testing::HaveProgram("strace")) GTEST_SKIP() << "no strace here";
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 5; ++f) {
      Put(pics_ + "/D" + std::to_string(d) + "/IMG_" + std::to_string(f) + ".jpg", "x", true);
    }
  }
  Put(videos_ + "/Camera/v.mp4", "x", true);
  Run();
  const std::string trace = tmp_ / "trace";
  std::string output;
  const int status = testing::RunShell(
      "LODEMARK_IDLE_TEST_DIR=" + tmp_.path() +
          " strace -f -qq -e signal=none -e trace=%stat,%lstat,%fstat,openat,open -o " + trace +
          " /proc/" + std::to_string(::getpid()) +
          "/exe --gtest_also_run_disabled_tests"
          " --gtest_filter=CachedPassTest.DISABLED_OneIdlePassForTheTrace",
      &output);
  if (status != 0 && output.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << output;
  }
  ASSERT_EQ(status, 0) << output;
  const std::string text = testing::ReadFileOrDie(trace);
  int folders = 0;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    EXPECT_EQ(line.find(".jpg"), std::string::npos) << line;
    EXPECT_EQ(line.find(".mp4"), std::string::npos) << line;
    if (line.find(pics_ + "/D") != std::string::npos) ++folders;
  }
  EXPECT_GE(folders, 10) << text;
}

// Run by the test above, under strace, in a process of its own: one pass over its tree.
TEST_F(CachedPassTest, DISABLED_OneIdlePassForTheTrace) {
  const char* dir = std::getenv("LODEMARK_IDLE_TEST_DIR");
  ASSERT_NE(dir, nullptr);
  pics_ = std::string(dir) + "/Pictures";
  videos_ = std::string(dir) + "/Videos";
  seen_ = std::string(dir) + "/cache/lodemark.seen";
  const std::vector<std::string> lines = Run();
  EXPECT_THAT(ScanLines(lines)[0], HasSubstr("scan 50 JPEG(s)"));
}

}  // namespace
}  // namespace lodemark::app
