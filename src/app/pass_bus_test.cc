// Whole passes of the built binary against scripted providers and a notification server on a
// private session bus, and a scripted GeoClue 2 on a private system bus.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "binary_runner.h"
#include "bus/private_bus.h"
#include "exifgps/exifgps.h"

namespace lodemark {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A snapshot of a picture, taken before a pass and compared afterwards to show what the pass
// changed or left alone.
struct FileState {
  std::string bytes;
  timespec mtime{};
  mode_t mode = 0;
};

FileState State(const std::string& path) {
  FileState s;
  s.bytes = testing::ReadFileOrDie(path);
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  s.mtime = st.st_mtim;
  // Keeps the permission bits and drops the file type, so that the mode compares directly with a
  // value such as 0640.
  s.mode = st.st_mode & 07777;
  return s;
}

std::optional<tiff::Position> Gps(const std::string& bytes) {
  // The span only views the string's bytes, so the string must live until ReadGPS returns; a
  // temporary argument does, to the end of the caller's full expression.
  return exifgps::ReadGPS(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Gives each test its own session bus, runner and picture directory. A test writes the
// configuration, starts the services it wants on the bus, places pictures and calls Pass. It then
// judges the run by its log lines, the posted notifications, the calls the services recorded and
// the files on disk. A service that a test does not start is absent, which several tests rely on.
class PassOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << "no private bus: " << bus_.why();
    // The binary finds its session bus through this variable, so it must be set before the first
    // run to keep the pass on the private bus.
    run_.env()["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    // Written first, so that no run writes the user's file and the tests choose the values.
    config_ = run_ / "config.yaml";
    Configure("change", "15m");
  }

  void Configure(const std::string& notify, const std::string& gps_timeout,
                 const std::string& more = "") {
    testing::WriteFileOrDie(config_, "dir: " + pics_ + "\nnotify: " + notify +
                                         "\ngps_timeout: " + gps_timeout + "\n" + more);
  }

  std::string Picture(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    const std::string path = pics_ + "/" + rel;
    testing::WriteFileOrDie(path, bytes, mode);
    return path;
  }

  // Dates the file to 2017, far beyond the two hours after which the scan counts a picture as too
  // old. A failed assertion here returns from this helper only, not from the test that called it.
  void MakeOld(const std::string& path) {
    const timespec t[2] = {{.tv_sec = 1500000000, .tv_nsec = 0},
                           {.tv_sec = 1500000000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }

  // A Hybris provider with a fix, taken now.
  void HybrisWithFix() {
    // The time is read when the provider starts, so the fix is fresh for a pass that follows at
    // once. The log rounds its values: latitude 48.1234567 shows as 48.123457, accuracy 12.4 as
    // 12m and altitude 134.56 as 134.6.
    bus_.StartGeoclue(
        "Hybris", {"--position",
                   fmt::format("7,{},48.1234567,-3.4567891,134.56,6,12.4,0", std::time(nullptr))});
  }

  // Runs the binary to its end and returns its exit status. A pass that finds no position or
  // cannot write a picture still returns 0, so tests must read the log to tell outcomes apart.
  int Pass() { return run_.Run({"-config", config_}); }

  std::vector<std::string> Notifications() { return bus_.Notifications(); }

  testing::PrivateBus bus_;
  testing::BinaryRunner run_;
  // This path and the next are built from run_, so run_ must stay declared above them: members are
  // initialised in order of declaration.
  std::string pics_ = run_ / "Pictures";
  std::string seen_ = run_ / ".cache/lodemark.seen";
  std::string config_;
};

TEST_F(PassOnBus, EmptyTreeInModeAlways) {
  // A pass that tags nothing and meets no error posts only in this mode.
  Configure("always", "15m");
  bus_.StartNotifications();
  ASSERT_EQ(Pass(), 0) << run_.err();
  EXPECT_THAT(run_.Messages(), Contains("scan 0 JPEG(s): 0 eligible, 0 already tagged, 0 too old "
                                        "(>2h0m0s)"));
  EXPECT_THAT(run_.Messages(), Contains("gps off"));
  EXPECT_THAT(Notifications(),
              ElementsAre("summary \"No photos to tag\"",
                          "body \"0 JPEG(s) \\u00b7 0 already tagged \\u00b7 0 too old\""));
}

TEST_F(PassOnBus, NothingEligibleTouchesNoProvider) {
  bus_.StartGeoclue("Mlsdb");
  HybrisWithFix();
  bus_.StartNotifications();
  std::string plain = testing::SmallJpeg(1);
  // Written first and dated back afterwards, because writing sets the modification time to now.
  for (int i = 0; i < 3; ++i) MakeOld(Picture("old" + std::to_string(i) + ".jpg", plain));
  auto tagged = exifgps::SetGPS(
      std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
      tiff::Position{.lat = 1, .lon = 2, .alt = 0, .has_alt = false, .time = std::nullopt});
  ASSERT_TRUE(tagged.has_value());
  Picture("a.jpg", std::string(tagged->begin(), tagged->end()));
  Picture("b.jpg", std::string(tagged->begin(), tagged->end()));
  // Listed but gone by the time it is checked: counted nowhere.
  ASSERT_EQ(::symlink("/nonexistent", (pics_ + "/gone.jpg").c_str()), 0);

  ASSERT_EQ(Pass(), 0) << run_.err();
  // The six are three old pictures, two tagged ones and the dangling link. The link raises only
  // the listed count, so the other numbers add up to five.
  EXPECT_THAT(run_.Messages(),
              Contains("scan 6 JPEG(s): 0 eligible, 2 already tagged, 3 too old (>2h0m0s)"));
  EXPECT_THAT(bus_.CallLog(), IsEmpty());  // no AddReference, no notification in mode change
}

TEST_F(PassOnBus, NoFixInTimeReportsAndSavesTheCache) {
  // The short timeout bounds the test, since the provider never gives a position and the pass
  // waits the time out. Running out of time counts as an error, so this mode posts it.
  Configure("error", "2s");
  bus_.StartGeoclue("Mlsdb");  // holds a reference but has no position
  bus_.StartNotifications();
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  const FileState before = State(a);
  ASSERT_EQ(Pass(), 0) << run_.err();
  const std::vector<std::string> lines = run_.Messages();
  EXPECT_THAT(lines, Contains("gps on: 1 file(s) need coordinates (timeout 2s)"));
  // No Hybris provider was started, so asking for it fails. That costs one log line, and the pass
  // goes on with the provider that does answer.
  EXPECT_THAT(lines, Contains(StartsWith("geoclue Hybris AddReference: ")));
  EXPECT_THAT(lines, Contains("gps: no lock within 2s"));
  EXPECT_THAT(lines, Not(Contains("gps off")));
  EXPECT_THAT(Notifications(),
              ElementsAre("summary \"No GPS lock\"",
                          "body \"1 photo(s) waiting \\u00b7 no lock within 2s\""));
  EXPECT_EQ(State(a).bytes, before.bytes);
  // The cache is saved even though the pass ended early without a fix.
  EXPECT_TRUE(testing::Exists(seen_));
  // The reference must be given back after a timeout too, or positioning would stay on once the
  // pass has ended.
  EXPECT_THAT(bus_.CallLog(), Contains("Mlsdb RemoveReference"));
}

TEST_F(PassOnBus, OnlyAnOldFixIsNoGpsLockAndNothingIsWritten) {
  Configure("error", "2s");
  // The GPS provider's last fix, from 3 hours ago and elsewhere, is all it has.
  bus_.StartGeoclue("Hybris", {"--position", fmt::format("7,{},10.5,20.5,0,6,5,0",
                                                         std::time(nullptr) - 3 * 3600)});
  bus_.StartNotifications();
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  const FileState before = State(a);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(Pass(), 0) << run_.err();
  // The pass must wait the full two seconds for something newer. Ending sooner would mean that the
  // old fix had settled the matter.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  const std::vector<std::string> lines = run_.Messages();
  EXPECT_THAT(lines,
              Contains(AllOf(StartsWith("gps stale lat=10.500000 lon=20.500000 "),
                             HasSubstr(", taken 3h0m"), EndsWith(" before the pass: not used"))));
  EXPECT_THAT(lines, Contains("gps: no lock within 2s"));
  EXPECT_THAT(lines, Not(Contains(StartsWith("gps lock "))));
  EXPECT_THAT(Notifications(),
              ElementsAre("summary \"No GPS lock\"",
                          "body \"1 photo(s) waiting \\u00b7 no lock within 2s\""));
  EXPECT_EQ(State(a).bytes, before.bytes);
}

TEST_F(PassOnBus, OldFixIsPassedOverForTheNewOneThatFollows) {
  // The provider first answers with a fix from three hours ago, then signals one stamped with the
  // current time. The timeout is still 15 minutes, so the pass is expected to end on the new fix
  // and not by running out of time.
  bus_.StartGeoclue(
      "Hybris",
      {"--position", fmt::format("7,{},10.5,20.5,0,6,5,0", std::time(nullptr) - 3 * 3600),
       "--signal-position", "7,now,48.1234567,-3.4567891,134.56,6,12.4,0", "--emit", "changed@2"});
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  ASSERT_EQ(Pass(), 0) << run_.err();
  const std::string fix = "lat=48.123457 lon=-3.456789 acc=12m level=6 src=Hybris alt=134.6";
  EXPECT_THAT(run_.Messages(), Contains("tagged " + a + " " + fix));
  std::optional<tiff::Position> gps = Gps(testing::ReadFileOrDie(a));
  ASSERT_TRUE(gps);
  // The old fix has latitude 10.5, so this tolerance leaves no doubt about which of the two was
  // written.
  EXPECT_NEAR(gps->lat, 48.1234567, 1e-7);
  EXPECT_NEAR(gps->lon, -3.4567891, 1e-7);
}

// The parameter is the notify mode, written into the configuration and expected back in the log
// line about the notification.
class TaggingOnBus : public PassOnBus, public ::testing::WithParamInterface<const char*> {};

TEST_P(TaggingOnBus, TagsOneAndCountsTheOneThatCannotBeWritten) {
  Configure(GetParam(), "15m");
  HybrisWithFix();
  bus_.StartNotifications();
  // Mode 0640 differs from the helper's default of 0644, so the check below shows that tagging
  // keeps the file's own mode instead of setting a usual one.
  const std::string good = Picture("a.jpg", testing::SmallJpeg(3), 0640);
  // A picture that only its write can fail: its file system is full.
  const testing::FullDisk full(pics_ + "/Full", {{"b.jpg", testing::SmallJpeg(4)}});
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string bad = full.paths()[0];
  // Taken before the pass, because tagging rewrites the file and the original modification time
  // could not be read afterwards.
  const FileState before = State(good);

  ASSERT_EQ(Pass(), 0) << run_.err();
  const std::string fix = "lat=48.123457 lon=-3.456789 acc=12m level=6 src=Hybris alt=134.6";
  const std::vector<std::string> lines = run_.Messages();
  EXPECT_THAT(lines, Contains("gps lock " + fix));
  EXPECT_THAT(lines, Contains("tagged " + good + " " + fix));
  EXPECT_THAT(lines, Contains(StartsWith("tag " + bad + ": ")));
  EXPECT_THAT(lines, Contains("wrote GPS to 1 file(s)"));
  EXPECT_THAT(lines, Contains("gps off"));
  EXPECT_THAT(lines, Contains(std::string("notify ") + GetParam() + ": Tagged 1 photo(s)"));
  // One success is enough for the "Tagged" title; the failed write is only added to the body,
  // after the fix.
  EXPECT_THAT(Notifications(), ElementsAre("summary \"Tagged 1 photo(s)\"",
                                           "body \"" + fix + " \\u00b7 1 write error(s)\""));

  const FileState after = State(good);
  auto pos = Gps(after.bytes);
  ASSERT_TRUE(pos.has_value());
  EXPECT_NEAR(pos->lat, 48.1234567, 1e-7);
  EXPECT_NEAR(pos->lon, -3.4567891, 1e-7);
  EXPECT_NEAR(pos->alt, 134.56, 1e-4);
  EXPECT_EQ(after.mode, 0640u);
  // Seconds and nanoseconds are both compared, so a time restored only to the second would fail.
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  // The failed write must leave the picture whole, byte for byte as it was.
  EXPECT_EQ(testing::ReadFileOrDie(bad), testing::SmallJpeg(4));
  // Positioning was switched off again: every reference given back.
  EXPECT_THAT(bus_.CallLog(), Contains("Hybris RemoveReference"));

  // The next pass knows the tagged picture without asking anyone.
  const size_t calls = bus_.CallLog().size();
  Configure("never", "15m");
  testing::WriteFileOrDie(bad, "still not a picture");
  // Without the old date this file would be examined for its content; its age alone now puts it in
  // the "too old" count. The good picture supplies the other half of the expected line.
  MakeOld(bad);
  ASSERT_EQ(Pass(), 0);
  EXPECT_THAT(run_.Messages(),
              Contains("scan 2 JPEG(s): 0 eligible, 1 already tagged, 1 too old (>2h0m0s)"));
  EXPECT_EQ(bus_.CallLog().size(), calls);
}

// The pass both tags a picture and meets a write error, so all three modes have a reason to post.
// The mode that never posts is left out and serves the second pass of the test.
INSTANTIATE_TEST_SUITE_P(Modes, TaggingOnBus, ::testing::Values("error", "always", "change"));

TEST_F(PassOnBus, AllWritesFailingIsTaggingFailed) {
  HybrisWithFix();
  bus_.StartNotifications();
  const testing::FullDisk full(
      pics_ + "/Full", {{"a.jpg", testing::SmallJpeg(1)}, {"b.jpg", testing::SmallJpeg(2)}});
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(Pass(), 0) << run_.err();
  // With no picture tagged and two write errors the title changes from a count to a failure,
  // although positioning itself worked.
  EXPECT_THAT(run_.Messages(), Contains("notify change: Tagging failed"));
  EXPECT_THAT(run_.Messages(), Not(Contains(StartsWith("wrote GPS"))));
  EXPECT_THAT(Notifications(), Contains(HasSubstr("2 write error(s)")));
}

TEST_F(PassOnBus, InterruptDuringPositioningPostsNothing) {
  // Both signals must cancel the pass in the same way. The fixture is shared between the rounds,
  // so each one writes the configuration and the picture afresh, and removes the cache so that
  // finding it later proves this round saved it.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Configure("always", "15m");
    bus_.StartGeoclue("Mlsdb");
    bus_.StartNotifications();
    const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
    const FileState before = State(a);
    ::unlink(seen_.c_str());

    run_.Start({"-config", config_});
    // Waiting for this line makes sure that the signal arrives while the pass waits for a
    // position, not before its handlers are in place.
    ASSERT_TRUE(run_.WaitForLine("geoclue listening MLSDB")) << run_.err();
    run_.Signal(sig);
    // Further signals during the pass are swallowed, not fatal.
    run_.Signal(SIGINT);
    run_.Signal(SIGTERM);
    EXPECT_EQ(run_.Wait(), 0) << run_.err();
    // Being the last line, it also shows that nothing was tagged or summed up after the
    // cancellation.
    EXPECT_EQ(run_.Messages().back(), "gps: context canceled");
    EXPECT_THAT(run_.Messages(), Not(Contains(StartsWith("notify"))));
    EXPECT_THAT(bus_.CallLog(), Not(Contains("Notify")));
    EXPECT_THAT(bus_.CallLog(), Contains("Mlsdb RemoveReference"));
    EXPECT_TRUE(testing::Exists(seen_));
    EXPECT_EQ(State(a).bytes, before.bytes);
  }
}

TEST_F(PassOnBus, MissingNotificationServerIsLoggedAndTheRunEndsNormally) {
  // No notification server is started, and this mode makes the pass try to post even with nothing
  // to tag. The failure is only logged, and the cache is still saved after it.
  Configure("always", "15m");
  ASSERT_EQ(Pass(), 0) << run_.err();
  EXPECT_THAT(run_.Messages().back(), StartsWith("notify: error sending notification: "));
  EXPECT_TRUE(testing::Exists(seen_));
}

// GeoClue 2 on a system bus of its own; no GeoClue 0.x provider on the session bus.
class PassOnGeoclue2 : public PassOnBus {
 protected:
  void SetUp() override {
    PassOnBus::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the set-up
    // would go on with no session bus.
    if (IsSkipped()) return;
    if (!system_.ok()) GTEST_SKIP() << "no private system bus: " << system_.why();
    run_.env()["DBUS_SYSTEM_BUS_ADDRESS"] = system_.address();
  }

  testing::PrivateBus system_{{}, testing::PrivateBus::Role::kSystem};
};

TEST_F(PassOnGeoclue2, AutoWithoutProvidersTagsWithTheGeoClue2Fix) {
  Configure("change", "15m");  // positioning: auto, the default
  // The fix is 60 seconds old when the pass asks for it and is still accepted, unlike the one from
  // three hours ago in the tests above.
  system_.StartGeoclue2({"--current", "lat=60.1699/lon=24.9384/acc=8/alt=25.5/ts=now-60.0"});
  bus_.StartNotifications();
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  ASSERT_EQ(Pass(), 0) << run_.err();
  const std::string fix = "lat=60.169900 lon=24.938400 acc=8m level=0 src=GeoClue2 alt=25.5";
  const std::vector<std::string> lines = run_.Messages();
  // The older service is tried first and fails for want of a provider; the next line shows the
  // fallback to GeoClue 2.
  EXPECT_THAT(lines, Contains(StartsWith("geoclue Hybris AddReference: ")));
  EXPECT_THAT(lines, Contains("geoclue2 listening"));
  EXPECT_THAT(lines, Contains("gps lock " + fix));
  EXPECT_THAT(lines, Contains("tagged " + a + " " + fix));
  EXPECT_THAT(Notifications(),
              ElementsAre("summary \"Tagged 1 photo(s)\"", "body \"" + fix + "\""));
  std::optional<tiff::Position> gps = Gps(testing::ReadFileOrDie(a));
  ASSERT_TRUE(gps);
  EXPECT_NEAR(gps->lat, 60.1699, 1e-6);
  EXPECT_NEAR(gps->lon, 24.9384, 1e-6);
  EXPECT_TRUE(gps->has_alt);
  // Both calls are needed to let go of the service: one stops the updates, the other removes the
  // client made for this pass.
  EXPECT_THAT(system_.CallLog(),
              AllOf(Contains("GeoClue2 Stop"),
                    Contains("GeoClue2 DeleteClient /org/freedesktop/GeoClue2/Client/1")));
}

TEST_F(PassOnGeoclue2, NeitherServiceIsNoGpsLockWithTheReasonForBoth) {
  Configure("change", "15m");
  bus_.StartNotifications();
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  const FileState before = State(a);
  ASSERT_EQ(Pass(), 0) << run_.err();
  const std::vector<std::string> lines = run_.Messages();
  // GeoClue 2 is not started on the system bus, so creating a client fails there as well. Its
  // reason stays in the log, while the notification carries the one about missing providers.
  EXPECT_THAT(lines, Contains(StartsWith("geoclue2 CreateClient: ")));
  EXPECT_THAT(lines, Contains("gps: no geoclue providers"));
  EXPECT_THAT(Notifications(),
              ElementsAre("summary \"No GPS lock\"",
                          "body \"1 photo(s) waiting \\u00b7 no geoclue providers\""));
  EXPECT_EQ(State(a).bytes, before.bytes);
}

TEST_F(PassOnGeoclue2, TerminationDuringTheWaitStillStopsAndDeletesTheClient) {
  // Naming the service turns the fallback off. Hybris has a usable fix, so the empty session bus
  // log at the end proves that it was not asked.
  Configure("always", "15m", "positioning: geoclue2\n");
  HybrisWithFix();  // never asked
  system_.StartGeoclue2();
  bus_.StartNotifications();
  const std::string a = Picture("a.jpg", testing::SmallJpeg(1));
  const FileState before = State(a);
  run_.Start({"-config", config_});
  ASSERT_TRUE(run_.WaitForLine("geoclue2 listening")) << run_.err();
  run_.Signal(SIGTERM);
  EXPECT_EQ(run_.Wait(), 0) << run_.err();
  EXPECT_EQ(run_.Messages().back(), "gps: context canceled");
  const std::vector<std::string> calls = system_.CallLog();
  // Guards the index below: with fewer than two calls, the unsigned subtraction would wrap round.
  ASSERT_GE(calls.size(), 2u);
  // The order matters as well as the presence: the client is stopped first and deleted last, with
  // no call after that.
  EXPECT_EQ(calls[calls.size() - 2], "GeoClue2 Stop");
  EXPECT_EQ(calls.back(), "GeoClue2 DeleteClient /org/freedesktop/GeoClue2/Client/1");
  EXPECT_THAT(bus_.CallLog(), IsEmpty());  // no provider asked, nothing posted
  EXPECT_EQ(State(a).bytes, before.bytes);
}

TEST_F(PassOnGeoclue2, UnknownPositioningWordIsAConfigurationError) {
  Configure("change", "15m", "positioning: gps\n");
  Picture("a.jpg", testing::SmallJpeg(1));
  EXPECT_EQ(Pass(), 1);
  // The error must be the only message, which shows that the run ended before it listed the
  // picture or asked any service.
  EXPECT_THAT(run_.Messages(),
              ElementsAre("config: yaml: line 4: positioning: expected auto, geoclue0 or "
                          "geoclue2, found \"gps\""));
  EXPECT_THAT(system_.CallLog(), IsEmpty());
}

}  // namespace
}  // namespace lodemark
