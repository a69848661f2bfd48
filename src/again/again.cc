#include "again/again.h"

#include <string>

#include "bus/sdbus.h"

namespace lodemark::again {

Status Restart(std::string_view unit, Duration timeout) {
  Result<bus::BusPtr> bus = bus::OpenSessionBus();
  if (!bus) return std::move(bus).error();
  // bus closes the connection on every way out from here.
  const std::string context = "RestartUnit " + std::string(unit);
  Result<bus::MessagePtr> call =
      bus::NewMethodCall(bus->get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "RestartUnit");
  if (!call) return Error::Wrap(std::move(call).error(), context);
  const std::string name(unit);
  if (int r = bus::sym.sd_bus_message_append(call->get(), "ss", name.c_str(), "replace"); r < 0) {
    return Error::Wrap(bus::ErrorOf(nullptr, r), context);
  }
  Result<bus::MessagePtr> reply = bus::Call(bus->get(), call->get(), timeout);
  if (!reply) return Error::Wrap(std::move(reply).error(), context);
  return {};
}

}  // namespace lodemark::again
