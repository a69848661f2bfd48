#include "bus/sdbus.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace lodemark::bus {
namespace {

Error LoaderError() {
  const char* text = dlerror();
  return Error(text != nullptr ? text : "unknown dynamic loader error");
}

}  // namespace

Result<Functions> Resolve(const char* library) {
  dlerror();  // forget an earlier failure, so that the text read below is this call's own
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return LoaderError();
  Functions f;
  // dlsym's result is converted to the function's own type: POSIX guarantees that a function
  // address survives the round trip through void*.
#define LODEMARK_SDBUS_LOOKUP(name)                                   \
  f.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (f.name == nullptr) {                                            \
    Error e = LoaderError();                                          \
    dlclose(handle);                                                  \
    return e;                                                         \
  }
  LODEMARK_SDBUS_FUNCTIONS(LODEMARK_SDBUS_LOOKUP)
#undef LODEMARK_SDBUS_LOOKUP
  return f;
}

Status Load() {
  static std::mutex mu;
  static bool loaded = false;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  if (loaded) return {};
  Result<Functions> f = Resolve(kLibrary);
  if (!f) return std::move(f).error();
  sym = *f;
  loaded = true;
  return {};
}

Error ErrorOf(const sd_bus_error* error, int r) {
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
    return Error(error->message);
  }
  if (error != nullptr && error->name != nullptr && error->name[0] != '\0') {
    return Error(error->name);
  }
  return Error(ErrnoText(r < 0 ? -r : r));
}

namespace {

// Both sd_bus_open_user and sd_bus_open_system make a new connection of their own, never the
// shared default one.
Result<BusPtr> OpenBus(int (*Functions::*open)(sd_bus**), std::string_view which) {
  if (Status s = Load(); !s) return Error::Wrap(std::move(s).error(), which);
  sd_bus* raw = nullptr;
  int r = (sym.*open)(&raw);
  BusPtr bus(raw);
  if (r < 0) return Error::Wrap(Error::FromErrno(-r, "connect", ""), which);
  // sd-bus authenticates and says Hello lazily; asking for the unique name waits for both, so
  // a bus that refuses us is reported here rather than as a failure of the first call.
  const char* unique = nullptr;
  r = sym.sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) return Error::Wrap(Error::FromErrno(-r, "hello", ""), which);
  return bus;
}

}  // namespace

Result<BusPtr> OpenSessionBus() { return OpenBus(&Functions::sd_bus_open_user, "session bus"); }

namespace {

// path in a D-Bus address: every byte but the few that need no escaping as %xx, so that no
// byte of it can end the value or start another key.
std::string EscapeAddressValue(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

}  // namespace

Result<BusPtr> OpenUserManager() {
  constexpr std::string_view kWhich = "user manager";
  if (Status s = Load(); !s) return Error::Wrap(std::move(s).error(), kWhich);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    return Error::Wrap(Error("XDG_RUNTIME_DIR is not set"), kWhich);
  }
  const std::string socket = std::string(runtime) + "/systemd/private";
  sd_bus* raw = nullptr;
  int r = sym.sd_bus_new(&raw);
  BusPtr bus(raw);
  if (r < 0) return Error::Wrap(Error::FromErrno(-r, "connect", socket), kWhich);
  r = sym.sd_bus_set_address(bus.get(), ("unix:path=" + EscapeAddressValue(socket)).c_str());
  if (r >= 0) r = sym.sd_bus_start(bus.get());
  if (r < 0) return Error::Wrap(Error::FromErrno(-r, "connect", socket), kWhich);
  // The manager of this user, or the system's: whoever else made the socket there is not asked.
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (::getsockopt(sym.sd_bus_get_fd(bus.get()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return Error::Wrap(Error::FromErrno(errno, "getsockopt", socket), kWhich);
  }
  if (peer.uid != ::geteuid() && peer.uid != 0) {
    return Error::Wrap(Error(fmt::format("peer of {} runs as uid {}", socket, peer.uid)), kWhich);
  }
  return bus;
}

Result<BusPtr> OpenSystemBus() { return OpenBus(&Functions::sd_bus_open_system, "system bus"); }

Result<MessagePtr> NewMethodCall(sd_bus* bus, std::string_view destination, std::string_view path,
                                 std::string_view interface, std::string_view member) {
  sd_bus_message* raw = nullptr;
  int r = sym.sd_bus_message_new_method_call(
      bus, &raw, std::string(destination).c_str(), std::string(path).c_str(),
      std::string(interface).c_str(), std::string(member).c_str());
  MessagePtr m(raw);
  if (r < 0) return ErrorOf(nullptr, r);
  return m;
}

uint64_t ToUsec(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

Result<MessagePtr> Call(sd_bus* bus, sd_bus_message* m, Duration timeout, std::string* error_name) {
  BusError error;
  sd_bus_message* raw = nullptr;
  // 0 would mean sd-bus's own default.
  int r = sym.sd_bus_call(bus, m, std::max<uint64_t>(ToUsec(timeout), 1), error.get(), &raw);
  MessagePtr reply(raw);
  if (error_name != nullptr) {
    *error_name = r < 0 && error.get()->name != nullptr ? error.get()->name : "";
  }
  if (r == -ETIMEDOUT) return Error("no answer within " + FormatDuration(timeout));
  if (r < 0) return ErrorOf(error.get(), r);
  return reply;
}

}  // namespace lodemark::bus
