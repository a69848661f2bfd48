// The scan pass with its bus peers replaced by fakes; the files are real.
#include "app/pass.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/atomicfile.h"
#include "base/logging.h"
#include "exifgps/exifgps.h"
#include "tag/tag.h"
#include "tag/test_files.h"
#include "testutil.h"
#include "xmp/xmp.h"

namespace lodemark::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Sent {
  std::string title;
  std::string body;
};

// Records what the pass asks of the bus.
struct FakePeers {
  Result<fix::Fix> fix = Error("no lock within 15m0s");
  Status send_result;
  int acquires = 0;
  std::vector<Sent> sent;
  std::function<void()> during_acquire;
  std::function<void()> during_send;
  std::function<void()> walked;
  std::function<void()> listed;
  int agains = 0;
  std::function<void()> during_again;
  // Without a boot id no folder record is made or trusted: each pass lists every folder, as the
  // tests of everything else expect whatever time they take. The records' own tests set it.
  std::function<folders::Moment()> moment = [] {
    folders::Moment m = folders::Moment::Now();
    m.boot_id.clear();
    return m;
  };

  PassPeers Peers() {
    return PassPeers{
        .acquire =
            [this](const Canceller&, Duration) {
              ++acquires;
              if (during_acquire) during_acquire();
              return fix;
            },
        .send =
            [this](std::string_view title, std::string_view body) {
              sent.push_back({std::string(title), std::string(body)});
              if (during_send) during_send();
              return send_result;
            },
        .walked = walked,
        .listed = listed,
        .again =
            [this] {
              ++agains;
              if (during_again) during_again();
            },
        .moment = moment,
    };
  }
};

fix::Fix HybrisFix() {
  fix::Fix f;
  f.lat = 48.8584;
  f.lon = -2.2945;
  f.level = 6;
  f.horizontal = 12;
  f.provider = "Hybris";
  f.time = std::chrono::system_clock::now();
  return f;
}

class PassTest : public ::testing::Test {
 protected:
  cfg::Config Config(cfg::NotifyMode mode) {
    cfg::Config c;
    c.dir = pics_;
    c.skip_dirs = {"Default", "Screenshots"};
    c.max_age = hours(2);
    c.scan_every = minutes(5);
    c.gps_timeout = minutes(15);
    c.notify = mode;
    c.source = "test";
    return c;
  }

  std::string Picture(const std::string& rel, const std::string& bytes) {
    std::string path = pics_ + "/" + rel;
    testing::WriteFileOrDie(path, bytes);
    return path;
  }

  void MakeOld(const std::string& path) {
    const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                               {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string Tagged(int seed) {
    std::string plain = testing::SmallJpeg(seed);
    tiff::Position p;
    p.lat = 1;
    p.lon = 2;
    auto bytes =
        exifgps::SetGPS(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), p);
    EXPECT_TRUE(bytes.has_value());
    return std::string(bytes->begin(), bytes->end());
  }

  std::vector<std::string> Run(cfg::NotifyMode mode) { return Run(Config(mode)); }
  // One pass with config; the lines logged.
  std::vector<std::string> Run(const cfg::Config& config) {
    logging::Capture capture;
    seen::Cache cache = seen::Cache::Open(seen_);
    runPass(cancel_, TreesOf(config), config, cache, lock_, peers_.Peers());
    return capture.Lines();
  }

  void SetUp() override { ASSERT_EQ(::mkdir((tmp_ / "tmp").c_str(), 0700), 0); }

  // Pictures in a directory of their own on a small file system left full, so that no copy of
  // one can be written there (TMPDIR lies on another); empty when mounting is not allowed here.
  std::vector<std::string> PicturesOnAFullDisk(
      const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    full_.push_back(std::make_unique<testing::FullDisk>(pics_ + "/" + dir, files));
    return full_.back()->paths();
  }

  // Folder times well in the past, as the granularity of file-system clocks asks, so that only
  // a change counts; not in whole seconds, which would tell of a coarse file system.
  static void SettleFolders(std::initializer_list<std::string> dirs) {
    const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 123456789},
                               {.tv_sec = 1000000000, .tv_nsec = 123456789}};
    for (const std::string& dir : dirs) {
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0) << dir;
    }
  }

  // The names of the files in pics_ that were opened while fn ran (directories aside).
  std::vector<std::string> OpenedDuring(const std::function<void()>& fn) {
    return OpenedDuring({pics_}, fn);
  }
  // The same in dirs.
  std::vector<std::string> OpenedDuring(std::initializer_list<std::string> dirs,
                                        const std::function<void()>& fn) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    for (const std::string& dir : dirs) {
      EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0) << dir;
    }
    fn();
    std::vector<std::string> names;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && (e->mask & IN_ISDIR) == 0) names.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(fd);
    return names;
  }

  testing::TempDir tmp_;
  // The pending files of this test's passes, apart from those of every other test.
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_ / "tmp"};
  std::string pics_ = tmp_ / "Pictures";
  std::string seen_ = tmp_ / "cache/lodemark.seen";
  std::string lock_ = tmp_ / "cache/lodemark.lock";
  Canceller cancel_;
  FakePeers peers_;
  std::vector<std::unique_ptr<testing::FullDisk>> full_;
};

TEST_F(PassTest, EmptyTreeNeverSwitchesPositioningOn) {
  ASSERT_EQ(::mkdir(pics_.c_str(), 0755), 0);
  EXPECT_THAT(Run(cfg::NotifyMode::kAlways),
              ElementsAre("scan 0 JPEG(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                          "gps off", "notify always: No photos to tag"));
  EXPECT_EQ(peers_.acquires, 0);
  ASSERT_EQ(peers_.sent.size(), 1u);
  EXPECT_EQ(peers_.sent[0].title, "No photos to tag");
  EXPECT_EQ(peers_.sent[0].body, "0 JPEG(s) \u00b7 0 already tagged \u00b7 0 too old");
  EXPECT_EQ(testing::ReadFileOrDie(seen_), "");
}

TEST_F(PassTest, OldAndTaggedPicturesNeedNoPosition) {
  for (int i = 0; i < 3; ++i) MakeOld(Picture("old" + std::to_string(i) + ".jpg", "x"));
  const std::string a = Picture("a.jpg", Tagged(1));
  Picture("Camera/b.JPG", Tagged(2));
  Picture("Screenshots/s.jpg", testing::SmallJpeg(3));  // skipped directory
  EXPECT_THAT(
      Run(cfg::NotifyMode::kChange),
      ElementsAre("scan 5 JPEG(s): 0 eligible, 2 already tagged, 3 too old (>2h0m0s)", "gps off"));
  EXPECT_EQ(peers_.acquires, 0);
  EXPECT_THAT(peers_.sent, IsEmpty());
  // Both tagged pictures are remembered, so the next pass does not read them.
  std::string cache = testing::ReadFileOrDie(seen_);
  EXPECT_NE(cache.find(" " + a + "\n"), std::string::npos) << cache;
  EXPECT_NE(cache.find(pics_ + "/Camera/b.JPG\n"), std::string::npos) << cache;
}

TEST_F(PassTest, NoFixReportsTheErrorAndKeepsTheFilesForNextTime) {
  std::vector<std::string> originals;
  for (int i = 0; i < 3; ++i) originals.push_back(testing::SmallJpeg(i));
  for (int i = 0; i < 3; ++i) Picture("p" + std::to_string(i) + ".jpg", originals[i]);
  EXPECT_THAT(Run(cfg::NotifyMode::kError),
              ElementsAre("scan 3 JPEG(s): 3 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                          "gps on: 3 file(s) need coordinates (timeout 15m0s)",
                          "gps: no lock within 15m0s", "notify error: No GPS lock"));
  ASSERT_EQ(peers_.sent.size(), 1u);
  EXPECT_EQ(peers_.sent[0].title, "No GPS lock");
  EXPECT_EQ(peers_.sent[0].body, "3 photo(s) waiting \u00b7 no lock within 15m0s");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::ReadFileOrDie(pics_ + "/p" + std::to_string(i) + ".jpg"), originals[i]);
  }
  EXPECT_TRUE(testing::Exists(seen_));
}

TEST_F(PassTest, TagsWithOneFixAndCountsWriteErrors) {
  const std::string good = Picture("a.jpg", testing::SmallJpeg(7));
  const std::vector<std::string> on_full =
      PicturesOnAFullDisk("b", {{"b.jpg", testing::SmallJpeg(8)}});
  if (on_full.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string bad = on_full[0];
  peers_.fix = HybrisFix();
  const std::string fix_text = HybrisFix().String();
  std::vector<std::string> lines = Run(cfg::NotifyMode::kChange);
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "scan 2 JPEG(s): 2 eligible, 0 already tagged, 0 too old (>2h0m0s)");
  EXPECT_EQ(lines[2], "gps lock " + fix_text);
  EXPECT_EQ(lines[3], "tagged " + good + " " + fix_text);
  EXPECT_THAT(lines[4], ::testing::StartsWith("tag " + bad + ": "));
  EXPECT_EQ(lines[5], "wrote GPS to 1 file(s)");
  EXPECT_EQ(lines[6], "gps off");
  EXPECT_EQ(lines[7], "notify change: Tagged 1 photo(s)");
  ASSERT_EQ(peers_.sent.size(), 1u);
  EXPECT_EQ(peers_.sent[0].title, "Tagged 1 photo(s)");
  EXPECT_EQ(peers_.sent[0].body, fix_text + " \u00b7 1 write error(s)");

  std::string bytes = testing::ReadFileOrDie(good);
  auto pos =
      exifgps::ReadGPS(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(pos.has_value());
  EXPECT_NEAR(pos->lat, 48.8584, 1e-9);
  EXPECT_EQ(testing::ReadFileOrDie(bad), testing::SmallJpeg(8));
  EXPECT_NE(testing::ReadFileOrDie(seen_).find(good), std::string::npos);
}

TEST_F(PassTest, PhotosSavedWhileWaitingForTheFixGetTheSameFix) {
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  const std::vector<std::string> on_full =
      PicturesOnAFullDisk("bad", {{"bad.jpg", testing::SmallJpeg(6)}});
  if (on_full.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string bad = on_full[0];
  std::string b, c, screenshot, screenshot_bytes;
  peers_.fix = HybrisFix();
  peers_.during_acquire = [&] {
    b = Picture("Camera/b.jpg", testing::SmallJpeg(2));
    Picture("Camera/d.jpg", Tagged(5));  // not eligible
    c = Picture("c.jpg", testing::SmallJpeg(3));
    screenshot_bytes = testing::SmallJpeg(4);
    screenshot = Picture("Screenshots/s.jpg", screenshot_bytes);
  };
  const std::string fix_text = HybrisFix().String();
  std::vector<std::string> lines = Run(cfg::NotifyMode::kChange);
  // The failed file of the first listing is not tried again.
  ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "scan 2 JPEG(s): 2 eligible, 0 already tagged, 0 too old (>2h0m0s)");
  EXPECT_EQ(lines[3], "tagged " + a + " " + fix_text);
  EXPECT_THAT(lines[4], ::testing::StartsWith("tag " + bad + ": "));
  EXPECT_EQ(lines[5], "scan again: 2 more eligible");
  EXPECT_EQ(lines[6], "tagged " + b + " " + fix_text);
  EXPECT_EQ(lines[7], "tagged " + c + " " + fix_text);
  EXPECT_EQ(lines[8], "wrote GPS to 3 file(s)");
  EXPECT_EQ(lines[9], "gps off");
  EXPECT_EQ(lines[10], "notify change: Tagged 3 photo(s)");
  EXPECT_EQ(peers_.acquires, 1);
  ASSERT_EQ(peers_.sent.size(), 1u);
  EXPECT_EQ(peers_.sent[0].body, fix_text + " \u00b7 1 write error(s)");

  for (const std::string& path : {a, b, c}) {
    std::string bytes = testing::ReadFileOrDie(path);
    auto pos =
        exifgps::ReadGPS(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(pos.has_value()) << path;
    EXPECT_NEAR(pos->lat, 48.8584, 1e-9) << path;
  }
  EXPECT_EQ(testing::ReadFileOrDie(screenshot), screenshot_bytes);
  EXPECT_NE(testing::ReadFileOrDie(seen_).find(c), std::string::npos);

  // The next pass knows every picture the second walk tagged; only the broken one is left.
  peers_.during_acquire = nullptr;
  lines = Run(cfg::NotifyMode::kChange);
  EXPECT_EQ(lines[0], "scan 5 JPEG(s): 1 eligible, 4 already tagged, 0 too old (>2h0m0s)");
}

// Where a folder's pending files go is probed for its first picture of the pass, and holds for
// the pictures of every later walk too. The probe removes what it made in the folder; a
// pending file made beside the picture, on a folder of another file system than TMPDIR's, is
// renamed out of its own name there.
TEST_F(PassTest, EachFolderIsProbedOnceAPass) {
  const std::string other = pics_ + "/Other";
  ASSERT_EQ(::mkdir(pics_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  testing::ScopedTmpfs tmpfs(other, "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::vector<std::string> paths = {
      Picture("a.jpg", testing::SmallJpeg(1)), Picture("b.jpg", testing::SmallJpeg(2)),
      Picture("Other/c.jpg", testing::SmallJpeg(3)), Picture("Other/d.jpg", testing::SmallJpeg(4))};
  peers_.fix = HybrisFix();
  peers_.during_acquire = [&] {
    paths.push_back(Picture("e.jpg", testing::SmallJpeg(5)));
    paths.push_back(Picture("Other/f.jpg", testing::SmallJpeg(6)));
  };
  testing::NameEvents events({pics_, other});
  std::vector<std::string> lines = Run(cfg::NotifyMode::kNever);
  EXPECT_THAT(lines, Contains("scan again: 2 more eligible"));
  for (const std::string& path : paths) EXPECT_TRUE(tag::HasGPS(path)) << path;
  EXPECT_EQ(events.Removed(pics_), 1);
  EXPECT_EQ(events.RenamedOut(pics_), 0);
  EXPECT_EQ(events.Removed(other), 1);
  EXPECT_EQ(events.RenamedOut(other), 3);
}

// A FAT card mounted on the picture directory, by each driver a phone may mount one with; the
// pending files' TMPDIR lies on another file system.
class FatCardTest : public PassTest,
                    public ::testing::WithParamInterface<testing::FatCard::Driver> {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    if (HasFatalFailure()) return;
    card_.emplace(pics_, GetParam());
    if (!card_->mounted()) GTEST_SKIP() << card_->why();
    ASSERT_EQ(::mkdir((pics_ + "/DCIM").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(camera_.c_str(), 0755), 0);
    // A card's folders were made long ago: no pass waits for the watched ones' times to lie
    // FAT's two seconds in the past before it looks again.
    const timespec old[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                             {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (pics_ + "/DCIM").c_str(), old, 0), 0);
  }

  // Saved as a camera app saves it, ten minutes ago by its times (an odd second and a fraction,
  // which the card rounds): young, but with times a rewrite would not give it by chance.
  std::string Save(const std::string& name, const std::string& bytes) {
    const std::string path = camera_ + "/" + name;
    testing::SaveFileOrDie(path, bytes);
    const auto ago = std::chrono::system_clock::now() - minutes(10);
    const timespec t = {
        .tv_sec = std::chrono::floor<std::chrono::seconds>(ago).time_since_epoch().count() | 1,
        .tv_nsec = 500'000'000};
    const timespec times[2] = {t, t};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // The names, below the card's root and in TMPDIR, that start with a dot: what a writer would
  // leave behind.
  std::vector<std::string> HiddenNames() const {
    std::vector<std::string> out;
    for (const std::string& dir : {pics_, tmp_ / "tmp"}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(".")) out.push_back(it->path());
      }
      EXPECT_FALSE(ec) << dir << ": " << ec.message();
    }
    return out;
  }

  std::optional<testing::FatCard> card_;
  std::string camera_ = pics_ + "/DCIM/Camera";
};

INSTANTIATE_TEST_SUITE_P(Drivers, FatCardTest,
                         ::testing::Values(testing::FatCard::Driver::kFuse,
                                           testing::FatCard::Driver::kKernel),
                         ::testing::PrintToStringParamName());

// A camera's photo on the card gets its position, though the FUSE driver refuses every mode
// change: the pending file is made with the one mode every file there has, so none is asked
// for. The probe finds that TMPDIR's file cannot be renamed onto the card, so the pending file
// is made beside the photo. The card holds the tagged photo, with the modification time it held
// before; no file of the writer's is left anywhere; the next pass finds the photo tagged and
// switches nothing on.
TEST_P(FatCardTest, APhotoIsTaggedAndKeepsItsTime) {
  const std::string original = tag::test::CameraJpeg(tag::test::ExifDate(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  const std::string photo = Save("IMG_20261218_100000.jpg", original);
  if (GetParam() == testing::FatCard::Driver::kFuse) {
    ASSERT_NE(::chmod(photo.c_str(), 0644), 0);
    ASSERT_EQ(errno, ENOSYS) << "the driver was to refuse every mode change";
  }
  struct stat before;
  ASSERT_EQ(::stat(photo.c_str(), &before), 0);
  peers_.fix = HybrisFix();
  const std::string fix_text = peers_.fix->String();
  const std::string tmp = tmp_ / "tmp";
  testing::NameEvents events({camera_, tmp});
  EXPECT_THAT(Run(cfg::NotifyMode::kChange),
              ElementsAre("scan 1 JPEG(s): 1 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                          "gps on: 1 file(s) need coordinates (timeout 15m0s)",
                          "gps lock " + fix_text, "tagged " + photo + " " + fix_text,
                          "wrote GPS to 1 file(s)", "gps off", "notify change: Tagged 1 photo(s)"));
  // The probe's two files removed, one on either side (what is renamed out of TMPDIR is the
  // seen cache's); the pending file renamed onto the photo.
  EXPECT_EQ(events.Removed(tmp), 1);
  EXPECT_EQ(events.Removed(camera_), 1);
  EXPECT_EQ(events.RenamedOut(camera_), 1);
  EXPECT_THAT(HiddenNames(), IsEmpty());

  // What the card holds, not what the kernel or the driver kept in memory.
  ASSERT_TRUE(card_->Remount()) << card_->why();
  const Result<std::vector<uint8_t>> want =
      exifgps::SetGPS(std::span(reinterpret_cast<const uint8_t*>(original.data()), original.size()),
                      tag::FromFix(*peers_.fix));
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(testing::ReadFileOrDie(photo), std::string(want->begin(), want->end()));
  struct stat after;
  ASSERT_EQ(::stat(photo.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode, before.st_mode);

  EXPECT_THAT(
      Run(cfg::NotifyMode::kChange),
      ElementsAre("scan 1 JPEG(s): 0 eligible, 1 already tagged, 0 too old (>2h0m0s)", "gps off"));
  EXPECT_EQ(peers_.acquires, 1);
  EXPECT_THAT(HiddenNames(), IsEmpty());
}

// A recording on the card gets its sidecar, though FAT has no links and the FUSE driver no
// rename that refuses to replace: the recording stays as it was, no file of the writer's is
// left, and the next pass counts it tagged and switches nothing on.
TEST_P(FatCardTest, ARecordingGetsItsSidecar) {
  const std::string made = tmp_ / "made";
  const std::string why_not = tag::test::MakeRecordings(made);
  if (why_not.rfind("no ", 0) == 0) GTEST_SKIP() << why_not;
  ASSERT_EQ(why_not, "");
  const std::string bytes = testing::ReadFileOrDie(made + "/megapixels.mkv");
  const std::string recording = Save("VID20261218100000.mkv", bytes);
  struct stat before;
  ASSERT_EQ(::stat(recording.c_str(), &before), 0);
  cfg::Config config = Config(cfg::NotifyMode::kNever);
  config.video_dir = pics_;
  config.sidecars = true;
  peers_.fix = HybrisFix();
  const std::string fix_text = peers_.fix->String();
  EXPECT_THAT(Run(config), ::testing::IsSupersetOf(std::vector<std::string>{
                               "scan 1 video(s): 1 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                               "tagged " + recording + " " + fix_text, "wrote GPS to 1 file(s)"}));
  EXPECT_THAT(HiddenNames(), IsEmpty());

  ASSERT_TRUE(card_->Remount()) << card_->why();
  Result<std::optional<tiff::Position>> pos =
      xmp::ReadPosition(testing::ReadFileOrDie(recording + ".xmp"));
  ASSERT_TRUE(pos && *pos);
  EXPECT_NEAR((*pos)->lat, 48.8584, 1e-6);
  EXPECT_NEAR((*pos)->lon, -2.2945, 1e-6);
  EXPECT_EQ(testing::ReadFileOrDie(recording), bytes);
  struct stat after;
  ASSERT_EQ(::stat(recording.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_THAT(Run(config), ::testing::IsSupersetOf(std::vector<std::string>{
                               "scan 1 video(s): 0 eligible, 1 already tagged, 0 too old (>2h0m0s)",
                               "gps off"}));
  EXPECT_EQ(peers_.acquires, 1);
}

// Photos saved while the pass ends, after its walk for those saved meanwhile, started no pass of
// their own: the pass walks again as long as a watched directory changed since the last walk
// began, a bounded number of times.
TEST_F(PassTest, PhotosSavedWhileThePassEndsAreTaggedBeforeItExits) {
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  ASSERT_EQ(::mkdir((pics_ + "/Camera").c_str(), 0755), 0);
  peers_.fix = HybrisFix();
  std::vector<std::string> saved;
  peers_.walked = [&] {
    if (saved.size() < 3) {
      saved.push_back(Picture("Camera/late" + std::to_string(saved.size()) + ".jpg",
                              testing::SmallJpeg(static_cast<int>(saved.size()) + 2)));
    }
  };
  std::vector<std::string> lines = Run(cfg::NotifyMode::kChange);
  ASSERT_EQ(saved.size(), 3u);
  for (const std::string& path : saved) {
    EXPECT_TRUE(tag::HasGPS(path)) << path << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "scan again: 1 more eligible"), 3)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "notify change: Tagged 4 photo(s)");

  // A camera that never stops saving does not keep the pass alive.
  int walks = 0;
  peers_.walked = [&] {
    ++walks;
    Picture("Camera/burst" + std::to_string(walks) + ".jpg", testing::SmallJpeg(walks));
  };
  Picture("b.jpg", testing::SmallJpeg(9));
  lines = Run(cfg::NotifyMode::kChange);
  EXPECT_EQ(walks, 16);

  // Nothing saved: one walk after the tagging, as ever, and no more.
  walks = 0;
  peers_.walked = [&] { ++walks; };
  Picture("c.jpg", testing::SmallJpeg(10));
  Run(cfg::NotifyMode::kChange);
  EXPECT_EQ(walks, 1);

  // Without a fix the pass walks no more at all.
  peers_.fix = Error("no lock within 15m0s");
  Picture("d.jpg", testing::SmallJpeg(11));
  walks = 0;
  Run(cfg::NotifyMode::kChange);
  EXPECT_EQ(walks, 0);
}

// Videos under video_dir are counted in a line of their own, need the same fix, and count with
// the photos in the notification; one that can never be tagged says why and asks for no fix.
TEST_F(PassTest, VideosAreTaggedWithThePhotosAndCountedApart) {
  const std::string videos = tmp_ / "Videos";
  ASSERT_EQ(testing::RunShell("mkdir -p " + videos +
                              "/Camera && ffmpeg -v error -nostdin -f lavfi "
                              "-i testsrc2=s=64x48:r=10 -t 1 -c:v libx264 -pix_fmt yuv420p " +
                              videos +
                              "/Camera/VID_1.mp4 && ffmpeg -v error -nostdin -f lavfi "
                              "-i testsrc2=s=64x48:r=10 -t 1 -c:v libx264 -pix_fmt yuv420p "
                              "-movflags frag_keyframe+empty_moov " +
                              videos + "/Camera/VID_2.mp4"),
            0);
  const std::string video = videos + "/Camera/VID_1.mp4";
  const std::string fragmented = videos + "/Camera/VID_2.mp4";
  testing::WriteFileOrDie(videos + "/Screenshots/rec.mp4", testing::ReadFileOrDie(video));
  MakeOld(Picture("old.mp4", "x"));  // a video in the picture directory is not listed there
  cfg::Config config = Config(cfg::NotifyMode::kChange);
  config.video_dir = videos;
  auto run = [&] { return Run(config); };

  // The fragmented one alone (the other set aside) never switches positioning on.
  const std::string fragmented_bytes = testing::ReadFileOrDie(fragmented);
  ASSERT_EQ(::rename(video.c_str(), (tmp_ / "aside.mp4").c_str()), 0);
  EXPECT_THAT(
      run(),
      ElementsAre("skip " + fragmented + ": fragmented movie",
                  "scan 0 JPEG(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                  "scan 1 video(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)", "gps off"));
  EXPECT_EQ(peers_.acquires, 0);
  ASSERT_EQ(::rename((tmp_ / "aside.mp4").c_str(), video.c_str()), 0);

  const std::string photo = Picture("Camera/IMG_1.jpg", testing::SmallJpeg(1));
  peers_.fix = HybrisFix();
  const std::string fix_text = HybrisFix().String();
  std::vector<std::string> lines = run();
  EXPECT_THAT(lines, ::testing::IsSupersetOf(std::vector<std::string>{
                         "scan 1 JPEG(s): 1 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                         "scan 2 video(s): 1 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                         "gps on: 2 file(s) need coordinates (timeout 15m0s)",
                         "tagged " + photo + " " + fix_text, "tagged " + video + " " + fix_text,
                         "wrote GPS to 2 file(s)", "notify change: Tagged 2 photo(s)"}))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(tag::HasGPS(video));
  EXPECT_EQ(testing::ReadFileOrDie(fragmented), fragmented_bytes);

  // Known from the cache the next time.
  lines = run();
  EXPECT_THAT(lines, ::testing::Contains(
                         "scan 2 video(s): 0 eligible, 1 already tagged, 0 too old (>2h0m0s)"));
  EXPECT_NE(testing::ReadFileOrDie(seen_).find(video), std::string::npos);
}

// WebM and Matroska recordings, as the camera apps make them, count on the videos' line and get
// their position in a sidecar; what a killed pass left while writing one goes; the next pass
// switches nothing on and opens none of them. With sidecars off they are not looked at.
TEST_F(PassTest, RecordingsGetSidecarsAndTheNextPassOpensNone) {
  const std::string made = tmp_ / "made";
  const std::string why_not = tag::test::MakeRecordings(made);
  if (why_not.rfind("no ", 0) == 0) GTEST_SKIP() << why_not;
  ASSERT_EQ(why_not, "");
  const std::string videos = tmp_ / "Videos";
  const std::string snapshot = videos + "/Camera/Recording from 2026-12-18 10-00-00.123456.webm";
  const std::string megapixels = videos + "/VID20261218100000.mkv";
  const std::string droidian = videos + "/droidian-camera/video20261218_100000123.mkv";
  const std::string old = videos + "/Camera/Aufnahme von 2019-03-01 12-00-00.000000.webm";
  const std::pair<std::string, std::string> copies[] = {{"snapshot.webm", snapshot},
                                                        {"megapixels.mkv", megapixels},
                                                        {"droidian.mkv", droidian},
                                                        {"old.webm", old}};
  std::map<std::string, std::pair<std::string, struct stat>> before;
  for (const auto& [from, to] : copies) {
    ASSERT_EQ(testing::RunShell("mkdir -p \"$(dirname '" + to + "')\" && cp " + made + "/" + from +
                                " '" + to + "'"),
              0);
  }
  // A pass killed while it wrote sidecars, beside a recording and in the temporary directory.
  const std::string beside = videos + "/.VID20261218100000.mkv.xmp123";
  const std::string in_tmp = tmp_ / "tmp/.video20261218_100000123.mkv.xmp77";
  testing::WriteFileOrDie(beside, "<x:xmpmeta");
  testing::WriteFileOrDie(in_tmp, "<x:xmpmeta");
  for (const auto& [from, to] : copies) {
    struct stat st;
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    before[to] = {testing::ReadFileOrDie(to), st};
  }
  cfg::Config config = Config(cfg::NotifyMode::kChange);
  config.video_dir = videos;
  config.sidecars = true;
  auto run = [&] { return Run(config); };
  peers_.fix = HybrisFix();
  const std::string fix_text = HybrisFix().String();

  std::vector<std::string> lines = run();
  EXPECT_THAT(lines,
              ::testing::IsSupersetOf(std::vector<std::string>{
                  "removed leftover " + beside, "removed leftover " + in_tmp,
                  "scan 4 video(s): 3 eligible, 0 already tagged, 1 too old (>2h0m0s)",
                  "gps on: 3 file(s) need coordinates (timeout 15m0s)",
                  "tagged " + snapshot + " " + fix_text, "tagged " + megapixels + " " + fix_text,
                  "tagged " + droidian + " " + fix_text, "wrote GPS to 3 file(s)"}))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(testing::Exists(beside));
  EXPECT_FALSE(testing::Exists(in_tmp));
  for (const std::string& video : {snapshot, megapixels, droidian}) {
    Result<std::optional<tiff::Position>> pos =
        xmp::ReadPosition(testing::ReadFileOrDie(video + ".xmp"));
    ASSERT_TRUE(pos && *pos) << video;
    EXPECT_NEAR((*pos)->lat, 48.8584, 1e-6);
    EXPECT_NEAR((*pos)->lon, -2.2945, 1e-6);
  }
  EXPECT_FALSE(testing::Exists(old + ".xmp"));
  // Every recording exactly as it was, its times too.
  for (const auto& [path, was] : before) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(testing::ReadFileOrDie(path), was.first) << path;
    EXPECT_EQ(st.st_ino, was.second.st_ino) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, was.second.st_mtim.tv_sec) << path;
    EXPECT_EQ(st.st_mtim.tv_nsec, was.second.st_mtim.tv_nsec) << path;
    EXPECT_EQ(st.st_ctim.tv_sec, was.second.st_ctim.tv_sec) << path;
    EXPECT_EQ(st.st_ctim.tv_nsec, was.second.st_ctim.tv_nsec) << path;
  }

  const int acquires = peers_.acquires;
  std::vector<std::string> again;
  EXPECT_THAT(OpenedDuring({videos, videos + "/Camera", videos + "/droidian-camera"},
                           [&] { again = run(); }),
              IsEmpty());
  EXPECT_THAT(again,
              Contains("scan 4 video(s): 0 eligible, 3 already tagged, 1 too old (>2h0m0s)"));
  EXPECT_THAT(again, Contains("gps off"));
  EXPECT_EQ(peers_.acquires, acquires);

  // Off, they are passed over as if they were not there.
  config.sidecars = false;
  std::vector<std::string> off;
  EXPECT_THAT(
      OpenedDuring({videos, videos + "/Camera", videos + "/droidian-camera"}, [&] { off = run(); }),
      IsEmpty());
  EXPECT_THAT(off, Contains("scan 0 video(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)"));
}

// A raw photo beside its JPEG, as the camera apps save them, gets the same fix in the same pass;
// raw photos are counted in a line of their own, with the photos in the notification.
TEST_F(PassTest, ARawPhotoAndItsJpegAreTaggedTogether) {
  const std::string jpeg = Picture("IMG20261215.jpg", testing::SmallJpeg(1));
  const std::string raw = pics_ + "/IMG20261215.dng";
  ASSERT_EQ(testing::RunShell("/usr/bin/python3 " + testing::SourceDir() + "/src/dng/make_dng.py " +
                              raw + " II --taken now"),
            0);
  peers_.fix = HybrisFix();
  const std::string fix_text = HybrisFix().String();
  EXPECT_THAT(
      Run(cfg::NotifyMode::kChange),
      ElementsAre("scan 1 JPEG(s): 1 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                  "scan 1 DNG(s): 1 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                  "gps on: 2 file(s) need coordinates (timeout 15m0s)", "gps lock " + fix_text,
                  "tagged " + raw + " " + fix_text, "tagged " + jpeg + " " + fix_text,
                  "wrote GPS to 2 file(s)", "gps off", "notify change: Tagged 2 photo(s)"));
  EXPECT_TRUE(tag::HasGPS(raw));
  EXPECT_TRUE(tag::HasGPS(jpeg));
}

// The notification is a call on the bus and the cache is flushed to disk: a photo saved
// meanwhile is found by a last look after them, gets the same fix, and makes no second
// notification.
TEST_F(PassTest, APhotoSavedWhileThePassNotifiesIsTaggedWithoutASecondNotification) {
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  peers_.fix = HybrisFix();
  std::string late;
  peers_.during_send = [&] { late = Picture("late.jpg", testing::SmallJpeg(2)); };
  const std::vector<std::string> lines = Run(cfg::NotifyMode::kChange);
  ASSERT_FALSE(late.empty());
  EXPECT_TRUE(tag::HasGPS(late)) << ::testing::PrintToString(lines);
  EXPECT_EQ(peers_.acquires, 1);
  ASSERT_EQ(peers_.sent.size(), 1u);
  EXPECT_EQ(peers_.sent[0].title, "Tagged 1 photo(s)");
  EXPECT_EQ(lines.back(), "wrote GPS to 1 more file(s)") << ::testing::PrintToString(lines);
  // Saved again after the last look, the cache knows both.
  const std::string seen = testing::ReadFileOrDie(seen_);
  EXPECT_THAT(seen, HasSubstr(" " + a + "\n"));
  EXPECT_THAT(seen, HasSubstr(" " + late + "\n"));
}

// Something else than a photo may start a pass (a file deleted, a folder made, a camera's
// temporary file), and it finds nothing to tag: a photo saved while it ends started no pass
// either. It lists the files again while a watched directory changed since the last listing
// began, a bounded number of times.
TEST_F(PassTest, APassThatFoundNothingListsAgainWhileAFolderChanged) {
  const std::string old = Picture("old.jpg", testing::SmallJpeg(1));
  MakeOld(old);
  const std::string camera = pics_ + "/Camera";
  ASSERT_EQ(::mkdir(camera.c_str(), 0755), 0);
  auto settle = [&] { SettleFolders({pics_, camera}); };
  peers_.fix = HybrisFix();
  int lists = 0;
  std::string late;
  peers_.listed = [&] {
    if (++lists == 1) late = Picture("Camera/late.jpg", testing::SmallJpeg(2));
  };
  settle();
  std::vector<std::string> lines = Run(cfg::NotifyMode::kChange);
  EXPECT_EQ(lists, 2);
  EXPECT_TRUE(tag::HasGPS(late)) << ::testing::PrintToString(lines);
  EXPECT_EQ(peers_.acquires, 1);
  EXPECT_THAT(lines, Contains("scan again: 1 more eligible"));
  EXPECT_EQ(lines.back(), "notify change: Tagged 1 photo(s)");

  // Files that are no photos, saved on and on, do not keep the pass alive, nor switch
  // positioning on.
  lists = 0;
  peers_.acquires = 0;
  peers_.listed = [&] { Picture("Camera/note" + std::to_string(++lists) + ".txt", "x"); };
  settle();
  lines = Run(cfg::NotifyMode::kChange);
  EXPECT_EQ(lists, 17);
  EXPECT_EQ(peers_.acquires, 0);
  EXPECT_EQ(lines.back(), "gps off");

  // Nothing changed: one listing.
  lists = 0;
  peers_.listed = [&] { ++lists; };
  settle();
  Run(cfg::NotifyMode::kChange);
  EXPECT_EQ(lists, 1);
}

// systemd watches again only once the pass has exited, so a pass that wrote positions or saw a
// folder change asks for a follow-up pass as its very last act: after the notification, the
// cache and the lock. One that found nothing, saw nothing change, got no fix or was cancelled
// does not, so that a burst ends in one idle pass.
TEST_F(PassTest, AFollowUpIsAskedForLastByAPassThatTaggedOrSawAChange) {
  const std::string camera = pics_ + "/Camera";
  ASSERT_EQ(::mkdir(pics_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(camera.c_str(), 0755), 0);
  auto settle = [&] { SettleFolders({pics_, camera}); };
  std::vector<std::string> at_again;
  peers_.during_again = [&] {
    // The notification is out, the cache saved, and the lock free for the next pass.
    const int fd = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC);
    const bool lock_free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    at_again.push_back(fmt::format("sent {}, seen {}, lock {}", peers_.sent.size(),
                                   testing::Exists(seen_) ? "saved" : "missing",
                                   lock_free ? "free" : "held"));
  };

  struct Case {
    std::string name;
    std::function<void()> before;  // runs once the folders are settled
    bool wanted;
  } cases[] = {
      {"a photo tagged",
       [&] {
         peers_.fix = HybrisFix();
         Picture("Camera/a.jpg", testing::SmallJpeg(1));
       },
       true},
      {"nothing new, nothing changed", [&] {}, false},
      {"nothing new, but a folder changed while the files were listed",
       [&] {
         peers_.listed = [&] {
           if (!testing::Exists(camera + "/tmp.part")) Picture("Camera/tmp.part", "x");
         };
       },
       true},
      {"a photo without a fix",
       [&] {
         peers_.listed = nullptr;
         peers_.fix = Error("no lock within 15m0s");
         Picture("b.jpg", testing::SmallJpeg(2));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    c.before();
    peers_.agains = 0;
    peers_.sent.clear();
    at_again.clear();
    std::vector<std::string> lines = Run(cfg::NotifyMode::kAlways);
    EXPECT_EQ(peers_.agains, c.wanted ? 1 : 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(at_again, c.wanted ? std::vector<std::string>{"sent 1, seen saved, lock free"}
                                 : std::vector<std::string>{});
  }

  // A cancelled pass (the service being stopped) asks for nothing.
  peers_.fix = HybrisFix();
  peers_.during_acquire = [&] { cancel_.Cancel(); };
  Picture("c.jpg", testing::SmallJpeg(3));
  peers_.agains = 0;
  Run(cfg::NotifyMode::kAlways);
  EXPECT_EQ(peers_.agains, 0);
}

TEST_F(PassTest, APictureStillBeingSavedIsTriedOnceMoreAndCountedOnce) {
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  const std::string partial = testing::SmallJpeg(2).substr(0, 200);
  const std::string b = Picture("b.jpg", partial);
  const int writer = ::open(b.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // the camera app's
  ASSERT_GE(writer, 0);
  peers_.fix = HybrisFix();
  std::vector<std::string> lines = Run(cfg::NotifyMode::kChange);
  ::close(writer);
  const std::string fix_text = HybrisFix().String();
  EXPECT_THAT(lines, ElementsAre(::testing::StartsWith("scan 2 JPEG(s): 2 eligible"),
                                 ::testing::StartsWith("gps on: 2 file(s)"), "gps lock " + fix_text,
                                 "tagged " + a + " " + fix_text, "skip " + b + ": being written",
                                 "scan again: 1 more eligible", "skip " + b + ": being written",
                                 "wrote GPS to 1 file(s)", "skip being written: 1 file(s)",
                                 "gps off", "notify change: Tagged 1 photo(s)"));
  EXPECT_EQ(testing::ReadFileOrDie(b), partial);
}

// Only what the write alone can find (here a full disk) is a write failure.
TEST_F(PassTest, AllWritesFailingIsTaggingFailed) {
  const std::vector<std::string> on_full = PicturesOnAFullDisk(
      "Full", {{"a.jpg", testing::SmallJpeg(1)}, {"b.jpg", testing::SmallJpeg(2)}});
  if (on_full.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string a = on_full[0];
  peers_.fix = HybrisFix();
  std::vector<std::string> lines = Run(cfg::NotifyMode::kError);
  EXPECT_EQ(lines.back(), "notify error: Tagging failed");
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("wrote GPS"))));
  ASSERT_EQ(peers_.sent.size(), 1u);
  EXPECT_EQ(peers_.sent[0].body, HybrisFix().String() + " \u00b7 2 write error(s)");
  EXPECT_THAT(
      lines, Contains(::testing::MatchesRegex("tag " + a + ": write .*: no space left on device")));
  EXPECT_EQ(testing::ReadFileOrDie(a), testing::SmallJpeg(1));
}

// A photo copied in today that says it was taken in 2008 is too old, alone it switches
// positioning on no more than an old file does, and the next pass does not open it.
TEST_F(PassTest, APhotoTakenYearsAgoIsTooOldWhateverItsModificationTime) {
  const std::string old = Picture("IMG_2008.jpg", tag::test::CameraJpeg("2008:05:06 12:00:00"));
  const std::string bytes = testing::ReadFileOrDie(old);
  peers_.fix = HybrisFix();
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> lines;
    const std::vector<std::string> opened =
        OpenedDuring([&] { lines = Run(cfg::NotifyMode::kChange); });
    EXPECT_THAT(lines,
                ElementsAre("scan 1 JPEG(s): 0 eligible, 0 already tagged, 1 too old (>2h0m0s)",
                            "gps off"));
    if (pass == 0) {
      EXPECT_THAT(opened, Contains("IMG_2008.jpg"));
    } else {
      EXPECT_THAT(opened, IsEmpty());
    }
  }
  EXPECT_EQ(peers_.acquires, 0);
  EXPECT_EQ(testing::ReadFileOrDie(old), bytes);
}

// Files a pass can never tag, alone in the picture directory, never switch positioning on and
// post no failure; they are left as they were, and the next pass opens none of them.
TEST_F(PassTest, FilesThatCanNeverBeTaggedCostNothingAfterTheFirstPass) {
  const std::string full = Picture("full.jpg", tag::test::FullExifJpeg());
  const std::string png = Picture("png.jpg", tag::test::PngBytes());
  const std::string past = Picture("past.dng", tag::test::DngClaimingPast4GiB());
  const std::string cut = pics_ + "/cut.dng";
  ASSERT_EQ(testing::RunShell("/usr/bin/python3 " + testing::SourceDir() + "/src/dng/make_dng.py " +
                              cut + " II --size 1100x1000 --data-last --cut --taken now"),
            0);
  const std::string old = Picture("IMG_2008.jpg", tag::test::CameraJpeg("2008:05:06 12:00:00"));
  std::map<std::string, std::string> before;
  for (const std::string& p : {full, png, past, cut, old}) before[p] = testing::ReadFileOrDie(p);
  peers_.fix = HybrisFix();

  std::vector<std::string> lines = Run(cfg::NotifyMode::kChange);
  EXPECT_THAT(lines,
              ::testing::IsSupersetOf(std::vector<::testing::Matcher<std::string>>{
                  ::testing::StartsWith("skip " + full + ": Exif block too large: "),
                  "skip " + png + ": not a JPEG file: the content is a PNG image",
                  "skip " + past + ": the grown file would pass 4 GiB",
                  ::testing::StartsWith("skip " + cut + ": the file is cut short: "),
                  "scan 3 JPEG(s): 0 eligible, 0 already tagged, 1 too old (>2h0m0s)",
                  "scan 2 DNG(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)", "gps off"}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(peers_.acquires, 0);
  EXPECT_THAT(peers_.sent, IsEmpty());
  for (const auto& [path, bytes] : before) EXPECT_EQ(testing::ReadFileOrDie(path), bytes) << path;

  // The next pass (every mode, one that posts even with nothing to do) opens none of them.
  std::vector<std::string> again;
  EXPECT_THAT(OpenedDuring([&] { again = Run(cfg::NotifyMode::kAlways); }), IsEmpty());
  EXPECT_THAT(again,
              ElementsAre("scan 3 JPEG(s): 0 eligible, 0 already tagged, 1 too old (>2h0m0s)",
                          "scan 2 DNG(s): 0 eligible, 0 already tagged, 0 too old (>2h0m0s)",
                          "gps off", "notify always: No photos to tag"));
  EXPECT_EQ(peers_.acquires, 0);
  for (const auto& [path, bytes] : before) EXPECT_EQ(testing::ReadFileOrDie(path), bytes) << path;
}

TEST_F(PassTest, AFileThatChangedAgeMeanwhileIsTalliedAsSkipped) {
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  peers_.fix = HybrisFix();
  peers_.during_acquire = [&] { MakeOld(a); };
  std::vector<std::string> lines = Run(cfg::NotifyMode::kAlways);
  EXPECT_THAT(lines, ::testing::Contains("skip " + a + ": too old"));
  EXPECT_THAT(lines, ::testing::Contains("skip too old: 1 file(s)"));
  ASSERT_EQ(peers_.sent.size(), 1u);
  EXPECT_EQ(peers_.sent[0].title, "Tagged 0 photo(s)");
}

TEST_F(PassTest, CancelledPassPostsNothingButSavesTheCache) {
  const std::string tagged = Picture("t.jpg", Tagged(4));
  Picture("a.jpg", testing::SmallJpeg(1));
  peers_.fix = Error::Cancelled();
  peers_.during_acquire = [&] { cancel_.Cancel(); };
  for (auto mode : {cfg::NotifyMode::kAlways, cfg::NotifyMode::kError}) {
    peers_.sent.clear();
    std::vector<std::string> lines = Run(mode);
    EXPECT_EQ(lines.back(), "gps: context canceled");
    EXPECT_THAT(peers_.sent, IsEmpty());
    EXPECT_NE(testing::ReadFileOrDie(seen_).find(tagged), std::string::npos);
  }
}

// A pass told to stop just as positioning gave its fix still writes that fix into its pictures:
// the writing is never cut short, so no picture is left between its old and its new self. It
// posts nothing.
TEST_F(PassTest, APassStoppedAsItGetsItsFixStillTagsItsPictures) {
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  const std::string b = Picture("b.jpg", testing::SmallJpeg(2));
  peers_.fix = HybrisFix();
  peers_.during_acquire = [&] { cancel_.Cancel(); };
  std::vector<std::string> lines = Run(cfg::NotifyMode::kAlways);
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("tagged " + a + " ")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("tagged " + b + " ")));
  EXPECT_TRUE(tag::HasGPS(a));
  EXPECT_TRUE(tag::HasGPS(b));
  std::string left;
  testing::RunShell("ls -A " + pics_ + " " + (tmp_ / "tmp"), &left);
  EXPECT_THAT(left, ::testing::Not(::testing::HasSubstr(".a.jpg"))) << left;
  EXPECT_THAT(peers_.sent, IsEmpty());
}

TEST_F(PassTest, NotificationFailureIsLoggedAndTheCacheStillSaved) {
  Picture("t.jpg", Tagged(4));
  peers_.send_result = Error("error sending notification: no server");
  std::vector<std::string> lines = Run(cfg::NotifyMode::kAlways);
  EXPECT_EQ(lines.back(), "notify: error sending notification: no server");
  EXPECT_TRUE(testing::Exists(seen_));
}

TEST_F(PassTest, APassStartedWhileAnotherRunsLeavesItsPendingFileAlone) {
  Picture("a.jpg", testing::SmallJpeg(1));
  const std::string pending = pics_ + "/.a.jpg123";
  bool second_ran = false;
  peers_.during_acquire = [&] {
    // The first pass waits for its fix, about to write this; a second pass starts meanwhile.
    testing::WriteFileOrDie(pending, "half a photo");
    FakePeers second_peers;
    seen::Cache cache = seen::Cache::Open(tmp_ / "cache/second.seen");
    cfg::Config config = Config(cfg::NotifyMode::kNever);
    config.skip_dirs.clear();
    runPass(cancel_, TreesOf(config), config, cache, lock_, second_peers.Peers());
    second_ran = second_peers.acquires == 1;
    EXPECT_TRUE(testing::Exists(pending));
  };
  std::vector<std::string> lines = Run(cfg::NotifyMode::kNever);
  EXPECT_TRUE(second_ran);
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("leftover"))));
  EXPECT_TRUE(testing::Exists(pending));

  // Killed before it could remove it, the first pass left it behind; the next pass alone
  // removes it while it lists the pictures.
  peers_.during_acquire = nullptr;
  lines = Run(cfg::NotifyMode::kNever);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "removed leftover " + pending);
  EXPECT_EQ(lines[1], "scan 1 JPEG(s): 1 eligible, 0 already tagged, 0 too old (>2h0m0s)");
  EXPECT_FALSE(testing::Exists(pending));
}

// The names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir;
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A pass cut off by a power loss just after the seen cache's pending file reached storage
// leaves it behind, in the temporary directory or (when that lies on another file system)
// beside the cache; the next pass removes it, and nothing else.
TEST_F(PassTest, APendingFileOfTheSeenCacheIsRemovedByTheNextPass) {
  Picture("a.jpg", Tagged(1));
  Run(cfg::NotifyMode::kNever);
  const std::string tmp = tmp_ / "tmp", cache = tmp_ / "cache";
  const std::vector<std::string> in_tmp = Names(tmp), in_cache = Names(cache);
  for (const std::string& tmpdir : {tmp, std::string(tmp_ / "missing")}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      auto pending = atomicfile::Pending::Open(seen_, {.mode = 0600, .keep_target_mode = true});
      if (!pending || !pending->Write("1 2 " + pics_ + "/a.jpg\n") || ::fsync(pending->fd()) != 0) {
        ::_exit(1);
      }
      ::_exit(0);  // the power cut: no commit, no discard
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> left;
  for (const auto& [dir, before] : {std::pair{tmp, in_tmp}, std::pair{cache, in_cache}}) {
    for (const std::string& name : Names(dir)) {
      if (!std::binary_search(before.begin(), before.end(), name)) left.push_back(dir + "/" + name);
    }
  }
  ASSERT_EQ(left.size(), 2u);
  ASSERT_TRUE(left[0].starts_with(tmp + "/.lodemark.seen")) << left[0];
  ASSERT_TRUE(left[1].starts_with(cache + "/.lodemark.seen")) << left[1];

  std::vector<std::string> lines = Run(cfg::NotifyMode::kNever);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 2),
              ::testing::UnorderedElementsAre("removed leftover " + left[0],
                                              "removed leftover " + left[1]));
  EXPECT_EQ(Names(tmp), in_tmp);
  EXPECT_EQ(Names(cache), in_cache);
  EXPECT_NE(testing::ReadFileOrDie(seen_).find(pics_ + "/a.jpg"), std::string::npos);
}

// Which outcomes each mode posts.
TEST(FinishPass, PostsByMode) {
  struct Row {
    int tagged;
    const char* err;
    const char* title;
    bool never, error, always, change;
  };
  const Row rows[] = {
      {0, "", "No photos to tag", false, false, true, false},
      {0, "no lock", "No GPS lock", false, true, true, true},
      {2, "", "Tagged 2 photo(s)", false, false, true, true},
      {1, "write error", "Tagged 1 photo(s)", false, true, true, true},
      {0, "write error", "Tagging failed", false, true, true, true},
      {0, "", "Tagged 0 photo(s)", false, false, true, false},
  };
  for (const Row& row : rows) {
    Outcome outcome;
    outcome.tagged_count = row.tagged;
    outcome.err = row.err;
    outcome.title = row.title;
    outcome.body = "body";
    const std::pair<cfg::NotifyMode, bool> modes[] = {{cfg::NotifyMode::kNever, row.never},
                                                      {cfg::NotifyMode::kError, row.error},
                                                      {cfg::NotifyMode::kAlways, row.always},
                                                      {cfg::NotifyMode::kChange, row.change}};
    for (const auto& [mode, want] : modes) {
      FakePeers peers;
      Canceller cancel;
      cfg::Config config;
      config.notify = mode;
      logging::Capture capture;
      finishPass(cancel, config, outcome, peers.Peers());
      EXPECT_EQ(peers.sent.size(), want ? 1u : 0u) << outcome.title << " " << cfg::Word(mode);
      if (want) {
        EXPECT_THAT(capture.Lines(),
                    ElementsAre(fmt::format("notify {}: {}", cfg::Word(mode), outcome.title)));
      }
      cancel.Cancel();
      finishPass(cancel, config, outcome, peers.Peers());
      EXPECT_EQ(peers.sent.size(), want ? 1u : 0u) << "cancelled passes post nothing";
    }
  }
}

}  // namespace
}  // namespace lodemark::app
