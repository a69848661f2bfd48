// The choice between the services with both on private buses: the providers on a session
// bus, a scripted GeoClue 2 on a system bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "bus/private_bus.h"
#include "positioning/positioning.h"

namespace lodemark::positioning {
namespace {

using std::chrono::seconds;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kHybrisFix = "7,now-60,48.1234567,-3.4567891,134.56,6,12.4,0";
const std::string kGeoclue2Fix = "lat=60.1699/lon=24.9384/acc=8/alt=25.5";

// Each test gets fresh buses, log and canceller and starts just the mocks it needs; a bus without
// a mock stands for a service that is not there.
class PositioningOnBuses : public ::testing::Test {
 protected:
  PositioningOnBuses() : system_({}, testing::PrivateBus::Role::kSystem) {}
  void SetUp() override {
    if (!session_.ok()) GTEST_SKIP() << session_.why();
    if (!system_.ok()) GTEST_SKIP() << system_.why();
  }

  // Goes through RealServices, so the real clients talk to the mocks. The 10 s limit keeps a
  // broken test from waiting for the 15 minutes that no limit would mean.
  Result<fix::Fix> Run(cfg::Positioning mode, Duration limit = seconds(10)) {
    return Acquire(cancel_, mode, limit, RealServices());
  }

  testing::PrivateBus session_;
  testing::PrivateBus system_;
  logging::Capture log_;
  Canceller cancel_;
};

// GeoClue 2 is ready with a fix, so its empty call log shows that it was not asked, not that it
// could not answer.
TEST_F(PositioningOnBuses, ProvidersPresentLeaveGeoClue2Alone) {
  session_.StartGeoclue("Hybris", {"--position", kHybrisFix});
  system_.StartGeoclue2({"--current", kGeoclue2Fix});
  for (cfg::Positioning mode : {cfg::Positioning::kAuto, cfg::Positioning::kGeoclue0}) {
    SCOPED_TRACE(cfg::Word(mode));
    Result<fix::Fix> fix = Run(mode);
    ASSERT_TRUE(fix) << fix.error().message();
    EXPECT_EQ(fix->provider, "Hybris");
  }
  EXPECT_THAT(system_.CallLog(), IsEmpty());
}

TEST_F(PositioningOnBuses, WithoutProvidersAutoTurnsToGeoClue2) {
  system_.StartGeoclue2({"--current", kGeoclue2Fix});
  Result<fix::Fix> fix = Run(cfg::Positioning::kAuto);
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->String(), "lat=60.169900 lon=24.938400 acc=8m level=0 src=GeoClue2 alt=25.5");
  const std::vector<std::string> lines = log_.Lines();
  // These two lines show that both providers were tried and failed before GeoClue 2 had its turn.
  EXPECT_THAT(lines, Contains(StartsWith("geoclue MLSDB AddReference: ")));
  EXPECT_THAT(lines, Contains(StartsWith("geoclue Hybris AddReference: ")));
  EXPECT_THAT(lines, Contains("geoclue2 listening"));
  EXPECT_THAT(system_.CallLog(), Contains("GeoClue2 Start"));
}

// With a working GeoClue 2 on the system bus, the error can only mean that this mode has no
// fallback.
TEST_F(PositioningOnBuses, GeoClue0AloneNeverAsksGeoClue2) {
  system_.StartGeoclue2({"--current", kGeoclue2Fix});
  Result<fix::Fix> fix = Run(cfg::Positioning::kGeoclue0);
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "no geoclue providers");
  EXPECT_THAT(system_.CallLog(), IsEmpty());
}

TEST_F(PositioningOnBuses, GeoClue2AloneNeverAsksTheProviders) {
  session_.StartGeoclue("Hybris", {"--position", kHybrisFix});
  system_.StartGeoclue2({"--current", kGeoclue2Fix});
  Result<fix::Fix> fix = Run(cfg::Positioning::kGeoclue2);
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->provider, "GeoClue2");
  EXPECT_THAT(session_.CallLog(), IsEmpty());
  // The space after "geoclue" matters: without it the prefix would also match lines such as
  // "geoclue2 listening".
  EXPECT_THAT(log_.Lines(), Not(Contains(StartsWith("geoclue "))));
}

TEST_F(PositioningOnBuses, NeitherServiceEndsAsBeforeWithOneLineMore) {
  Result<fix::Fix> fix = Run(cfg::Positioning::kAuto);
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "no geoclue providers");
  const std::vector<std::string> lines = log_.Lines();
  // One line for each of the two providers that could not be referenced, then the reason GeoClue 2
  // gave, which Acquire logs last.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines.back(), StartsWith("geoclue2 CreateClient: "));
}

}  // namespace
}  // namespace lodemark::positioning
