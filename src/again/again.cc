#include "again/again.h"

#include <chrono>
#include <string>

#include "bus/sdbus.h"

namespace lodemark::again {
namespace {

// RestartUnit(unit, "replace") over bus, waiting at most timeout; *absent tells whether the
// failure was the bus's answer that no one there is org.freedesktop.systemd1.
Status RestartOn(sd_bus* bus, std::string_view unit, Duration timeout, bool* absent = nullptr) {
  const std::string context = "RestartUnit " + std::string(unit);
  Result<bus::MessagePtr> call =
      bus::NewMethodCall(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "RestartUnit");
  if (!call) return Error::Wrap(std::move(call).error(), context);
  const std::string name(unit);
  if (int r = bus::sym.sd_bus_message_append(call->get(), "ss", name.c_str(), "replace"); r < 0) {
    return Error::Wrap(bus::ErrorOf(nullptr, r), context);
  }
  std::string error_name;
  Result<bus::MessagePtr> reply = bus::Call(bus, call->get(), timeout, &error_name);
  if (absent != nullptr) *absent = !reply && error_name == bus::kServiceUnknown;
  if (!reply) return Error::Wrap(std::move(reply).error(), context);
  return {};
}

}  // namespace

Status Restart(std::string_view unit, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool absent = true;  // no session bus at all counts as one without the manager
  Status on_session_bus;
  {
    Result<bus::BusPtr> bus = bus::OpenSessionBus();
    // Each connection is closed when its block ends.
    on_session_bus =
        bus ? RestartOn(bus->get(), unit, timeout, &absent) : Status(std::move(bus).error());
  }
  if (on_session_bus || !absent) return on_session_bus;
  // A session bus that a desktop started, not the manager's dbus.socket: the manager never
  // joined it, but it listens on its own socket.
  const Duration left =
      std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  if (left <= Duration::zero()) return on_session_bus;
  Result<bus::BusPtr> manager = bus::OpenUserManager();
  // Reached neither way: the session bus's answer says it as before.
  if (!manager) return on_session_bus;
  return RestartOn(manager->get(), unit, left);
}

}  // namespace lodemark::again
