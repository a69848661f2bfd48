// The wait of a positioning session: one sd-event loop on the caller's thread that serves the
// session's bus until the session is done.
//
// sd-bus is not thread-safe, so a session's calls are asynchronous and everything it waits for
// is an event source of this one loop: the bus's messages, the deadline and the caller's
// cancellation. The loop attaches itself to the bus and lets go of it when it goes, leaving the
// connection open: the session still has its closing calls to make over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/cancel.h"
#include "base/duration.h"
#include "base/result.h"
#include "bus/sdbus.h"

namespace lodemark::bus {

class WaitLoop {
 public:
  // The session a loop serves. The loop calls it from Run only, on the caller's thread.
  class Owner {
   public:
    // Sends the session's first calls. Called once, unless the wait was over before it began.
    virtual void Begin() = 0;
    // Every message that reaches the bus, before sd-bus's own handling of it; the loss of the
    // connection comes as the org.freedesktop.DBus.Local Disconnected signal.
    virtual void Message(sd_bus_message* m) = 0;
    // The deadline has come.
    virtual void Deadline() = 0;
    // The caller has cancelled; may come more than once.
    virtual void Cancelled() = 0;
    // Whether the wait is over.
    virtual bool done() const = 0;

   protected:
    ~Owner() = default;
  };

  // A new event loop with bus attached to it, owner's filter on it, and timers for the
  // deadline and the cancellation. owner must outlive the loop. Failures name the sd-event or
  // sd-bus function that failed ("sd_event_new: <reason>").
  static Result<WaitLoop> Open(sd_bus* bus, const Canceller& cancel,
                               std::chrono::steady_clock::time_point deadline, Owner& owner);

  // Tells the owner of a cancellation that came before it, lets it Begin, then dispatches
  // events until the owner is done. Fails only when the event loop itself fails.
  Status Run();

  // The loop, for further event sources of the owner's; they must be dropped before the loop.
  sd_event* event() const { return event_.get(); }

 private:
  struct Detach {
    void operator()(sd_bus* bus) const { sym.sd_bus_detach_event(bus); }
  };

  WaitLoop(EventPtr event, const Canceller& cancel, Owner& owner)
      : event_(std::move(event)), cancel_(&cancel), owner_(&owner) {}

  // Declared in the order they are made, so that they go in the reverse order.
  EventPtr event_;
  std::unique_ptr<sd_bus, Detach> attached_;
  SlotPtr filter_;
  SourcePtr cancel_source_;  // the Canceller's eventfd, or else a slow timer
  SourcePtr deadline_source_;
  const Canceller* cancel_;
  Owner* owner_;
};

}  // namespace lodemark::bus
