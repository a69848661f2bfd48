#include "geoclue/sdbus.h"

#include <string>

namespace lodemark::sdbus {

Error ErrorOf(const sd_bus_error* error, int r) {
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
    return Error(error->message);
  }
  if (error != nullptr && error->name != nullptr && error->name[0] != '\0') {
    return Error(error->name);
  }
  return Error(ErrnoText(r < 0 ? -r : r));
}

Result<BusPtr> OpenSessionBus() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  BusPtr bus(raw);
  if (r < 0) return Error::Wrap(Error::FromErrno(-r, "connect", ""), "session bus");
  // sd-bus authenticates and says Hello lazily; asking for the unique name waits for both, so
  // a bus that refuses us is reported here rather than as a failure of the first call.
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) return Error::Wrap(Error::FromErrno(-r, "hello", ""), "session bus");
  return bus;
}

Result<MessagePtr> NewMethodCall(sd_bus* bus, std::string_view destination, std::string_view path,
                                 std::string_view interface, std::string_view member) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, std::string(destination).c_str(),
                                         std::string(path).c_str(), std::string(interface).c_str(),
                                         std::string(member).c_str());
  MessagePtr m(raw);
  if (r < 0) return ErrorOf(nullptr, r);
  return m;
}

Result<MessagePtr> Call(sd_bus* bus, sd_bus_message* m) {
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call(bus, m, kNoTimeout, error.get(), &raw);
  MessagePtr reply(raw);
  if (r < 0) return ErrorOf(error.get(), r);
  return reply;
}

}  // namespace lodemark::sdbus
