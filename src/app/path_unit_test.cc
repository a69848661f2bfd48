// The path unit on a real systemd user manager: pictures saved into a watched directory start
// a pass of the built binary, which gets its fix from a scripted provider on a private bus.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "again/again.h"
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

// Shell loops spinning on the CPU for the life of the object, so that the passes and the
// manager compete for every core as on a phone that is busy. They die with the test however it
// ends: killed on destruction, and by the kernel should the test process die first.
class BusyCores {
 public:
  explicit BusyCores(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t parent = ::getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  size_t running() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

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
    manager_.emplace(run_.home(), run_.home(), run_ / ".config",
                     manager_on_bus_ ? bus_.address() : "");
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
  // Log lines for failure messages, all of them (gtest would print only the first ones).
  static std::string Text(const std::vector<std::string>& lines) {
    return fmt::format("\n{}", fmt::join(lines, "\n"));
  }
  std::string LogText() { return Text(Log()); }

  // Waits until no pass runs, none is to follow, and the path unit watches again (systemd does
  // not watch while the service runs), and returns the service's state then: "inactive" after
  // passes that ended well.
  std::string WaitUntilIdle(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    std::string service, path, again;
    for (;;) {
      manager_->Systemctl("show -P ActiveState lodemark.service", &service);
      manager_->Systemctl("show -P SubState lodemark.path", &path);
      manager_->Systemctl("show -P ActiveState lodemark-again.timer", &again);
      const bool running = service == "active\n" || service.ends_with("ing\n");
      const bool idle = !running && path == "waiting\n" && again != "active\n";
      if (idle || Clock::now() >= until) break;
      std::this_thread::sleep_for(50ms);
    }
    service.erase(service.find_last_not_of('\n') + 1);
    return service;
  }

  // Polls until done() holds; false if it still does not at the limit.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Whether a pass starts within the window. The manager starts one within milliseconds of a
  // save it watches on a quiet machine; a window of seconds leaves room for a loaded one, and
  // ends early once a pass starts.
  bool APassStartsWithin(std::chrono::seconds window) {
    const size_t before = Passes();
    const auto until = Clock::now() + window;
    std::string service;
    while (Clock::now() < until) {
      manager_->Systemctl("show -P ActiveState lodemark.service", &service);
      if (service != "inactive\n" || Passes() != before) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Saves a new picture; true once it carries a position, false if it still has none at the
  // limit.
  bool SaveAndWaitForGps(const std::string& path, std::chrono::seconds limit) {
    testing::WriteFileOrDie(path, testing::SmallJpeg(static_cast<int>(path.size())));
    return WaitFor([&] { return HasGps(path); }, limit);
  }

  testing::PrivateBus bus_;
  testing::BinaryRunner run_;
  std::string pics_ = run_ / "Pictures";
  std::optional<testing::UserManager> manager_;
  // Whether the manager serves its API on the private bus, the passes' session bus. Otherwise
  // it has not joined that bus, as where a desktop started it, and the passes reach it on its
  // own socket.
  bool manager_on_bus_ = false;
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
    ASSERT_TRUE(SaveAndWaitForGps(path, 20s)) << LogText();
    // What the pass wrote (the picture's replacement, its pending file beside it) starts at
    // most one more pass, and so does the follow-up timer: they find nothing to do and leave
    // positioning off. The next photo is saved once the path unit watches again: one saved
    // while a pass ends is the burst test's affair.
    ASSERT_EQ(WaitUntilIdle(20s), "inactive") << LogText();
    const std::vector<std::string> log = Log();
    EXPECT_LE(Count(log, " config="), passes + 3) << Text(log);
    EXPECT_EQ(Count(log, "gps on:"), gps_on + 1) << Text(log);
    EXPECT_EQ(Count(log, "tagged " + path + " "), 1u);
    // No manager on the passes' bus: they reach it on its socket.
    EXPECT_EQ(Count(log, "follow-up: "), Count(log, "follow-up: restarted lodemark-again.timer"))
        << Text(log);
    EXPECT_GE(Count(log, "follow-up: "), gps_on + 1) << Text(log);
    passes = Count(log, " config=");
    gps_on = Count(log, "gps on:");
  }
  EXPECT_EQ(Count(bus_.CallLog(), "Hybris AddReference"), 2u);

  // A skipped folder is not watched.
  EXPECT_THAT(Systemctl("show -P Paths lodemark.path"), ::testing::Not(HasSubstr("Screenshots")));
  const std::string screenshot = pics_ + "/Screenshots/shot.jpg";
  testing::WriteFileOrDie(screenshot, testing::SmallJpeg(9));
  EXPECT_FALSE(APassStartsWithin(3s));
  EXPECT_EQ(Passes(), passes);
  EXPECT_FALSE(HasGps(screenshot));

  // A folder made after the install is watched once installed again. Making it changes the
  // picture directory, which starts a pass with nothing to tag: it ends before the install, or
  // the install would stop it, and before the photo, which it would see being saved.
  ASSERT_EQ(::mkdir((pics_ + "/New").c_str(), 0755), 0);
  ASSERT_TRUE(WaitFor([&] { return Passes() > passes; }, 20s)) << LogText();
  ASSERT_EQ(WaitUntilIdle(20s), "inactive") << LogText();
  Install();
  EXPECT_THAT(run_.Messages().back(), HasSubstr("; lodemark.path watches 4 dir(s)"));
  const std::string fresh = pics_ + "/New/IMG_0003.jpg";
  EXPECT_TRUE(SaveAndWaitForGps(fresh, 20s)) << LogText();

  // Once the pass has ended: one still running would be stopped, and one stopped as it exits
  // (after it gave SIGTERM back its default) is left failed.
  ASSERT_EQ(WaitUntilIdle(20s), "inactive") << LogText();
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
  // Once the passes are over, the path unit still watches, and the next photo starts a pass,
  // which also tags a last photo of the burst that fell into the moment between a pass's last
  // look at the folders and its exit (long in the sanitizer build, whose passes exit slowly).
  ASSERT_EQ(WaitUntilIdle(20s), "inactive") << LogText();
  EXPECT_EQ(Systemctl("is-active lodemark.path"), "active\n");
  burst.push_back(pics_ + "/Camera/AFTER.jpg");
  testing::WriteFileOrDie(burst.back(), testing::SmallJpeg(30));
  auto all_tagged = [&] { return std::all_of(burst.begin(), burst.end(), HasGps); };
  EXPECT_TRUE(WaitFor(all_tagged, 20s)) << LogText();
}

// A camera's burst on a busy phone: photos saved at random gaps, the shortest well within one
// pass, the longest enough for a pass to end between two, while both cores spin. A photo saved
// while a pass ends is tagged by that pass's next walk, one saved after its last walk by the
// next pass the path unit starts; with the timer stopped, none is left without a position.
// What is not covered is the moment between a pass's last look at the folders and systemd
// watching them again, a few milliseconds: the last photo fell into it in about one run of a
// hundred on a loaded machine. Then that photo waits for the next one, which the test saves.
TEST_F(PathUnit, PhotosSavedAtRandomGapsOnBusyCoresAreAllTagged) {
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized pass takes about a tenth of a second to exit (more with its leak check) after
  // its last look at the folders, and systemd does not watch until it has: the last photo of
  // the burst falls into that window in some runs. A phone's pass exits within milliseconds.
  GTEST_SKIP() << "the sanitizer's exit stretches the window this test is about";
#endif
  Install();
  constexpr unsigned kSeed = 5081;
  constexpr int kPhotos = 12;
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> gap_ms(10, 250);
  std::vector<std::string> paths;
  std::vector<std::string> jpegs;  // made beforehand: cjpeg would stretch the gaps
  std::vector<int> gaps;
  for (int i = 0; i < kPhotos; ++i) {
    // Into the camera folder and the picture directory in turn: both are watched.
    paths.push_back(fmt::format("{}/{}IMG_{:04}.jpg", pics_, i % 2 == 0 ? "Camera/" : "", 100 + i));
    jpegs.push_back(testing::SmallJpeg(40 + i));
    gaps.push_back(gap_ms(random));
  }
  SCOPED_TRACE(fmt::format("seed {}, gaps (ms) {}", kSeed, fmt::join(gaps, " ")));

  std::vector<Clock::time_point> saved(kPhotos);
  {
    BusyCores busy(2);
    ASSERT_EQ(busy.running(), 2u);
    for (int i = 0; i < kPhotos; ++i) {
      testing::WriteFileOrDie(paths[i], jpegs[i]);
      saved[i] = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(gaps[i]));
    }
    // Each photo as it gets its position, the cores still busy: the passes that tag the last
    // ones run while the load lasts.
    std::vector<std::optional<Clock::duration>> took(kPhotos);
    auto all_tagged = [&] {
      for (int i = 0; i < kPhotos; ++i) {
        if (!took[i] && HasGps(paths[i])) took[i] = Clock::now() - saved[i];
      }
      return std::all_of(took.begin(), took.end(), [](const auto& t) { return t.has_value(); });
    };
    const bool tagged = WaitFor(all_tagged, 30s);
    std::vector<std::string> late;
    for (int i = 0; i < kPhotos; ++i) {
      late.push_back(
          took[i]
              ? fmt::format("{} ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(*took[i]).count())
              : paths[i] + " untagged");
    }
    // The moment no pass covers (above) can take one photo of a burst, about once in a hundred
    // bursts; more than one left behind is a fault of the walks after tagging. The one left
    // waits for the next photo, as a camera's next shot: that pass must take it along.
    const auto untagged =
        std::count_if(took.begin(), took.end(), [](const auto& t) { return !t.has_value(); });
    EXPECT_LE(untagged, 1) << ::testing::PrintToString(late) << LogText();
    if (!tagged && untagged == 1) {
      paths.push_back(pics_ + "/Camera/NEXT.jpg");
      testing::WriteFileOrDie(paths.back(), testing::SmallJpeg(99));
      EXPECT_TRUE(WaitFor([&] { return std::all_of(paths.begin(), paths.end(), HasGps); }, 20s))
          << ::testing::PrintToString(late) << LogText();
    }
  }

  // Each tagged once, by a pass that ended well, and the path unit watches on.
  ASSERT_EQ(WaitUntilIdle(20s), "inactive") << LogText();
  EXPECT_EQ(Systemctl("show -P SubState lodemark.path"), "waiting\n");
  const std::vector<std::string> log = Log();
  for (const std::string& path : paths) {
    EXPECT_EQ(Count(log, "tagged " + path + " "), 1u) << path << Text(log);
  }
  EXPECT_EQ(Count(log, "tag "), 0u) << Text(log);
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
  EXPECT_FALSE(APassStartsWithin(3s));
  EXPECT_EQ(Passes(), 0u);
  EXPECT_FALSE(HasGps(path));
}

// The follow-up timer on a real user manager that serves its API on the private bus, as a
// session's manager does on the session bus: the passes restart it as they end.
class FollowUp : public PathUnit {
 protected:
  FollowUp() { manager_on_bus_ = true; }

  // No pass runs or waits to run, the path unit watches, and no follow-up is pending.
  bool Settled() {
    std::string service, path, timer, jobs;
    manager_->Systemctl("show -P ActiveState lodemark.service", &service);
    manager_->Systemctl("show -P SubState lodemark.path", &path);
    manager_->Systemctl("show -P ActiveState lodemark-again.timer", &timer);
    manager_->Systemctl("list-jobs --no-legend", &jobs);
    states_ =
        fmt::format("\nservice {}path {}follow-up timer {}jobs {}", service, path, timer, jobs);
    return service == "inactive\n" && path == "waiting\n" && timer == "inactive\n" &&
           jobs.find("lodemark") == std::string::npos;
  }

  // When the follow-up timer elapses next, in microseconds of the monotonic clock; 0 when it
  // is not running.
  uint64_t NextElapse() {
    std::string out;
    testing::RunShell("dbus-send --bus='" + bus_.address() +
                          "' --print-reply=literal --dest=org.freedesktop.systemd1 "
                          "/org/freedesktop/systemd1/unit/lodemark_2dagain_2etimer "
                          "org.freedesktop.DBus.Properties.Get "
                          "string:org.freedesktop.systemd1.Timer "
                          "string:NextElapseUSecMonotonic",
                      &out);
    const size_t last = out.find_last_of(" \t");
    return last == std::string::npos ? 0 : std::strtoull(out.c_str() + last + 1, nullptr, 10);
  }

  std::string states_;  // as Settled last saw them

  // The log split into passes, each from its " config=" line on.
  std::vector<std::vector<std::string>> PassLogs() {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : Log()) {
      if (line.find(" config=") != std::string::npos) out.emplace_back();
      if (!out.empty()) out.back().push_back(line);
    }
    return out;
  }
};

// A photo, then a second one a moment later, while both cores spin: the second may be closed
// after the first one's pass last looked at the folders but before systemd watches them again.
// The follow-up pass that the first pass asks for as it ends tags it seconds later.
TEST_F(FollowUp, TheSecondPhotoOfAPairIsTaggedWithinSeconds) {
  Install();
  constexpr unsigned kSeed = 3030;
  constexpr int kPairs = 20;
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> gap_ms(0, 400);
  std::vector<std::string> late;  // the second photos still without a position after 5 s
  std::vector<int64_t> took_ms;   // each second photo's time to its position
  BusyCores busy(2);
  ASSERT_EQ(busy.running(), 2u);
  for (int i = 0; i < kPairs; ++i) {
    const std::string first = fmt::format("{}/Camera/PAIR_{:02}_A.jpg", pics_, i);
    const std::string second =
        fmt::format("{}/{}PAIR_{:02}_B.jpg", pics_, i % 2 ? "" : "Camera/", i);
    const std::string first_jpeg = testing::SmallJpeg(100 + 2 * i);
    const std::string second_jpeg = testing::SmallJpeg(101 + 2 * i);
    const int gap = gap_ms(random);
    testing::WriteFileOrDie(first, first_jpeg);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    testing::WriteFileOrDie(second, second_jpeg);
    const auto saved = Clock::now();
    if (WaitFor([&] { return HasGps(second); }, 5s)) {
      took_ms.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - saved).count());
    } else {
      late.push_back(fmt::format("pair {} (gap {} ms)", i, gap));
    }
    // Each pair on a quiet system: its follow-up pass has run.
    ASSERT_TRUE(WaitFor([&] { return Settled(); }, 30s)) << states_ << LogText();
    EXPECT_TRUE(HasGps(first)) << first << LogText();
  }
  std::sort(took_ms.begin(), took_ms.end());
  const std::string figures =
      took_ms.empty() ? "none tagged"
                      : fmt::format(
                            "{} of {} within 5 s; median {} ms, max {} ms; {} after 1.9 s "
                            "(by the follow-up pass)",
                            took_ms.size(), kPairs, took_ms[took_ms.size() / 2], took_ms.back(),
                            std::count_if(took_ms.begin(), took_ms.end(),
                                          [](int64_t ms) { return ms > 1900; }));
  RecordProperty("pairs", figures);
  std::cout << "pairs: " << figures << "\n";
  EXPECT_THAT(late, ::testing::IsEmpty()) << figures << LogText();
  const std::vector<std::string> log = Log();
  EXPECT_EQ(Count(log, "follow-up: "), Count(log, "follow-up: restarted lodemark-again.timer"))
      << Text(log);
  EXPECT_EQ(Count(log, "tag "), 0u) << Text(log);
}

// A burst ends in one idle follow-up pass, which asks for none; restarting the running timer
// begins its count anew, where starting it changes nothing; -uninstall stops and removes it.
TEST_F(FollowUp, ABurstEndsInOneFollowUpPassAndUninstallRemovesTheTimer) {
  Install();
  EXPECT_EQ(Systemctl("show -P LoadState lodemark-again.timer"), "loaded\n");
  EXPECT_EQ(Systemctl("show -P ActiveState lodemark-again.timer"), "inactive\n");

  ASSERT_TRUE(again::Restart("lodemark-again.timer"));
  const uint64_t armed = NextElapse();
  ASSERT_GT(armed, 0u);
  std::this_thread::sleep_for(1s);
  Systemctl("start lodemark-again.timer");
  EXPECT_EQ(NextElapse(), armed) << "a start of the running timer changed its count";
  ASSERT_TRUE(again::Restart("lodemark-again.timer"));
  const uint64_t rearmed = NextElapse();
  EXPECT_GE(rearmed, armed + 900'000) << "a restart did not begin the count anew";
  // That pass finds nothing and sees no change: it asks for no follow-up.
  ASSERT_TRUE(WaitFor([&] { return Passes() == 1; }, 20s)) << LogText();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }, 20s)) << states_ << LogText();
  EXPECT_EQ(Count(Log(), "follow-up: "), 0u) << LogText();

  std::vector<std::string> burst;
  for (int i = 0; i < 6; ++i) {
    burst.push_back(fmt::format("{}/Camera/BURST_{}.jpg", pics_, i));
    testing::WriteFileOrDie(burst.back(), testing::SmallJpeg(60 + i));
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(WaitFor([&] { return std::all_of(burst.begin(), burst.end(), HasGps); }, 20s))
      << LogText();
  ASSERT_TRUE(WaitFor([&] { return Settled(); }, 20s)) << states_ << LogText();
  EXPECT_FALSE(APassStartsWithin(4s)) << LogText();

  // After the last pass that tagged, exactly one more: the follow-up, which tags nothing and
  // asks for nothing.
  const std::vector<std::vector<std::string>> passes = PassLogs();
  ASSERT_GE(passes.size(), 3u) << LogText();
  size_t last_tagging = 0;
  for (size_t i = 0; i < passes.size(); ++i) {
    if (Count(passes[i], "tagged ") > 0) last_tagging = i;
  }
  EXPECT_EQ(last_tagging + 2, passes.size()) << LogText();
  EXPECT_EQ(passes[last_tagging].back(), "follow-up: restarted lodemark-again.timer") << LogText();
  EXPECT_EQ(Count(passes.back(), "follow-up: "), 0u) << LogText();
  EXPECT_EQ(Count(passes.back(), "gps on"), 0u) << LogText();

  // A follow-up pending at -uninstall never comes, and the timer unit is gone.
  ASSERT_TRUE(again::Restart("lodemark-again.timer"));
  ASSERT_EQ(run_.Run({"-uninstall"}), 0) << run_.err();
  EXPECT_FALSE(APassStartsWithin(4s)) << LogText();
  EXPECT_FALSE(testing::Exists(run_ / ".config/systemd/user/lodemark-again.timer"));
  EXPECT_EQ(Systemctl("show -P LoadState lodemark-again.timer"), "not-found\n");
  std::string out;
  EXPECT_NE(manager_->Systemctl("is-active lodemark-again.timer", &out), 0);
  EXPECT_EQ(out, "inactive\n");
}

}  // namespace
}  // namespace lodemark
