// The positioning session on the bus: opening and closing it, and the update loop.
//
// sd-bus is not thread-safe, so the whole wait runs on one sd-event loop on the caller's
// thread (a bus::WaitLoop): GetPosition calls are asynchronous, and the poll timer, the
// deadline, the caller's cancellation and incoming signals are event sources beside them. A call
// that never gets its reply therefore holds up only the polls, never the deadline.
#include <fmt/format.h>

#include <cstring>

#include "base/logging.h"
#include "bus/wait_loop.h"
#include "geoclue/geoclue_internal.h"

namespace lodemark::geoclue {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

using bus::ToUsec;

constexpr uint64_t kTimerAccuracyUsec = 1000;

Status CallNoReply(sd_bus* bus, const Provider& p, std::string_view interface,
                   std::string_view member, Duration timeout) {
  Result<bus::MessagePtr> m = bus::NewMethodCall(bus, p.bus_name, p.path, interface, member);
  if (!m) return std::move(m).error();
  Result<bus::MessagePtr> reply = bus::Call(bus, m->get(), timeout);
  if (!reply) return std::move(reply).error();
  return {};
}

Status AddMatch(sd_bus* bus, const std::string& rule) {
  Result<bus::MessagePtr> m = bus::NewMethodCall(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch");
  if (!m) return std::move(m).error();
  if (int r = bus::sym.sd_bus_message_append(m->get(), "s", rule.c_str()); r < 0) {
    return bus::ErrorOf(nullptr, r);
  }
  // The bus itself answers; 25 s is only a bound for a bus that has stopped serving.
  Result<bus::MessagePtr> reply = bus::Call(bus, m->get(), bus::kReplyLimit);
  if (!reply) return std::move(reply).error();
  return {};
}

// Asks a provider for its position without waiting for the answer, which goes to on_reply;
// dropping the returned slot abandons the call.
Result<bus::SlotPtr> getPosition(sd_bus* bus, const Provider& p, sd_bus_message_handler_t on_reply,
                                 void* userdata) {
  Result<bus::MessagePtr> m =
      bus::NewMethodCall(bus, p.bus_name, p.path, kPositionInterface, "GetPosition");
  if (!m) return std::move(m).error();
  sd_bus_slot* raw = nullptr;
  // Unanswered after 25 s, the call fails and the poll goes on with the next provider; until
  // then the ticks that fall due are dropped, not piled up.
  int r =
      bus::sym.sd_bus_call_async(bus, &raw, m->get(), on_reply, userdata, ToUsec(bus::kReplyLimit));
  bus::SlotPtr slot(raw);
  if (r < 0) return bus::ErrorOf(nullptr, r);
  return slot;
}

// What a GetPosition reply gives: a fix, nothing when the report holds no usable position, or
// the failure (an error reply, or a body that is no position report).
Result<std::optional<fix::Fix>> readPosition(sd_bus_message* reply, std::string_view name) {
  if (bus::sym.sd_bus_message_is_method_error(reply, nullptr)) {
    return bus::ErrorOf(bus::sym.sd_bus_message_get_error(reply), 0);
  }
  Result<Report> report = decodeReport(reply);
  if (!report) return std::move(report).error();
  return parseFix(*report, name, system_clock::now());
}

// The state of one Run: the poll in progress, the timers and what ended the loop.
class UpdateLoop final : private bus::WaitLoop::Owner {
 public:
  UpdateLoop(sd_bus* bus, const std::vector<const Provider*>& refs, system_clock::time_point start,
             const Client::Handover& handover)
      : bus_(bus), refs_(refs), handover_(handover), fresh_(start), answered_(refs.size()) {}

  Status Run(const Canceller& cancel, steady_clock::time_point deadline);

 private:
  static int OnTick(sd_event_source* s, uint64_t usec, void* self) {
    return static_cast<UpdateLoop*>(self)->Tick(s, usec);
  }
  static int OnReply(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<UpdateLoop*>(self)->Reply(m);
    return 0;
  }

  void Begin() override { StartPoll(); }
  void Deadline() override { Finish(Error::DeadlineExceeded()); }
  void Cancelled() override { Finish(Error::Cancelled()); }
  bool done() const override { return done_; }
  void Finish(std::optional<Error> why);
  // Hands a fix over; false when that ended the loop.
  bool HandOver(const fix::Fix& fix);
  void StartPoll();
  void PollNext();
  void EndPoll();
  void Reply(sd_bus_message* m);
  int Tick(sd_event_source* s, uint64_t usec);
  // Every message reaches this filter; it picks the signals out by name.
  void Message(sd_bus_message* m) override;

  sd_bus* bus_;
  const std::vector<const Provider*>& refs_;
  const Client::Handover& handover_;
  sd_event* event_ = nullptr;
  // Only fixes that pass it are handed over or chosen, so that a stale fix of one provider
  // never crowds out a fresh one of the other in a poll.
  fix::Freshness fresh_;
  // Per row: whether the provider has answered a GetPosition yet. Its first answer may be a fix
  // it held before the session.
  std::vector<bool> answered_;

  bool done_ = false;
  std::optional<Error> why_;  // what ended the loop; nothing when handover asked to

  // The poll in progress: which row is being asked, the call in flight, the best fix so far.
  bool polling_ = false;
  bool initial_ = true;
  size_t next_ = 0;
  bus::SlotPtr call_;
  std::optional<fix::Fix> chosen_;

  bus::SourcePtr ticker_;
  WaitingLine waiting_;
};

Status UpdateLoop::Run(const Canceller& cancel, steady_clock::time_point deadline) {
  Result<bus::WaitLoop> loop = bus::WaitLoop::Open(bus_, cancel, deadline, *this);
  if (!loop) return std::move(loop).error();
  event_ = loop->event();
  if (Status s = loop->Run(); !s) return s;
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

bool UpdateLoop::HandOver(const fix::Fix& fix) {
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
    Result<bus::SlotPtr> call = getPosition(bus_, p, OnReply, this);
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
  const size_t row = next_++;
  const Provider& p = *refs_[row];
  Result<std::optional<fix::Fix>> fix = readPosition(m, p.name);
  if (!fix) {
    logging::Printf("geoclue {} GetPosition: {}", p.name, fix.error().message());
    PollNext();
    return;
  }
  const bool first = !answered_[row];
  answered_[row] = true;
  if (*fix && fresh_.Admit(**fix, first)) {
    if (initial_) {
      if (!HandOver(**fix)) return;
    } else if (!chosen_ || fix::Better(**fix, *chosen_)) {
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
    int r = bus::sym.sd_event_add_time_relative(event_, &src, CLOCK_MONOTONIC, ToUsec(kPollPeriod),
                                                kTimerAccuracyUsec, OnTick, this);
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
  bus::sym.sd_event_now(event_, CLOCK_MONOTONIC, &now);
  uint64_t next = usec + ToUsec(kPollPeriod);
  while (next <= now) next += ToUsec(kPollPeriod);
  bus::sym.sd_event_source_set_time(s, next);
  bus::sym.sd_event_source_set_enabled(s, SD_EVENT_ONESHOT);
  if (!done_ && !polling_) StartPoll();  // while a poll is outstanding the tick is dropped
  return 0;
}

void UpdateLoop::Message(sd_bus_message* m) {
  if (done_) return;
  if (bus::sym.sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    Finish(Error("dbus closed"));
    return;
  }
  uint8_t type = 0;
  if (bus::sym.sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return;
  const char* interface = bus::sym.sd_bus_message_get_interface(m);
  const char* member = bus::sym.sd_bus_message_get_member(m);
  if (interface == nullptr || member == nullptr) return;
  if (std::string(interface) + "." + member != kPositionChanged) return;
  Result<Report> report = decodeReport(m);
  if (!report) return;  // an undecodable body is dropped without a word
  const char* path = bus::sym.sd_bus_message_get_path(m);
  // A signal announces a fix the provider has just made, never its first answer.
  std::optional<fix::Fix> fix =
      parseFix(*report, nameOf(path != nullptr ? path : ""), system_clock::now());
  if (fix && fresh_.Admit(*fix, /*first=*/false)) HandOver(*fix);
}

}  // namespace

Result<Report> decodeReport(sd_bus_message* m) {
  const char* signature = bus::sym.sd_bus_message_get_signature(m, 1);
  if (signature == nullptr || std::strcmp(signature, "iiddd(idd)") != 0) {
    return Error(fmt::format("position report has signature \"{}\", want \"iiddd(idd)\"",
                             signature != nullptr ? signature : ""));
  }
  Report r;
  int rc =
      bus::sym.sd_bus_message_read(m, "iiddd(idd)", &r.fields, &r.timestamp, &r.lat, &r.lon, &r.alt,
                                   &r.accuracy.level, &r.accuracy.horizontal, &r.accuracy.vertical);
  bus::sym.sd_bus_message_rewind(m, 1);
  if (rc < 0) return Error("position report: " + ErrnoText(-rc));
  return r;
}

Result<Client> Client::Open() {
  Result<bus::BusPtr> bus = bus::OpenSessionBus();
  if (!bus) return Error(std::move(bus).error()).As(ErrorKind::kUnavailable);
  Client c(*std::move(bus));
  for (const Provider& p : kProviders) {
    // The bus may have to start the provider first. One that never answers holds the pass
    // 25 s, then the pass goes on with the other provider.
    if (Status s =
            CallNoReply(c.conn_.get(), p, kGeoclueInterface, "AddReference", bus::kReplyLimit);
        !s) {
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
    // Not waited for long: a provider drops the references of a client that has left the bus,
    // which this one does right after.
    (void)CallNoReply(conn_.get(), *p, kGeoclueInterface, "RemoveReference",
                      std::chrono::seconds(2));
  }
  refs_.clear();
  conn_.reset();
}

Status Client::Run(const Canceller& cancel, steady_clock::time_point deadline,
                   system_clock::time_point start, const Handover& handover) {
  if (!conn_) return Error("dbus closed");
  UpdateLoop loop(conn_.get(), refs_, start, handover);
  return loop.Run(cancel, deadline);
}

std::vector<std::string> Client::held() const {
  std::vector<std::string> names;
  for (const Provider* p : refs_) names.emplace_back(p->name);
  return names;
}

}  // namespace lodemark::geoclue
