// The parts of the GeoClue 2 session behind Acquire: names, decoding of a location object's
// properties and what makes a fix of them. For geoclue2.cc and tests.
#pragma once

#include <systemd/sd-bus.h>

#include <cfloat>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fix/fix.h"

namespace lodemark::geoclue2 {

inline constexpr std::string_view kService = "org.freedesktop.GeoClue2";
inline constexpr std::string_view kManagerPath = "/org/freedesktop/GeoClue2/Manager";
inline constexpr std::string_view kManagerInterface = "org.freedesktop.GeoClue2.Manager";
inline constexpr std::string_view kClientInterface = "org.freedesktop.GeoClue2.Client";
inline constexpr std::string_view kLocationInterface = "org.freedesktop.GeoClue2.Location";
inline constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";

// What the application is called towards GeoClue and its agents: the desktop file's name.
inline constexpr std::string_view kDesktopId = "lodemark";
// GeoClue's accuracy level "exact": the only one that switches satellite positioning on.
inline constexpr uint32_t kExactLevel = 8;
// The name fixes carry as their provider.
inline constexpr std::string_view kSourceName = "GeoClue2";
// A fix at least this accurate (metres) ends the wait.
inline constexpr double kEnoughMetres = 30;
// The daemon states an accuracy of 0 m for its best satellite fixes (a dilution of precision
// of 1 or less), and a fix holds 0 for "not given": such fixes carry this instead.
inline constexpr double kZeroMetres = 0.1;
// GeoClue's altitude for "not known": the lowest double.
inline constexpr double kUnknownAltitude = -DBL_MAX;

// The AddMatch rule for the service's LocationUpdated signals on one client object.
std::string matchRule(std::string_view client_path);

// The properties of a location object as read, each absent when the object does not have it.
struct Location {
  std::optional<double> latitude = {}, longitude = {}, accuracy = {}, altitude = {};
  std::optional<uint64_t> seconds = {}, microseconds = {};  // Timestamp (tt)
};

// Reads the body of a Properties.GetAll reply (a{sv}). A property of the Location interface
// that carries a value of another type than its own is an error naming it; properties this
// program does not use are skipped whatever they hold.
Result<Location> decodeLocation(sd_bus_message* m);

// The fix a location gives, or nothing when latitude or longitude is missing, not a number or
// out of range. The accuracy counts when it is a number of 0 or more (else 0, "not given"), 0
// becoming kZeroMetres; the altitude only when it is a finite number other than
// kUnknownAltitude; a missing, zero or absurd timestamp (beyond the year 2262, or microseconds of a
// second or more) stands for now. The fix's level is 0: GeoClue 2 reports no level, only metres.
std::optional<fix::Fix> parseLocation(const Location& l, std::chrono::system_clock::time_point now);

// True when the fix ends the wait: its accuracy is given and kEnoughMetres or better.
bool enough(const fix::Fix& f);

}  // namespace lodemark::geoclue2
