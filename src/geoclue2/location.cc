// Location objects: reading their properties and making a fix of them.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bus/sdbus.h"
#include "geoclue2/geoclue2_internal.h"

namespace lodemark::geoclue2 {
namespace {

using bus::sym;

// sd-bus calls return a negative errno on failure, so the sign is turned before the text is looked
// up.
Error Malformed(int r) { return Error("location properties: " + ErrnoText(-r)); }

// Reads the variant the message stands at as one value of type `type` ('d' or '(tt)'), into
// out, or fails naming the property and the type it has.
template <class Read>
Status ReadVariant(sd_bus_message* m, const char* key, const char* type, Read read) {
  char kind = 0;
  const char* contents = nullptr;
  // Peeking does not move the read position. For a variant, contents is the signature of the value
  // inside.
  if (int r = sym.sd_bus_message_peek_type(m, &kind, &contents); r < 0) return Malformed(r);
  // The type is compared before anything is read, so a Latitude holding a string fails with both
  // types named and not with a bare errno.
  if (kind != SD_BUS_TYPE_VARIANT || contents == nullptr || std::strcmp(contents, type) != 0) {
    return Error(fmt::format("location property {} has type \"{}\", want \"{}\"", key,
                             contents != nullptr ? contents : "", type));
  }
  if (int r = sym.sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, type); r < 0) {
    return Malformed(r);
  }
  // read has to consume the whole value, since leaving a container with unread content is an
  // error.
  if (int r = read(); r < 0) return Malformed(r);
  if (int r = sym.sd_bus_message_exit_container(m); r < 0) return Malformed(r);
  return {};
}

}  // namespace

// Sender and path both narrow the rule, so signals from other connections or for other clients do
// not match it.
std::string matchRule(std::string_view client_path) {
  return fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='LocationUpdated'",
                     kService, client_path, kClientInterface);
}

Result<Location> decodeLocation(sd_bus_message* m) {
  // The 1 asks for the signature of the whole message, whatever the read position.
  const char* signature = sym.sd_bus_message_get_signature(m, 1);
  if (signature == nullptr || std::strcmp(signature, "a{sv}") != 0) {
    return Error(fmt::format("location properties have signature \"{}\", want \"a{{sv}}\"",
                             signature != nullptr ? signature : ""));
  }
  Location l;
  if (int r = sym.sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}"); r < 0) {
    return Malformed(r);
  }
  for (;;) {
    // Returns 0 at the end of the array, which is the normal way out of the loop.
    int r = sym.sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) return Malformed(r);
    if (r == 0) break;
    // The string read into key belongs to the message and is not copied.
    const char* key = nullptr;
    if (r = sym.sd_bus_message_read(m, "s", &key); r < 0) return Malformed(r);
    std::optional<double>* number = nullptr;
    if (std::strcmp(key, "Latitude") == 0) number = &l.latitude;
    if (std::strcmp(key, "Longitude") == 0) number = &l.longitude;
    if (std::strcmp(key, "Accuracy") == 0) number = &l.accuracy;
    if (std::strcmp(key, "Altitude") == 0) number = &l.altitude;
    Status s;
    if (number != nullptr) {
      double v = 0;
      s = ReadVariant(m, key, "d", [&] { return sym.sd_bus_message_read(m, "d", &v); });
      // Stored only after a complete read, so a property that fails leaves its field absent.
      if (s) *number = v;
    } else if (std::strcmp(key, "Timestamp") == 0) {
      uint64_t secs = 0, usecs = 0;
      s = ReadVariant(m, key, "(tt)",
                      [&] { return sym.sd_bus_message_read(m, "(tt)", &secs, &usecs); });
      if (s) {
        l.seconds = secs;
        l.microseconds = usecs;
      }
    } else if (r = sym.sd_bus_message_skip(m, "v"); r < 0) {
      return Malformed(r);
    }
    // s is still a success for a property that was skipped.
    if (!s) return std::move(s).error();
    if (r = sym.sd_bus_message_exit_container(m); r < 0) return Malformed(r);
  }
  if (int r = sym.sd_bus_message_exit_container(m); r < 0) return Malformed(r);
  return l;
}

std::optional<fix::Fix> parseLocation(const Location& l,
                                      std::chrono::system_clock::time_point now) {
  if (!l.latitude || !l.longitude) return std::nullopt;
  // Written so that NaN fails too: a NaN position must never reach a picture.
  if (!fix::OnEarth(*l.latitude, *l.longitude)) return std::nullopt;
  fix::Fix f;
  f.lat = *l.latitude;
  f.lon = *l.longitude;
  f.provider = std::string(kSourceName);
  if (l.accuracy && std::isfinite(*l.accuracy) && *l.accuracy >= 0) {
    // A stated 0 becomes 0.1, or enough would take the best fixes for ones without an accuracy.
    // NaN, infinite and negative values leave the field as it was.
    f.horizontal = std::max(*l.accuracy, kZeroMetres);
  }
  // kUnknownAltitude is itself a finite number, so isfinite alone would let it through.
  if (l.altitude && std::isfinite(*l.altitude) && *l.altitude != kUnknownAltitude) {
    f.alt = *l.altitude;
    f.has_alt = true;
  }
  // system_clock counts nanoseconds in 64 bits, which ends in the year 2262.
  constexpr uint64_t kLastSecond = 9'000'000'000;
  const uint64_t secs = l.seconds.value_or(0);
  const uint64_t usecs = l.microseconds.value_or(0);
  // This check has to come before the conversion: 9,000,000,000 s are 9.0e18 ns, just below the
  // 64-bit maximum of about 9.22e18, and larger values could overflow.
  if (secs == 0 || secs > kLastSecond || usecs >= 1'000'000) {
    f.time = now;
  } else {
    // For example, 1,700,000,000 s and 500,000 us give 1,700,000,000.5 s after the epoch.
    f.time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(secs) + std::chrono::microseconds(usecs)));
  }
  return f;
}

// An accuracy of exactly 30 is enough and 30.1 is not; 0 means none was given and keeps the wait
// going.
bool enough(const fix::Fix& f) { return f.horizontal > 0 && f.horizontal <= kEnoughMetres; }

}  // namespace lodemark::geoclue2
