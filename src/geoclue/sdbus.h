// Ownership and error helpers for sd-bus and sd-event, shared by the positioning session.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace lodemark::sdbus {

template <auto F>
struct Unref {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};

using BusPtr = std::unique_ptr<sd_bus, Unref<sd_bus_flush_close_unref>>;
using MessagePtr = std::unique_ptr<sd_bus_message, Unref<sd_bus_message_unref>>;
using SlotPtr = std::unique_ptr<sd_bus_slot, Unref<sd_bus_slot_unref>>;
using EventPtr = std::unique_ptr<sd_event, Unref<sd_event_unref>>;
using SourcePtr = std::unique_ptr<sd_event_source, Unref<sd_event_source_disable_unref>>;

// An sd_bus_error that frees itself.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&e_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &e_; }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// Method calls and replies wait as long as it takes: none of the calls of this program has a
// time limit of its own (sd-bus reads UINT64_MAX as "no timeout").
inline constexpr uint64_t kNoTimeout = UINT64_MAX;

// The text of a failed call: the D-Bus error's message, else its name, else the errno text of
// r (negative, as sd-bus returns it).
Error ErrorOf(const sd_bus_error* error, int r);

// A new private connection to the user's session bus (DBUS_SESSION_BUS_ADDRESS when set), with
// authentication and the Hello exchange done. Failures read "session bus: <reason>".
Result<BusPtr> OpenSessionBus();

// A method call without flags (a reply is expected and the bus may start the destination).
Result<MessagePtr> NewMethodCall(sd_bus* bus, std::string_view destination, std::string_view path,
                                 std::string_view interface, std::string_view member);

// Sends m and waits for its reply, without a time limit. A D-Bus error reply is a failure.
Result<MessagePtr> Call(sd_bus* bus, sd_bus_message* m);

}  // namespace lodemark::sdbus
