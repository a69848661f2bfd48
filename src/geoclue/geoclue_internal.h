// The parts of the positioning session behind Acquire: the provider table, decoding of reports
// into fixes, and the session client with its update loop. For this module's sources and tests.
#pragma once

#include <systemd/sd-bus.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "bus/sdbus.h"
#include "fix/fix.h"

namespace lodemark::geoclue {

struct Provider {
  std::string_view bus_name;  // call destination and signal sender
  std::string_view path;      // object path
  std::string_view name;      // short name: log lines and fix::Fix::provider
};

// Table order is the order of references, polls and of giving references back, and breaks ties
// between equal fixes of one poll.
inline constexpr std::array<Provider, 2> kProviders{{
    {"org.freedesktop.Geoclue.Providers.Mlsdb", "/org/freedesktop/Geoclue/Providers/Mlsdb",
     "MLSDB"},
    {"org.freedesktop.Geoclue.Providers.Hybris", "/org/freedesktop/Geoclue/Providers/Hybris",
     "Hybris"},
}};

inline constexpr std::string_view kGeoclueInterface = "org.freedesktop.Geoclue";
inline constexpr std::string_view kPositionInterface = "org.freedesktop.Geoclue.Position";
inline constexpr std::string_view kPositionChanged =
    "org.freedesktop.Geoclue.Position.PositionChanged";

inline constexpr Duration kPollPeriod = std::chrono::seconds(5);
// The "geoclue: waiting for lat/lon" line repeats only after more than this.
inline constexpr Duration kWaitingLinePeriod = std::chrono::seconds(30);

// The AddMatch rule for a provider's PositionChanged signals, keys in a fixed order.
std::string matchRule(const Provider& p);

// A GeoClue 0.x position report, the body (iiddd(idd)) of a GetPosition reply or of a
// PositionChanged signal.
struct Accuracy {
  int32_t level = 0;
  double horizontal = 0;
  double vertical = 0;  // decoded, not used
};
struct Report {
  int32_t fields = 0;     // bit 0 latitude, bit 1 longitude, bit 2 altitude present
  int32_t timestamp = 0;  // seconds since 1970 UTC; 0: not given
  double lat = 0, lon = 0, alt = 0;
  Accuracy accuracy;
};

// Reads a report from m's body, which must have exactly the signature iiddd(idd). Leaves m's
// read position at the start.
Result<Report> decodeReport(sd_bus_message* m);

// The fix a report gives, or nothing when it lacks latitude or longitude or lies out of range.
// A timestamp of 0 stands for now; an altitude counts only when marked present and not NaN.
std::optional<fix::Fix> parseFix(const Report& r, std::string_view name,
                                 std::chrono::system_clock::time_point now);

// True when the fix ends the wait: it comes from "Hybris".
bool gpsEnough(const fix::Fix& f);

// The short name of the provider at an object path, or the path itself for an unknown one.
std::string nameOf(std::string_view path);

// Why a wait without any fix failed, given how the wait's own context ended (ctx: nothing,
// Error::Cancelled() or Error::DeadlineExceeded()) and the update loop's error: "no lock within
// <limit>" when the limit passed, else err, else ctx's error, else "no lock".
Error acquireErr(const std::optional<Error>& ctx, Duration limit, std::optional<Error> err);

// Decides when the "geoclue: waiting for lat/lon" line is due: always the first time, then
// only once more than kWaitingLinePeriod has passed since the last one.
class WaitingLine {
 public:
  // True (and remembers now) when the line should be logged now.
  bool Due(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// One open positioning session: a private connection and a reference plus a match rule on each
// provider that accepted one. Closed on destruction if not before.
class Client {
 public:
  // Takes the references in table order, logging "geoclue listening <name>" for each held
  // provider and "geoclue <name> AddReference: <error>" for each refusal. Fails with
  // "session bus: ..." when the bus cannot be reached, "no geoclue providers" when every
  // provider refused (both of kind ErrorKind::kUnavailable), or the bus's own error when it refuses
  // a match rule (then every reference taken, that provider's included, is given back first).
  static Result<Client> Open();

  Client(Client&& other) noexcept = default;
  Client& operator=(Client&&) = delete;
  ~Client() { Close(); }

  // Gives each reference back with RemoveReference, in table order, waiting for each reply and
  // ignoring failures, then closes the connection. Later calls do nothing.
  void Close();

  // Receives each fix the loop hands over; returns true to end the loop.
  using Handover = std::function<bool(const fix::Fix&)>;

  // The update loop: polls every held provider once (handing over every usable fix), then
  // every kPollPeriod (handing over the best fix of the poll, ties to the earlier row; a tick
  // that falls due while a poll is still outstanding is dropped), and hands over every usable
  // PositionChanged signal as it comes. A fix is usable only when fix::Freshness, for a session
  // that began at start, admits it: a provider's first answered GetPosition counts as its
  // first answer, a later poll and a signal do not. GetPosition failures are logged as
  // "geoclue <name> GetPosition: <error>", empty polls as "geoclue: waiting for lat/lon" (see
  // WaitingLine). A provider that never answers delays only the polls, never the end.
  //
  // Returns success when handover asked to stop, Error::Cancelled() once cancel is raised,
  // Error::DeadlineExceeded() at deadline, "dbus closed" when the connection goes away.
  Status Run(const Canceller& cancel, std::chrono::steady_clock::time_point deadline,
             std::chrono::system_clock::time_point start, const Handover& handover);

  // Short names of the held providers, in table order.
  std::vector<std::string> held() const;

 private:
  explicit Client(bus::BusPtr conn) : conn_(std::move(conn)) {}

  bus::BusPtr conn_;
  std::vector<const Provider*> refs_;
};

}  // namespace lodemark::geoclue
