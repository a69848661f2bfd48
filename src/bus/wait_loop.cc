#include "bus/wait_loop.h"

#include <sys/epoll.h>

#include <algorithm>

namespace lodemark::bus {
namespace {

using std::chrono::steady_clock;

constexpr uint64_t kTimerAccuracyUsec = 1000;
// How often the cancellation flag is looked at when the Canceller has no eventfd (it could not
// be made): often enough that a stopped service goes well within its stop timeout.
constexpr uint64_t kCancelPollUsec = 1'000'000;

int OnMessage(sd_bus_message* m, void* owner, sd_bus_error*) {
  static_cast<WaitLoop::Owner*>(owner)->Message(m);
  return 0;  // let sd-bus carry on with its own handling
}

int OnCancel(sd_event_source*, int, uint32_t, void* owner) {
  static_cast<WaitLoop::Owner*>(owner)->Cancelled();
  return 0;
}

int OnDeadline(sd_event_source*, uint64_t, void* owner) {
  static_cast<WaitLoop::Owner*>(owner)->Deadline();
  return 0;
}

// Only wakes the loop up: Run looks at the flag after every event.
int OnCancelPoll(sd_event_source* s, uint64_t, void* event) {
  uint64_t now = 0;
  sym.sd_event_now(static_cast<sd_event*>(event), CLOCK_MONOTONIC, &now);
  sym.sd_event_source_set_time(s, now + kCancelPollUsec);
  sym.sd_event_source_set_enabled(s, SD_EVENT_ONESHOT);
  return 0;
}

}  // namespace

Result<WaitLoop> WaitLoop::Open(sd_bus* bus, const Canceller& cancel,
                                steady_clock::time_point deadline, Owner& owner) {
  sd_event* raw = nullptr;
  if (int r = sym.sd_event_new(&raw); r < 0) return Error::FromErrno(-r, "sd_event_new", "");
  WaitLoop loop(EventPtr(raw), cancel, owner);
  sd_event* event = loop.event();

  if (int r = sym.sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL); r < 0) {
    return Error::FromErrno(-r, "sd_bus_attach_event", "");
  }
  loop.attached_.reset(bus);

  sd_bus_slot* slot = nullptr;
  if (int r = sym.sd_bus_add_filter(bus, &slot, OnMessage, &owner); r < 0) {
    return Error::FromErrno(-r, "sd_bus_add_filter", "");
  }
  loop.filter_.reset(slot);

  sd_event_source* src = nullptr;
  if (cancel.fd() >= 0) {
    if (int r = sym.sd_event_add_io(event, &src, cancel.fd(), EPOLLIN, OnCancel, &owner); r < 0) {
      return Error::FromErrno(-r, "sd_event_add_io", "");
    }
  } else if (int r = sym.sd_event_add_time_relative(event, &src, CLOCK_MONOTONIC, kCancelPollUsec,
                                                    kTimerAccuracyUsec, OnCancelPoll, event);
             r < 0) {
    return Error::FromErrno(-r, "sd_event_add_time_relative", "");
  }
  loop.cancel_source_.reset(src);

  uint64_t now_usec = 0;
  if (int r = sym.sd_event_now(event, CLOCK_MONOTONIC, &now_usec); r < 0) {
    return Error::FromErrno(-r, "sd_event_now", "");
  }
  const uint64_t left_usec = ToUsec(std::max(Duration::zero(), deadline - steady_clock::now()));
  // A deadline further off than the clock can count saturates rather than wraps.
  const uint64_t deadline_usec =
      left_usec >= UINT64_MAX - 1 - now_usec ? UINT64_MAX - 1 : now_usec + left_usec;
  if (int r = sym.sd_event_add_time(event, &src, CLOCK_MONOTONIC, deadline_usec, kTimerAccuracyUsec,
                                    OnDeadline, &owner);
      r < 0) {
    return Error::FromErrno(-r, "sd_event_add_time", "");
  }
  loop.deadline_source_.reset(src);
  return loop;
}

Status WaitLoop::Run() {
  if (cancel_->cancelled()) owner_->Cancelled();
  if (!owner_->done()) owner_->Begin();
  // Not sd_event_loop and sd_event_exit: exiting the loop would make sd-bus close the
  // connection, and the owner still has its closing calls to make over it.
  while (!owner_->done()) {
    if (int r = sym.sd_event_run(event_.get(), UINT64_MAX); r < 0) {
      return Error::FromErrno(-r, "sd_event_run", "");
    }
    // Without an eventfd the flag is all there is; the slow timer makes sure it is looked at.
    if (cancel_->cancelled()) owner_->Cancelled();
  }
  return {};
}

}  // namespace lodemark::bus
