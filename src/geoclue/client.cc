// The positioning session on the bus: opening and closing it, and the update loop.
//
// sd-bus is not thread-safe, so the whole wait runs on one sd-event loop on the caller's
// thread: GetPosition calls are asynchronous, and the poll timer, the deadline, the caller's
// cancellation and incoming signals are event sources beside them. A call that never gets its
// reply therefore holds up only the polls, never the deadline.
#include <fmt/format.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "geoclue/geoclue_internal.h"

namespace lodemark::geoclue {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr uint64_t kTimerAccuracyUsec = 1000;

uint64_t ToUsec(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

Status CallNoReply(sd_bus* bus, const Provider& p, std::string_view interface,
                   std::string_view member) {
  Result<sdbus::MessagePtr> m = sdbus::NewMethodCall(bus, p.bus_name, p.path, interface, member);
  if (!m) return std::move(m).error();
  Result<sdbus::MessagePtr> reply = sdbus::Call(bus, m->get());
  if (!reply) return std::move(reply).error();
  return {};
}

Status AddMatch(sd_bus* bus, const std::string& rule) {
  Result<sdbus::MessagePtr> m = sdbus::NewMethodCall(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch");
  if (!m) return std::move(m).error();
  if (int r = sdbus::sym.sd_bus_message_append(m->get(), "s", rule.c_str()); r < 0) {
    return sdbus::ErrorOf(nullptr, r);
  }
  Result<sdbus::MessagePtr> reply = sdbus::Call(bus, m->get());
  if (!reply) return std::move(reply).error();
  return {};
}

// Asks a provider for its position without waiting for the answer, which goes to on_reply;
// dropping the returned slot abandons the call.
Result<sdbus::SlotPtr> getPosition(sd_bus* bus, const Provider& p,
                                   sd_bus_message_handler_t on_reply, void* userdata) {
  Result<sdbus::MessagePtr> m =
      sdbus::NewMethodCall(bus, p.bus_name, p.path, kPositionInterface, "GetPosition");
  if (!m) return std::move(m).error();
  sd_bus_slot* raw = nullptr;
  int r = sdbus::sym.sd_bus_call_async(bus, &raw, m->get(), on_reply, userdata, sdbus::kNoTimeout);
  sdbus::SlotPtr slot(raw);
  if (r < 0) return sdbus::ErrorOf(nullptr, r);
  return slot;
}

// What a GetPosition reply gives: a fix, nothing when the report holds no usable position, or
// the failure (an error reply, or a body that is no position report).
Result<std::optional<Fix>> readPosition(sd_bus_message* reply, std::string_view name) {
  if (sdbus::sym.sd_bus_message_is_method_error(reply, nullptr)) {
    return sdbus::ErrorOf(sdbus::sym.sd_bus_message_get_error(reply), 0);
  }
  Result<Report> report = decodeReport(reply);
  if (!report) return std::move(report).error();
  return parseFix(*report, name, system_clock::now());
}

// The state of one Run: the poll in progress, the timers and what ended the loop.
class UpdateLoop {
 public:
  UpdateLoop(sd_bus* bus, const std::vector<const Provider*>& refs,
             const Client::Handover& handover)
      : bus_(bus), refs_(refs), handover_(handover) {}

  Status Run(const Canceller& cancel, steady_clock::time_point deadline);

 private:
  static int OnCancel(sd_event_source*, int, uint32_t, void* self) {
    static_cast<UpdateLoop*>(self)->Finish(Error::Cancelled());
    return 0;
  }
  static int OnDeadline(sd_event_source*, uint64_t, void* self) {
    static_cast<UpdateLoop*>(self)->Finish(Error::DeadlineExceeded());
    return 0;
  }
  static int OnTick(sd_event_source* s, uint64_t usec, void* self) {
    return static_cast<UpdateLoop*>(self)->Tick(s, usec);
  }
  static int OnReply(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<UpdateLoop*>(self)->Reply(m);
    return 0;
  }
  static int OnMessage(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<UpdateLoop*>(self)->Message(m);
    return 0;  // let sd-bus carry on with its own handling
  }

  void Finish(std::optional<Error> why);
  // Hands a fix over; false when that ended the loop.
  bool HandOver(const Fix& fix);
  void StartPoll();
  void PollNext();
  void EndPoll();
  void Reply(sd_bus_message* m);
  int Tick(sd_event_source* s, uint64_t usec);
  void Message(sd_bus_message* m);

  sd_bus* bus_;
  const std::vector<const Provider*>& refs_;
  const Client::Handover& handover_;
  sd_event* event_ = nullptr;

  bool done_ = false;
  std::optional<Error> why_;  // what ended the loop; nothing when handover asked to

  // The poll in progress: which row is being asked, the call in flight, the best fix so far.
  bool polling_ = false;
  bool initial_ = true;
  size_t next_ = 0;
  sdbus::SlotPtr call_;
  std::optional<Fix> chosen_;

  sdbus::SourcePtr ticker_;
  WaitingLine waiting_;
};

Status UpdateLoop::Run(const Canceller& cancel, steady_clock::time_point deadline) {
  sd_event* raw = nullptr;
  if (int r = sdbus::sym.sd_event_new(&raw); r < 0) return Error::FromErrno(-r, "sd_event_new", "");
  sdbus::EventPtr event(raw);
  event_ = event.get();

  if (int r = sdbus::sym.sd_bus_attach_event(bus_, event_, SD_EVENT_PRIORITY_NORMAL); r < 0) {
    return Error::FromErrno(-r, "sd_bus_attach_event", "");
  }
  struct Detach {
    sd_bus* bus;
    ~Detach() { sdbus::sym.sd_bus_detach_event(bus); }
  } detach{bus_};

  // Every message reaches this filter; it picks the signals out by name.
  sd_bus_slot* slot = nullptr;
  if (int r = sdbus::sym.sd_bus_add_filter(bus_, &slot, OnMessage, this); r < 0) {
    return Error::FromErrno(-r, "sd_bus_add_filter", "");
  }
  sdbus::SlotPtr filter(slot);

  sd_event_source* src = nullptr;
  sdbus::SourcePtr cancel_source;
  if (cancel.fd() >= 0) {
    if (int r = sdbus::sym.sd_event_add_io(event_, &src, cancel.fd(), EPOLLIN, OnCancel, this);
        r < 0) {
      return Error::FromErrno(-r, "sd_event_add_io", "");
    }
    cancel_source.reset(src);
  }
  if (cancel.cancelled()) Finish(Error::Cancelled());

  uint64_t now_usec = 0;
  if (int r = sdbus::sym.sd_event_now(event_, CLOCK_MONOTONIC, &now_usec); r < 0) {
    return Error::FromErrno(-r, "sd_event_now", "");
  }
  const Duration left = std::max(Duration::zero(), deadline - steady_clock::now());
  const uint64_t left_usec = ToUsec(left);
  const uint64_t deadline_usec =
      left_usec >= UINT64_MAX - 1 - now_usec ? UINT64_MAX - 1 : now_usec + left_usec;
  if (int r = sdbus::sym.sd_event_add_time(event_, &src, CLOCK_MONOTONIC, deadline_usec,
                                           kTimerAccuracyUsec, OnDeadline, this);
      r < 0) {
    return Error::FromErrno(-r, "sd_event_add_time", "");
  }
  sdbus::SourcePtr deadline_source(src);

  if (!done_) StartPoll();
  // Not sd_event_loop and sd_event_exit: exiting the loop would make sd-bus close the
  // connection, and Close still has to give the references back over it.
  while (!done_) {
    if (int r = sdbus::sym.sd_event_run(event_, UINT64_MAX); r < 0) {
      return Error::FromErrno(-r, "sd_event_run", "");
    }
    // Without an eventfd (it could not be made) the flag is all there is; the poll timer
    // makes sure it is looked at every few seconds.
    if (cancel.cancelled()) Finish(Error::Cancelled());
  }
  // Drop a call still in flight: its reply, if one ever comes, is discarded.
  call_.reset();
  ticker_.reset();
  if (why_) return *std::move(why_);
  return {};
}

void UpdateLoop::Finish(std::optional<Error> why) {
  if (done_) return;
  done_ = true;
  why_ = std::move(why);
}

bool UpdateLoop::HandOver(const Fix& fix) {
  if (handover_(fix)) Finish(std::nullopt);
  return !done_;
}

void UpdateLoop::StartPoll() {
  polling_ = true;
  next_ = 0;
  chosen_.reset();
  PollNext();
}

void UpdateLoop::PollNext() {
  while (!done_ && next_ < refs_.size()) {
    const Provider& p = *refs_[next_];
    Result<sdbus::SlotPtr> call = getPosition(bus_, p, OnReply, this);
    if (call) {
      call_ = *std::move(call);
      return;  // Reply goes on with the next row
    }
    logging::Printf("geoclue {} GetPosition: {}", p.name, call.error().message());
    ++next_;
  }
  if (!done_) EndPoll();
}

void UpdateLoop::Reply(sd_bus_message* m) {
  call_.reset();
  if (done_) return;
  const Provider& p = *refs_[next_];
  ++next_;
  Result<std::optional<Fix>> fix = readPosition(m, p.name);
  if (!fix) {
    logging::Printf("geoclue {} GetPosition: {}", p.name, fix.error().message());
  } else if (*fix) {
    if (initial_) {
      if (!HandOver(**fix)) return;
    } else if (!chosen_ || Better(**fix, *chosen_)) {
      chosen_ = *std::move(fix);
    }
  }
  PollNext();
}

void UpdateLoop::EndPoll() {
  polling_ = false;
  if (initial_) {
    initial_ = false;
    sd_event_source* src = nullptr;
    int r = sdbus::sym.sd_event_add_time_relative(
        event_, &src, CLOCK_MONOTONIC, ToUsec(kPollPeriod), kTimerAccuracyUsec, OnTick, this);
    if (r < 0) {
      Finish(Error::FromErrno(-r, "sd_event_add_time_relative", ""));
      return;
    }
    ticker_.reset(src);
    return;
  }
  if (chosen_) {
    HandOver(*chosen_);
  } else if (waiting_.Due(steady_clock::now())) {
    logging::Printf("geoclue: waiting for lat/lon");
  }
}

int UpdateLoop::Tick(sd_event_source* s, uint64_t usec) {
  // Rearm on the 5-second grid; grid points that went by unserved are skipped, not made up.
  uint64_t now = 0;
  sdbus::sym.sd_event_now(event_, CLOCK_MONOTONIC, &now);
  uint64_t next = usec + ToUsec(kPollPeriod);
  while (next <= now) next += ToUsec(kPollPeriod);
  sdbus::sym.sd_event_source_set_time(s, next);
  sdbus::sym.sd_event_source_set_enabled(s, SD_EVENT_ONESHOT);
  if (!done_ && !polling_) StartPoll();  // while a poll is outstanding the tick is dropped
  return 0;
}

void UpdateLoop::Message(sd_bus_message* m) {
  if (done_) return;
  if (sdbus::sym.sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    Finish(Error("dbus closed"));
    return;
  }
  uint8_t type = 0;
  if (sdbus::sym.sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return;
  const char* interface = sdbus::sym.sd_bus_message_get_interface(m);
  const char* member = sdbus::sym.sd_bus_message_get_member(m);
  if (interface == nullptr || member == nullptr) return;
  if (std::string(interface) + "." + member != kPositionChanged) return;
  Result<Report> report = decodeReport(m);
  if (!report) return;  // an undecodable body is dropped without a word
  const char* path = sdbus::sym.sd_bus_message_get_path(m);
  if (std::optional<Fix> fix =
          parseFix(*report, nameOf(path != nullptr ? path : ""), system_clock::now())) {
    HandOver(*fix);
  }
}

}  // namespace

Result<Report> decodeReport(sd_bus_message* m) {
  const char* signature = sdbus::sym.sd_bus_message_get_signature(m, 1);
  if (signature == nullptr || std::strcmp(signature, "iiddd(idd)") != 0) {
    return Error(fmt::format("position report has signature \"{}\", want \"iiddd(idd)\"",
                             signature != nullptr ? signature : ""));
  }
  Report r;
  int rc = sdbus::sym.sd_bus_message_read(m, "iiddd(idd)", &r.fields, &r.timestamp, &r.lat, &r.lon,
                                          &r.alt, &r.accuracy.level, &r.accuracy.horizontal,
                                          &r.accuracy.vertical);
  sdbus::sym.sd_bus_message_rewind(m, 1);
  if (rc < 0) return Error("position report: " + ErrnoText(-rc));
  return r;
}

Result<Client> Client::Open() {
  Result<sdbus::BusPtr> bus = sdbus::OpenSessionBus();
  if (!bus) return Error(std::move(bus).error()).As(ErrorKind::kUnavailable);
  Client c(*std::move(bus));
  for (const Provider& p : kProviders) {
    if (Status s = CallNoReply(c.conn_.get(), p, kGeoclueInterface, "AddReference"); !s) {
      logging::Printf("geoclue {} AddReference: {}", p.name, s.error().message());
      continue;
    }
    // Recorded before its match rule, so that a refused rule gives this reference back too
    // rather than leaving the provider switched on.
    c.refs_.push_back(&p);
    if (Status s = AddMatch(c.conn_.get(), matchRule(p)); !s) {
      c.Close();
      return std::move(s).error();
    }
    logging::Printf("geoclue listening {}", p.name);
  }
  if (c.refs_.empty()) {
    c.Close();
    return Error("no geoclue providers", ErrorKind::kUnavailable);
  }
  return c;
}

void Client::Close() {
  if (!conn_) return;
  for (const Provider* p : refs_) {
    (void)CallNoReply(conn_.get(), *p, kGeoclueInterface, "RemoveReference");
  }
  refs_.clear();
  conn_.reset();
}

Status Client::Run(const Canceller& cancel, steady_clock::time_point deadline,
                   const Handover& handover) {
  if (!conn_) return Error("dbus closed");
  UpdateLoop loop(conn_.get(), refs_, handover);
  return loop.Run(cancel, deadline);
}

std::vector<std::string> Client::held() const {
  std::vector<std::string> names;
  for (const Provider* p : refs_) names.emplace_back(p->name);
  return names;
}

}  // namespace lodemark::geoclue
