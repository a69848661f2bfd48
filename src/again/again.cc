#include "again/again.h"

#include <cerrno>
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
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  bus::BusError error;
  sd_bus_message* raw = nullptr;
  // sd-bus reads 0 as its own default of 25 s: a timeout that small is rounded up.
  const int r = bus::sym.sd_bus_call(bus->get(), call->get(),
                                     static_cast<uint64_t>(usec > 0 ? usec : 1), error.get(), &raw);
  bus::MessagePtr reply(raw);
  if (r == -ETIMEDOUT) return Error(context + ": no answer within " + FormatDuration(timeout));
  if (r < 0) return Error::Wrap(bus::ErrorOf(error.get(), r), context);
  return {};
}

}  // namespace lodemark::again
