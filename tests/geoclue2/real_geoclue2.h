// The real GeoClue 2 service for tests: Debian's daemon on a private bus used as the system
// bus, fed a GPS position through its NMEA socket, with or without the demo agent that
// authorises its clients.
//
// The work is done by tests/geoclue2/real_geoclue2.py (the comment at its top says what it
// starts and how); this class runs it with /usr/bin/python3 in a scratch directory, waits for
// its verdict, points DBUS_SYSTEM_BUS_ADDRESS at the bus for the life of the object, and on
// destruction closes the script's standard input, upon which the script stops all it
// started. Should the test die instead, the script and its children are killed with it.
//
//   testing::RealGeoclue2 geoclue({.lat = 48.1234567, .lon = -3.4567891, .alt = 134.5});
//   if (geoclue.skipped()) GTEST_SKIP() << geoclue.why();
//   ASSERT_TRUE(geoclue.ok()) << geoclue.why();
//   ... a client on geoclue.address() gets the position at accuracy level 8 ...
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "testutil.h"

namespace lodemark::testing {

class RealGeoclue2 {
 public:
  struct Options {
    double lat = 0;
    double lon = 0;
    double alt = 0;
    bool agent = true;  // without it, the daemon holds every client's calls
    // When old_age is positive, the first 2 seconds of each connection to the NMEA socket
    // serve old_lat, old_lon, each time stamped old_age seconds before the connection, as a
    // receiver repeating its last fix.
    double old_lat = 0;
    double old_lon = 0;
    int old_age = 0;
  };

  explicit RealGeoclue2(const Options& options);
  ~RealGeoclue2();
  RealGeoclue2(const RealGeoclue2&) = delete;
  RealGeoclue2& operator=(const RealGeoclue2&) = delete;

  // Running: the daemon owns org.freedesktop.GeoClue2 and, with the agent, serves clients.
  bool ok() const { return !address_.empty(); }
  // The machine cannot run the service (no root for a mount namespace, package missing).
  bool skipped() const { return skipped_; }
  // Why it is not ok(): the reason to skip, or what failed.
  const std::string& why() const { return why_; }
  // The bus address, for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // How many times the daemon connected to the NMEA socket, that is, started its GPS source.
  int NmeaConnections() const;
  // The daemon's output, debug messages included, for failure messages.
  std::string DaemonLog() const;

  static std::string Script();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the script's standard input
  bool skipped_ = false;
  std::string why_;
  std::string address_;
  std::optional<ScopedEnv> env_;
};

}  // namespace lodemark::testing
