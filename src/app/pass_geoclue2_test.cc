// Whole passes of the built binary against the real GeoClue 2 service (Debian's daemon on a
// private system bus, fed a GPS position through its NMEA socket; see
// tests/geoclue2/real_geoclue2.h), with a private session bus that has no GeoClue 0.x
// provider, or one that must not be asked, and a notification server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>

#include "binary_runner.h"
#include "bus/private_bus.h"
#include "geoclue2/real_geoclue2.h"

namespace lodemark {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr double kLat = 48.1234567;
constexpr double kLon = -3.4567891;
constexpr double kAlt = 134.5;

// exiftool's reading of a picture's GPS block: signed degrees, metres, "YYYY:MM:DD HH:MM:SSZ".
struct ExifGps {
  double lat = 0;
  double lon = 0;
  double alt = 0;
  std::string time;
};

std::optional<ExifGps> ReadWithExiftool(const std::string& path) {
  std::string out;
  if (testing::RunShell("exiftool -n -s3 -Composite:GPSLatitude -Composite:GPSLongitude "
                        "-Composite:GPSAltitude -Composite:GPSDateTime '" +
                            path + "'",
                        &out) != 0) {
    return std::nullopt;
  }
  std::istringstream in(out);
  ExifGps gps;
  if (!(in >> gps.lat >> gps.lon >> gps.alt) || !std::getline(in >> std::ws, gps.time)) {
    return std::nullopt;
  }
  return gps;
}

// "YYYY:MM:DD HH:MM:SSZ" for a time in UTC.
std::string ExifTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%SZ", &tm);
  return text;
}

class RealGeoclue2Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ok()) GTEST_SKIP() << "no private bus: " << session_.why();
    run_.env()["DBUS_SESSION_BUS_ADDRESS"] = session_.address();
  }

  // Starts the service; the test is skipped where the machine cannot run it.
  // old_age: when positive, the receiver first repeats a fix from elsewhere, that old.
  void StartGeoclue2(bool agent, int old_age = 0) {
    geoclue2_.emplace(testing::RealGeoclue2::Options{.lat = kLat,
                                                     .lon = kLon,
                                                     .alt = kAlt,
                                                     .agent = agent,
                                                     .old_lat = 10.5,
                                                     .old_lon = 20.5,
                                                     .old_age = old_age});
    if (geoclue2_->skipped()) GTEST_SKIP() << geoclue2_->why();
    ASSERT_TRUE(geoclue2_->ok()) << geoclue2_->why();
    run_.env()["DBUS_SYSTEM_BUS_ADDRESS"] = geoclue2_->address();
  }

  void Configure(const std::string& extra) {
    testing::WriteFileOrDie(config_, "dir: " + pics_ + "\n" + extra);
  }

  std::string Picture(const std::string& rel) {
    const std::string path = pics_ + "/" + rel;
    testing::WriteFileOrDie(path, testing::SmallJpeg(7));
    return path;
  }

  int Pass() { return run_.Run({"-config", config_}); }

  std::vector<std::string> Notifications() { return session_.Notifications(); }

  testing::PrivateBus session_;
  std::optional<testing::RealGeoclue2> geoclue2_;
  testing::BinaryRunner run_;
  std::string pics_ = run_ / "Pictures";
  std::string config_ = run_ / "config.yaml";
};

struct Positioning {
  const char* name;
  const char* config;   // the `positioning` line, if any
  bool hybris_present;  // a GeoClue 0.x provider with a fix of its own on the session bus
};

void PrintTo(const Positioning& p, std::ostream* os) { *os << p.name; }

class RealGeoclue2Tagging : public RealGeoclue2Pass,
                            public ::testing::WithParamInterface<Positioning> {};

TEST_P(RealGeoclue2Tagging, TagsWithTheFedPosition) {
  StartGeoclue2(/*agent=*/true);
  if (IsSkipped() || HasFatalFailure()) return;
  if (GetParam().hybris_present) {
    session_.StartGeoclue("Hybris", {"--position", "7,0,10.5,20.5,30,6,12,0"});
  }
  session_.StartNotifications();
  Configure(std::string(GetParam().config) + "gps_timeout: 60s\n");
  const std::string a = Picture("a.jpg");

  const std::time_t before = std::time(nullptr);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(Pass(), 0) << run_.err() << geoclue2_->DaemonLog();
  const auto took = std::chrono::steady_clock::now() - begin;
  const std::time_t after = std::time(nullptr);
  // The daemon's fix of a GPS with a good view (0 m) ends the wait at once, not at the
  // deadline; half of it is a bound far above any scheduling delay.
  EXPECT_LT(took, std::chrono::seconds(30));

  const std::vector<std::string> lines = run_.Messages();
  EXPECT_THAT(lines, Contains("geoclue2 listening"));
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("gps lock lat=48.123457 lon=-3.456789 "),
                                    HasSubstr("src=GeoClue2"), HasSubstr("alt=134.5"))))
      << run_.err();
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("tagged " + a + " "), HasSubstr("src=GeoClue2"))));
  EXPECT_THAT(Notifications(), Contains("summary \"Tagged 1 photo(s)\""));
  EXPECT_THAT(Notifications(), Contains(AllOf(StartsWith("body "), HasSubstr("src=GeoClue2"))));
  // The providers of the session bus: absent, or present and never asked.
  EXPECT_THAT(session_.CallLog(), Not(Contains(StartsWith("Hybris "))));
  EXPECT_GE(geoclue2_->NmeaConnections(), 1);

  ASSERT_TRUE(testing::HaveProgram("exiftool"));
  const std::optional<ExifGps> gps = ReadWithExiftool(a);
  ASSERT_TRUE(gps.has_value()) << "exiftool finds no GPS position in " << a;
  EXPECT_NEAR(gps->lat, kLat, 1e-6);
  EXPECT_NEAR(gps->lon, kLon, 1e-6);
  EXPECT_NEAR(gps->alt, kAlt, 0.01);
  // The fix's own time, which the sentences stamp with the time they are sent.
  EXPECT_GE(gps->time, ExifTime(before - 2));
  EXPECT_LE(gps->time, ExifTime(after));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RealGeoclue2Tagging,
    ::testing::Values(Positioning{"AutoWithoutProviders", "", false},
                      Positioning{"Geoclue2WithProvidersPresent", "positioning: geoclue2\n", true}),
    [](const ::testing::TestParamInfo<Positioning>& info) { return info.param.name; });

TEST_F(RealGeoclue2Pass, ReceiversOldFixIsPassedOverForTheNewOneThatFollows) {
  StartGeoclue2(/*agent=*/true, /*old_age=*/3 * 3600);
  if (IsSkipped() || HasFatalFailure()) return;
  Configure("positioning: geoclue2\ngps_timeout: 60s\n");
  const std::string a = Picture("a.jpg");
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(Pass(), 0) << run_.err() << geoclue2_->DaemonLog();
  const std::time_t after = std::time(nullptr);
  const std::vector<std::string> lines = run_.Messages();
  // The daemon hands the old fix on at once, as good as a GPS fix can be.
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("gps stale lat=10.500000 lon=20.500000 "),
                                    HasSubstr("src=GeoClue2"), HasSubstr(", taken 3h0m"))))
      << run_.err();
  EXPECT_THAT(lines, Contains(StartsWith("gps lock lat=48.123457 lon=-3.456789 "))) << run_.err();
  const std::optional<ExifGps> gps = ReadWithExiftool(a);
  ASSERT_TRUE(gps.has_value()) << "exiftool finds no GPS position in " << a;
  EXPECT_NEAR(gps->lat, kLat, 1e-6);
  EXPECT_NEAR(gps->lon, kLon, 1e-6);
  EXPECT_GE(gps->time, ExifTime(before));
  EXPECT_LE(gps->time, ExifTime(after));
}

TEST_F(RealGeoclue2Pass, WithoutAnAgentThePassEndsAtTheTimeoutWithNoGpsLock) {
  StartGeoclue2(/*agent=*/false);
  if (IsSkipped() || HasFatalFailure()) return;
  session_.StartNotifications();
  Configure("notify: error\ngps_timeout: 3s\n");
  const std::string a = Picture("a.jpg");
  const std::string bytes = testing::ReadFileOrDie(a);

  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(Pass(), 0) << run_.err();
  const auto took = std::chrono::steady_clock::now() - begin;
  // The daemon holds the client's calls, so the wait lasts until the deadline, and not much
  // longer: a bound far above any scheduling delay.
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(13));
  // Without providers the pass ends as it does without GeoClue 2, and says why GeoClue 2 gave
  // nothing.
  const std::vector<std::string> lines = run_.Messages();
  EXPECT_THAT(lines, Contains(StartsWith("geoclue2 CreateClient: "))) << run_.err();
  EXPECT_THAT(lines, Contains("gps: no geoclue providers"));
  EXPECT_THAT(lines, Not(Contains(StartsWith("gps lock "))));
  EXPECT_THAT(Notifications(),
              ElementsAre("summary \"No GPS lock\"",
                          "body \"1 photo(s) waiting \\u00b7 no geoclue providers\""));
  EXPECT_EQ(testing::ReadFileOrDie(a), bytes);
  EXPECT_EQ(geoclue2_->NmeaConnections(), 0);
}

}  // namespace
}  // namespace lodemark
