// The path unit on a real systemd user manager: pictures saved into a watched directory start
// a pass of the built binary, which gets its fix from a scripted provider on a private bus.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "binary_runner.h"
#include "bus/private_bus.h"
#include "exifgps/exifgps.h"
#include "user_manager.h"

namespace lodemark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

bool HasGps(const std::string& path) {
  if (!testing::Exists(path)) return false;
  const std::string bytes = testing::ReadFileOrDie(path);
  return exifgps::ReadGPS(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
      .has_value();
}

size_t Count(const std::vector<std::string>& lines, std::string_view part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class PathUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::UserManager::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!bus_.ok()) GTEST_SKIP() << "no private bus: " << bus_.why();
    for (const char* d : {"Pictures", "Pictures/Camera", "Pictures/Screenshots"}) {
      ASSERT_EQ(::mkdir((run_ / d).c_str(), 0755), 0) << d;
    }
    // The passes find it through the search list, as the service's command line names none.
    testing::WriteFileOrDie(run_ / ".config/lodemark/config.yaml",
                            "dir: " + pics_ + "\nnotify: never\nscan_every: 1h\n");
    bus_.StartGeoclue("Mlsdb");
    bus_.StartGeoclue("Hybris", {"--position", "7,0,48.1234567,-3.4567891,134.56,6,12.4,0"});
    manager_.emplace(run_.home(), run_.home(), run_ / ".config");
    if (!manager_->ready()) GTEST_SKIP() << manager_->why();
    // The services the manager starts talk to the private bus. Their pending files land beside
    // the pictures, as on a phone whose /tmp is a tmpfs, whenever /dev/shm is another file
    // system than the pictures'.
    ASSERT_EQ(Systemctl("set-environment DBUS_SESSION_BUS_ADDRESS=" + bus_.address() +
                        " TMPDIR=/dev/shm"),
              "");
    run_.env()["XDG_RUNTIME_DIR"] = manager_->runtime();
    run_.env().erase("DBUS_SESSION_BUS_ADDRESS");  // systemctl: this manager, no session bus
  }

  // Output of a systemctl call that must succeed.
  std::string Systemctl(const std::string& args) {
    std::string out;
    EXPECT_EQ(manager_->Systemctl(args, &out), 0) << args << ": " << out;
    return out;
  }

  void Install() {
    ASSERT_EQ(run_.Run({"-install"}), 0) << run_.err();
    // Only the path unit starts passes from here on: the timer's first one would blur the count.
    Systemctl("stop lodemark.timer");
  }

  // The log lines of the passes the service has run so far.
  std::vector<std::string> Log() {
    const std::string log = run_ / ".cache/lodemark.log";
    return testing::LogMessages(testing::Exists(log) ? testing::ReadFileOrDie(log) : "");
  }
  size_t Passes() { return Count(Log(), " config="); }

  // Saves a new picture; true once it carries a position, false if it still has none at the
  // limit.
  bool SaveAndWaitForGps(const std::string& path, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    testing::WriteFileOrDie(path, testing::SmallJpeg(static_cast<int>(path.size())));
    while (!HasGps(path)) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  testing::PrivateBus bus_;
  testing::BinaryRunner run_;
  std::string pics_ = run_ / "Pictures";
  std::optional<testing::UserManager> manager_;
};

TEST_F(PathUnit, SavedPhotosAreTaggedAtOnceWithoutALoop) {
  Install();
  // The picture directory, its camera folder and the videos directory.
  EXPECT_THAT(run_.Messages().back(), HasSubstr("; lodemark.path watches 3 dir(s)"));
  EXPECT_EQ(Systemctl("is-active lodemark.path"), "active\n");
  EXPECT_EQ(Systemctl("is-enabled lodemark.path"), "enabled\n");
  EXPECT_EQ(Passes(), 0u);

  // Into the camera folder, then into the picture directory itself. The timer is stopped (and
  // would come only hourly): a tag within the wait is the path unit's work. How soon it comes
  // is for bench/save-to-gps to measure.
  size_t passes = 0;
  size_t gps_on = 0;
  for (const std::string& path : {pics_ + "/Camera/IMG_0001.jpg", pics_ + "/IMG_0002.jpg"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(SaveAndWaitForGps(path, 20s)) << ::testing::PrintToString(Log());
    // What the pass wrote (the picture's replacement, its pending file beside it) starts at
    // most one more pass, which finds nothing to do and leaves positioning off.
    std::this_thread::sleep_for(3s);
    const std::vector<std::string> log = Log();
    EXPECT_LE(Count(log, " config="), passes + 2) << ::testing::PrintToString(log);
    EXPECT_EQ(Count(log, "gps on:"), gps_on + 1) << ::testing::PrintToString(log);
    EXPECT_EQ(Count(log, "tagged " + path + " "), 1u);
    passes = Count(log, " config=");
    gps_on = Count(log, "gps on:");
  }
  EXPECT_EQ(Count(bus_.CallLog(), "Hybris AddReference"), 2u);

  // A skipped folder is not watched.
  const std::string screenshot = pics_ + "/Screenshots/shot.jpg";
  testing::WriteFileOrDie(screenshot, testing::SmallJpeg(9));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Passes(), passes);
  EXPECT_FALSE(HasGps(screenshot));

  // A folder made after the install is watched once installed again.
  ASSERT_EQ(::mkdir((pics_ + "/New").c_str(), 0755), 0);
  Install();
  EXPECT_THAT(run_.Messages().back(), HasSubstr("; lodemark.path watches 4 dir(s)"));
  const std::string fresh = pics_ + "/New/IMG_0003.jpg";
  EXPECT_TRUE(SaveAndWaitForGps(fresh, 20s)) << ::testing::PrintToString(Log());

  ASSERT_EQ(run_.Run({"-uninstall"}), 0) << run_.err();
  for (const char* unit : {"lodemark.path", "lodemark.timer", "lodemark.service"}) {
    std::string out;
    EXPECT_NE(manager_->Systemctl(fmt::format("is-active {}", unit), &out), 0) << unit;
    EXPECT_EQ(out, "inactive\n") << unit;
    EXPECT_NE(manager_->Systemctl(fmt::format("is-enabled {}", unit), &out), 0) << unit;
  }
}

// systemd's default start limit (five in ten seconds) would fail the path unit for good.
TEST_F(PathUnit, ABurstOfPhotosKeepsThePathUnitWatching) {
  Install();
  std::vector<std::string> burst;
  for (int i = 0; i < 8; ++i) {
    burst.push_back(fmt::format("{}/Camera/BURST_{}.jpg", pics_, i));
    testing::WriteFileOrDie(burst.back(), testing::SmallJpeg(20 + i));
    std::this_thread::sleep_for(700ms);
  }
  // Once the passes are over, the path unit still watches, and its next pass tags what the
  // burst left: a photo closed after a pass's last walk but before it ended started nothing
  // (systemd does not watch while the service runs) and waits for the next pass.
  const auto until = Clock::now() + 20s;
  std::string state;
  do {
    std::this_thread::sleep_for(100ms);
    manager_->Systemctl("is-active lodemark.service", &state);
  } while (state != "inactive\n" && Clock::now() < until);
  EXPECT_EQ(Systemctl("is-active lodemark.path"), "active\n");
  burst.push_back(pics_ + "/Camera/AFTER.jpg");
  testing::WriteFileOrDie(burst.back(), testing::SmallJpeg(30));
  auto all_tagged = [&] { return std::all_of(burst.begin(), burst.end(), HasGps); };
  while (!all_tagged() && Clock::now() < until + 20s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(all_tagged()) << ::testing::PrintToString(Log());
}

TEST_F(PathUnit, WatchFalseInstallsNoPathUnit) {
  Install();
  testing::WriteFileOrDie(run_ / ".config/lodemark/config.yaml",
                          "dir: " + pics_ + "\nnotify: never\nscan_every: 1h\nwatch: false\n");
  Install();
  EXPECT_THAT(run_.Messages().back(), ::testing::Not(HasSubstr("lodemark.path")));
  std::string out;
  EXPECT_NE(manager_->Systemctl("is-active lodemark.path", &out), 0);
  EXPECT_EQ(out, "inactive\n");
  EXPECT_NE(manager_->Systemctl("is-enabled lodemark.path", &out), 0);
  const std::string path = pics_ + "/Camera/IMG_0001.jpg";
  testing::WriteFileOrDie(path, testing::SmallJpeg(3));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Passes(), 0u);
  EXPECT_FALSE(HasGps(path));
}

}  // namespace
}  // namespace lodemark
