// The GeoClue 2 session: one client, from CreateClient to DeleteClient.
//
// sd-bus is not thread-safe, so the whole wait runs on one sd-event loop on the caller's
// thread (an bus::WaitLoop, as in the providers' session). Every call up to Start and every
// read of a location is asynchronous, with the deadline and the caller's cancellation as event
// sources beside them: GeoClue 2 holds a client's calls until a location agent has decided,
// possibly for ever, and such a service must not stretch the wait. Only the closing calls, Stop
// and DeleteClient, are made one after the other, each with a short limit of its own.
#include "geoclue2/geoclue2.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <string>

#include "base/logging.h"
#include "bus/sdbus.h"
#include "bus/wait_loop.h"
#include "fix/fix.h"
#include "geoclue2/geoclue2_internal.h"

namespace lodemark::geoclue2 {
namespace {

using bus::sym;
using fix::Fix;
using std::chrono::steady_clock;

// How long each closing call may take. A service that holds the client's calls would hold
// these too; closing the connection then ends the client on the service's side all the same.
constexpr Duration kCloseCall = std::chrono::seconds(2);

// The client setup after CreateClient, one property at a time, in this order.
struct Setting {
  const char* name;
  char type;  // 's' or 'u'
  const char* text;
  uint32_t number;
};
constexpr Setting kSettings[] = {
    {"DesktopId", 's', kDesktopId.data(), 0},
    {"RequestedAccuracyLevel", 'u', nullptr, kExactLevel},
    {"DistanceThreshold", 'u', nullptr, 0},
    {"TimeThreshold", 'u', nullptr, 0},
};

Result<bus::MessagePtr> PropertiesCall(sd_bus* bus, std::string_view path,
                                       std::string_view member) {
  return bus::NewMethodCall(bus, kService, path, kPropertiesInterface, member);
}

class Session final : private bus::WaitLoop::Owner {
 public:
  Session(sd_bus* bus, const Canceller& cancel, Duration limit,
          std::chrono::system_clock::time_point start)
      : bus_(bus), cancel_(cancel), limit_(limit), fresh_(start) {}

  // Runs the wait on its own event loop, then closes the client.
  Result<Fix> Run(steady_clock::time_point deadline);

 private:
  static int OnReply(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<Session*>(self)->Reply(m);
    return 0;
  }
  static int OnLocation(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<Session*>(self)->LocationRead(m);
    return 0;
  }

  Status Loop(steady_clock::time_point deadline);
  void Begin() override { Next(); }
  void Deadline() override;
  void Cancelled() override { Finish(Error::Cancelled()); }
  bool done() const override { return done_; }
  void Message(sd_bus_message* m) override;
  void Finish(std::optional<Error> why);
  // Sends the next call of the setup; its reply goes to Reply.
  void Next();
  void Send(Result<bus::MessagePtr> m);
  void Reply(sd_bus_message* m);
  void Read(std::string path);
  // Notes which location the client had first, the one the service may have set from what it
  // knew before the session; old is the one a new location replaced ("/" for none).
  void Announced(const std::string& old, const std::string& path);
  void ReadNext();
  void LocationRead(sd_bus_message* m);
  void Close();

  // Fails the step in flight: "geoclue2 <step>: <why>", a service that is not there for us.
  void StepFailed(const Error& why) {
    Finish(
        Error(fmt::format("geoclue2 {}: {}", step_name_, why.message()), ErrorKind::kUnavailable));
  }

  sd_bus* bus_;
  const Canceller& cancel_;
  const Duration limit_;

  bool done_ = false;
  std::optional<Error> why_;  // what ended the wait; nothing when a fix was good enough

  // The setup, one call at a time: the settings follow CreateClient in the order of kSettings,
  // and once Start is answered the session listens, first reading the Location property.
  enum Step : int {
    kCreate,
    kFirstSetting,
    kAddMatch = kFirstSetting + int(std::size(kSettings)),
    kStart,
    kLocation,
    kListening,
  };
  bool listening() const { return step_ >= kLocation; }

  // Which step is in flight, and its call.
  int step_ = kCreate;
  std::string step_name_;
  bus::SlotPtr call_;
  std::string client_;   // the client's object path, once created
  std::string service_;  // the service's unique name: the only sender believed

  // Location objects to read, in the order they were announced, one read at a time.
  std::deque<std::string> to_read_;
  bus::SlotPtr read_;
  std::string reading_;
  // The client's first location; every other one replaced it during the session.
  std::string first_location_;

  fix::Freshness fresh_;
  std::optional<Fix> best_;
};

Result<Fix> Session::Run(steady_clock::time_point deadline) {
  Status looped = Loop(deadline);
  if (!looped && !done_) Finish(std::move(looped).error());
  call_.reset();
  read_.reset();
  Close();
  if (best_) return *std::move(best_);
  if (why_) return *std::move(why_);
  return Error("no lock");
}

Status Session::Loop(steady_clock::time_point deadline) {
  Result<bus::WaitLoop> loop = bus::WaitLoop::Open(bus_, cancel_, deadline, *this);
  if (!loop) return std::move(loop).error();
  return loop->Run();
}

void Session::Finish(std::optional<Error> why) {
  if (done_) return;
  done_ = true;
  why_ = std::move(why);
}

void Session::Deadline() {
  if (!listening()) {
    StepFailed(Error("no answer within " + FormatDuration(limit_)));
  } else {
    Finish(Error("no lock within " + FormatDuration(limit_)));
  }
}

void Session::Next() {
  if (step_ == kCreate) {
    step_name_ = "CreateClient";
    Send(bus::NewMethodCall(bus_, kService, kManagerPath, kManagerInterface, "CreateClient"));
  } else if (step_ < kAddMatch) {
    const Setting& s = kSettings[step_ - kFirstSetting];
    step_name_ = s.name;
    Result<bus::MessagePtr> m = PropertiesCall(bus_, client_, "Set");
    if (m) {
      const std::string interface(kClientInterface);
      char type[2] = {s.type, '\0'};
      int r = s.type == 's' ? sym.sd_bus_message_append(m->get(), "ssv", interface.c_str(), s.name,
                                                        type, s.text)
                            : sym.sd_bus_message_append(m->get(), "ssv", interface.c_str(), s.name,
                                                        type, s.number);
      if (r < 0) m = bus::ErrorOf(nullptr, r);
    }
    Send(std::move(m));
  } else if (step_ == kAddMatch) {
    step_name_ = "AddMatch";
    Result<bus::MessagePtr> m = bus::NewMethodCall(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch");
    if (m) {
      if (int r = sym.sd_bus_message_append(m->get(), "s", matchRule(client_).c_str()); r < 0) {
        m = bus::ErrorOf(nullptr, r);
      }
    }
    Send(std::move(m));
  } else if (step_ == kStart) {
    step_name_ = "Start";
    Send(bus::NewMethodCall(bus_, kService, client_, kClientInterface, "Start"));
  } else if (step_ == kLocation) {
    step_name_ = "Location";
    Result<bus::MessagePtr> m = PropertiesCall(bus_, client_, "Get");
    if (m) {
      const std::string interface(kClientInterface);
      if (int r = sym.sd_bus_message_append(m->get(), "ss", interface.c_str(), "Location"); r < 0) {
        m = bus::ErrorOf(nullptr, r);
      }
    }
    Send(std::move(m));
  }
}

void Session::Send(Result<bus::MessagePtr> m) {
  if (!m) {
    StepFailed(m.error());
    return;
  }
  sd_bus_slot* raw = nullptr;
  // The service may wait for the location agent before it answers Start; a step unanswered
  // after 25 s fails, as one the deadline ends first does.
  int r = sym.sd_bus_call_async(bus_, &raw, m->get(), OnReply, this, bus::ToUsec(bus::kReplyLimit));
  call_.reset(raw);
  if (r < 0) StepFailed(bus::ErrorOf(nullptr, r));
}

void Session::Reply(sd_bus_message* m) {
  call_.reset();
  if (done_) return;
  const bool failed = sym.sd_bus_message_is_method_error(m, nullptr) > 0;
  const Error error = failed ? bus::ErrorOf(sym.sd_bus_message_get_error(m), 0) : Error("");
  if (step_ == kLocation) {
    // Start has been answered: the session stands, and a location that cannot be read now
    // may still come by signal.
    step_ = kListening;
    const char* path = nullptr;
    if (failed) {
      logging::Printf("geoclue2 Location: {}", error.message());
    } else if (int r = sym.sd_bus_message_read(m, "v", "o", &path); r < 0) {
      logging::Printf("geoclue2 Location: {}", ErrnoText(-r));
    } else if (std::strcmp(path, "/") != 0) {
      Announced("/", path);
      Read(path);
    }
    return;
  }
  if (failed) {
    // When the connection goes, sd-bus fails the call in flight before it tells the filter.
    StepFailed(sym.sd_bus_is_open(bus_) > 0 ? error : Error("dbus closed"));
    return;
  }
  if (step_ == kCreate) {
    const char* path = nullptr;
    if (int r = sym.sd_bus_message_read(m, "o", &path); r < 0) {
      StepFailed(Error("reply: " + ErrnoText(-r)));
      return;
    }
    client_ = path;
    const char* sender = sym.sd_bus_message_get_sender(m);
    service_ = sender != nullptr ? sender : "";
  } else if (step_ == kStart) {
    logging::Print("geoclue2 listening");
  }
  ++step_;
  Next();
}

void Session::Message(sd_bus_message* m) {
  if (done_) return;
  if (sym.sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    if (listening()) {
      Finish(Error("dbus closed"));
    } else {
      StepFailed(Error("dbus closed"));
    }
    return;
  }
  if (client_.empty() || sym.sd_bus_message_is_signal(m, std::string(kClientInterface).c_str(),
                                                      "LocationUpdated") <= 0) {
    return;
  }
  // The match rule names the service, but any peer may address a signal to us directly.
  const char* sender = sym.sd_bus_message_get_sender(m);
  const char* path = sym.sd_bus_message_get_path(m);
  if (sender == nullptr || sender != service_ || path == nullptr || path != client_) return;
  const char* signature = sym.sd_bus_message_get_signature(m, 1);
  if (signature == nullptr || std::strcmp(signature, "oo") != 0) return;
  const char* old_path = nullptr;
  const char* new_path = nullptr;
  int r = sym.sd_bus_message_read(m, "oo", &old_path, &new_path);
  std::string old = r >= 0 ? old_path : "";
  std::string location = r >= 0 ? new_path : "";
  sym.sd_bus_message_rewind(m, 1);
  if (!location.empty() && location != "/") {
    Announced(old, location);
    Read(std::move(location));
  }
}

void Session::Announced(const std::string& old, const std::string& path) {
  if (first_location_.empty()) first_location_ = old != "/" ? old : path;
}

void Session::Read(std::string path) {
  to_read_.push_back(std::move(path));
  if (!read_) ReadNext();
}

void Session::ReadNext() {
  while (!done_ && !read_ && !to_read_.empty()) {
    reading_ = std::move(to_read_.front());
    to_read_.pop_front();
    Result<bus::MessagePtr> m = PropertiesCall(bus_, reading_, "GetAll");
    int r = 0;
    if (m) {
      const std::string interface(kLocationInterface);
      r = sym.sd_bus_message_append(m->get(), "s", interface.c_str());
      sd_bus_slot* raw = nullptr;
      if (r >= 0) {
        // The locations queued behind this one wait at most 25 s for it.
        r = sym.sd_bus_call_async(bus_, &raw, m->get(), OnLocation, this,
                                  bus::ToUsec(bus::kReplyLimit));
      }
      read_.reset(raw);
    }
    if (!m || r < 0) {
      logging::Printf("geoclue2 location {}: {}", reading_,
                      m ? bus::ErrorOf(nullptr, r).message() : m.error().message());
      read_.reset();
    }
  }
}

void Session::LocationRead(sd_bus_message* m) {
  read_.reset();
  if (done_) return;
  Result<Location> location = Error("");
  if (sym.sd_bus_message_is_method_error(m, nullptr) > 0) {
    location = bus::ErrorOf(sym.sd_bus_message_get_error(m), 0);
  } else {
    location = decodeLocation(m);
  }
  if (!location) {
    logging::Printf("geoclue2 location {}: {}", reading_, location.error().message());
  } else if (std::optional<Fix> fix = parseLocation(*location, std::chrono::system_clock::now());
             fix && fresh_.Admit(*fix, /*first=*/reading_ == first_location_)) {
    if (!best_ || fix::Better(*fix, *best_)) {
      best_ = *std::move(fix);
      logging::Printf("gps {}", best_->String());
    }
    if (enough(*best_)) {
      Finish(std::nullopt);
      return;
    }
  }
  ReadNext();
}

void Session::Close() {
  // Over a connection that is gone the closing calls could only fail; the service drops the
  // client of a peer that has left the bus in any case.
  if (client_.empty() || sym.sd_bus_is_open(bus_) <= 0) return;
  Result<bus::MessagePtr> stop =
      bus::NewMethodCall(bus_, kService, client_, kClientInterface, "Stop");
  if (stop) stop = bus::Call(bus_, stop->get(), kCloseCall);
  if (!stop) logging::Printf("geoclue2 Stop: {}", stop.error().message());

  Result<bus::MessagePtr> del =
      bus::NewMethodCall(bus_, kService, kManagerPath, kManagerInterface, "DeleteClient");
  if (del) {
    if (int r = sym.sd_bus_message_append(del->get(), "o", client_.c_str()); r < 0) {
      del = bus::ErrorOf(nullptr, r);
    }
  }
  if (del) del = bus::Call(bus_, del->get(), kCloseCall);
  if (!del) logging::Printf("geoclue2 DeleteClient: {}", del.error().message());
  client_.clear();
}

}  // namespace

Result<Fix> Acquire(const Canceller& cancel, steady_clock::time_point deadline, Duration limit) {
  if (cancel.cancelled()) return Error::Cancelled();
  // What the service knew before this moment is what a fix must not be much older than.
  const std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  Result<bus::BusPtr> bus = bus::OpenSystemBus();
  if (!bus) {
    return Error("geoclue2 " + bus.error().message(), ErrorKind::kUnavailable);
  }
  // The connection closes when bus goes, after Run has sent Stop and DeleteClient.
  Session session(bus->get(), cancel, limit, start);
  return session.Run(deadline);
}

}  // namespace lodemark::geoclue2
