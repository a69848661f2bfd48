// sd-bus and sd-event for every D-Bus client of the program (the positioning sessions and the
// notification): the library loaded on first use, ownership and error helpers.
//
// Most passes never go on the bus: nothing is young enough to need a position and nothing is to
// be said. Loading libsystemd and the libraries it pulls in would cost such a pass some 2.5 ms,
// as much as its walk over a thousand pictures, so the program does not link it.
// OpenSessionBus or OpenSystemBus loads it, and every call into it goes through the function
// pointers in bus::sym, which are set from then on.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"

namespace lodemark::bus {

// The library's name as the dynamic loader knows it: its soname.
inline constexpr const char kLibrary[] = "libsystemd.so.0";

// Every libsystemd function this program calls, by its own name.
#define LODEMARK_SDBUS_FUNCTIONS(X) \
  X(sd_bus_add_filter)              \
  X(sd_bus_attach_event)            \
  X(sd_bus_call)                    \
  X(sd_bus_call_async)              \
  X(sd_bus_detach_event)            \
  X(sd_bus_error_free)              \
  X(sd_bus_flush_close_unref)       \
  X(sd_bus_get_fd)                  \
  X(sd_bus_get_unique_name)         \
  X(sd_bus_is_open)                 \
  X(sd_bus_message_append)          \
  X(sd_bus_message_close_container) \
  X(sd_bus_message_enter_container) \
  X(sd_bus_message_exit_container)  \
  X(sd_bus_message_get_error)       \
  X(sd_bus_message_get_interface)   \
  X(sd_bus_message_get_member)      \
  X(sd_bus_message_get_path)        \
  X(sd_bus_message_get_sender)      \
  X(sd_bus_message_get_signature)   \
  X(sd_bus_message_get_type)        \
  X(sd_bus_message_is_method_error) \
  X(sd_bus_message_is_signal)       \
  X(sd_bus_message_new_method_call) \
  X(sd_bus_message_open_container)  \
  X(sd_bus_message_peek_type)       \
  X(sd_bus_message_read)            \
  X(sd_bus_message_rewind)          \
  X(sd_bus_message_skip)            \
  X(sd_bus_message_unref)           \
  X(sd_bus_new)                     \
  X(sd_bus_open_system)             \
  X(sd_bus_open_user)               \
  X(sd_bus_set_address)             \
  X(sd_bus_slot_unref)              \
  X(sd_bus_start)                   \
  X(sd_event_add_io)                \
  X(sd_event_add_time)              \
  X(sd_event_add_time_relative)     \
  X(sd_event_new)                   \
  X(sd_event_now)                   \
  X(sd_event_run)                   \
  X(sd_event_source_disable_unref)  \
  X(sd_event_source_set_enabled)    \
  X(sd_event_source_set_time)       \
  X(sd_event_unref)

// The functions of one library, typed from libsystemd's own declarations.
struct Functions {
#define LODEMARK_SDBUS_FIELD(name) decltype(&::name) name = nullptr;
  LODEMARK_SDBUS_FUNCTIONS(LODEMARK_SDBUS_FIELD)
#undef LODEMARK_SDBUS_FIELD
};

// The functions every call into libsystemd goes through. Null until Load has succeeded.
inline Functions sym;

// Loads kLibrary and sets every pointer in sym. Once it has succeeded, later calls return at
// once; the library then stays loaded for the life of the process. Failures carry the dynamic
// loader's text, which names the file and what is wrong with it.
Status Load();

// Loads the named library and looks every function up in it. A library that lacks one of
// them is refused and unloaded again; one that has them all stays loaded.
Result<Functions> Resolve(const char* library);

template <auto Functions::*F>
struct Unref {
  template <class T>
  void operator()(T* p) const {
    (sym.*F)(p);
  }
};

using BusPtr = std::unique_ptr<sd_bus, Unref<&Functions::sd_bus_flush_close_unref>>;
using MessagePtr = std::unique_ptr<sd_bus_message, Unref<&Functions::sd_bus_message_unref>>;
using SlotPtr = std::unique_ptr<sd_bus_slot, Unref<&Functions::sd_bus_slot_unref>>;
using EventPtr = std::unique_ptr<sd_event, Unref<&Functions::sd_event_unref>>;
using SourcePtr =
    std::unique_ptr<sd_event_source, Unref<&Functions::sd_event_source_disable_unref>>;

// An sd_bus_error that frees itself.
class BusError {
 public:
  BusError() = default;
  ~BusError() {
    if (sym.sd_bus_error_free != nullptr) sym.sd_bus_error_free(&e_);
  }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &e_; }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// The text of a failed call: the D-Bus error's message, else its name, else the errno text of
// r (negative, as sd-bus returns it).
Error ErrorOf(const sd_bus_error* error, int r);

// Loads the library if need be, then opens a new private connection to the user's session bus
// (DBUS_SESSION_BUS_ADDRESS when set), with authentication and the Hello exchange done.
// Failures read "session bus: <reason>".
Result<BusPtr> OpenSessionBus();

// The same for the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Failures read
// "system bus: <reason>".
Result<BusPtr> OpenSystemBus();

// Loads the library if need be, then opens a new private connection straight to the systemd
// user manager, on its own socket $XDG_RUNTIME_DIR/systemd/private, as systemctl --user does
// where no session bus carries the manager: the manager speaks D-Bus there itself, with no bus
// daemon and no Hello. The peer must run as this user or as root. Failures read "user manager:
// <reason>" ("XDG_RUNTIME_DIR is not set", "connect <socket>: ...", "peer of <socket> runs as
// uid <n>").
Result<BusPtr> OpenUserManager();

// A method call without flags (a reply is expected and the bus may start the destination).
Result<MessagePtr> NewMethodCall(sd_bus* bus, std::string_view destination, std::string_view path,
                                 std::string_view interface, std::string_view member);

// d in whole microseconds, the unit of sd-bus's and sd-event's clocks.
uint64_t ToUsec(Duration d);

// sd-bus has no wait without a bound: given 0 it waits its default of 25 s, and so it does given
// UINT64_MAX (libsystemd 252 ended such a call to a GeoClue provider that never answered after
// 25 s, the same as with 0). So every call of this program, sd_bus_call_async's too, states its
// own bound where it is made; this one where nothing asks for another.
inline constexpr Duration kReplyLimit = std::chrono::seconds(25);

// Sends m and waits for its reply at most timeout (a microsecond at least); past that, the call
// fails with "no answer within <timeout>" and a reply that still comes is dropped. A D-Bus error
// reply is a failure; when error_name is given, it is set to that error's name (empty for any
// other failure).
Result<MessagePtr> Call(sd_bus* bus, sd_bus_message* m, Duration timeout,
                        std::string* error_name = nullptr);

// The error a bus daemon answers with when no one owns a call's destination and no service
// file starts one.
inline constexpr char kServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";

}  // namespace lodemark::bus
