/*
 * Turns a title and a body into one Notify call on the session bus and checks the answer. Send
 * opens the connection, has buildNotification trim and repair the text, writes the result with
 * Append, makes the call and reads the returned id. Append writes the arguments in the order the
 * method's signature fixes, so it has to change together with Notification. trimSpace and
 * validUtf8 both rest on DecodeRune and so agree on which bytes form a character.
 */
#include "notify/notify.h"

#include <fmt/format.h>

#include <cstring>

#include "bus/sdbus.h"
#include "notify/notify_internal.h"

namespace lodemark::notify {
namespace {

constexpr std::string_view kAppName = "Meridane";
constexpr std::string_view kIcon = "lodemark";
constexpr int32_t kExpireMs = 5000;
constexpr uint8_t kNormalUrgency = 1;

// Decodes the UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  // The cast keeps bytes from 0x80 up positive where char is signed. i must be below s.size(), as
  // the first byte is read without a check.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  char32_t r, min;
  // min is the smallest value that needs len bytes. C0 AF gives r = 0x2F, below 0x80, and is
  // refused as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of s before the loop can read past it.
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Unicode's White_Space property, as the platform's "trim space" understands it.
bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

Error SendError(Error cause) { return Error::Wrap(std::move(cause), "error sending notification"); }

// r carries the first negative result to the end: every later step is skipped once it is set, and
// the single check at the bottom reports it.
Status Append(sd_bus_message* m, const Notification& n) {
  int r = bus::sym.sd_bus_message_append(m, "susss", n.app_name.c_str(), n.replaces_id,
                                         n.app_icon.c_str(), n.summary.c_str(), n.body.c_str());
  // Opened and closed even without actions, because the signature needs an array in this place, if
  // an empty one.
  if (r >= 0) r = bus::sym.sd_bus_message_open_container(m, 'a', "s");
  for (size_t i = 0; r >= 0 && i < n.actions.size(); ++i) {
    r = bus::sym.sd_bus_message_append(m, "s", n.actions[i].c_str());
  }
  if (r >= 0) r = bus::sym.sd_bus_message_close_container(m);
  if (r >= 0) r = bus::sym.sd_bus_message_open_container(m, 'a', "{sv}");
  for (size_t i = 0; r >= 0 && i < n.hints.size(); ++i) {
    const auto& [key, value] = n.hints[i];
    r = bus::sym.sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = bus::sym.sd_bus_message_append(m, "s", key.c_str());
    if (r >= 0) {
      if (const uint8_t* b = std::get_if<uint8_t>(&value)) {
        r = bus::sym.sd_bus_message_append(m, "v", "y", *b);
      } else {
        // Relies on HintValue having just two alternatives; with a third, std::get would throw
        // here.
        r = bus::sym.sd_bus_message_append(m, "v", "s", std::get<std::string>(value).c_str());
      }
    }
    if (r >= 0) r = bus::sym.sd_bus_message_close_container(m);
  }
  if (r >= 0) r = bus::sym.sd_bus_message_close_container(m);
  if (r >= 0) r = bus::sym.sd_bus_message_append(m, "i", n.expire_timeout);
  if (r < 0) return bus::ErrorOf(nullptr, r);
  return {};
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // npos means that no text has been seen yet. end moves past each character that is not a space,
  // so "  a b \n" ends with begin 2 and end 5, which is "a b".
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    size_t len = DecodeRune(s, i, &rune);
    const bool space = len != 0 && IsSpace(rune);
    if (len == 0) len = 1;
    if (!space) {
      if (begin == std::string_view::npos) begin = i;
      end = i + len;
    }
    i += len;
  }
  // Without this, substr(npos) would throw for a string that is empty or all white space.
  if (begin == std::string_view::npos) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    size_t len = DecodeRune(s, i, &rune);
    // NUL decodes well but would end the string early at c_str() in Append. Only one byte is
    // skipped, so ED A0 80 becomes three marks.
    if (len == 0 || rune == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

Notification buildNotification(std::string_view title, std::string_view body) {
  Notification n;
  n.app_name = kAppName;
  n.replaces_id = 0;
  n.app_icon = kIcon;
  n.summary = validUtf8(trimSpace(title));
  // Must come before the hints are built, since one of them copies the summary.
  if (n.summary.empty()) n.summary = kAppName;
  n.body = validUtf8(trimSpace(body));
  n.hints = {
      {"urgency", kNormalUrgency},
      {"x-nemo-preview-summary", n.summary},
      {"x-nemo-icon", std::string(kIcon)},
  };
  if (!n.body.empty()) n.hints.emplace_back("x-nemo-preview-body", n.body);
  n.expire_timeout = kExpireMs;
  return n;
}

Status Send(std::string_view title, std::string_view body) {
  Result<bus::BusPtr> bus = bus::OpenSessionBus();
  // Passed on without the "error sending notification" prefix that the later failures get.
  if (!bus) return std::move(bus).error();
  // bus closes the connection on every way out from here.
  Result<bus::MessagePtr> call = bus::NewMethodCall(bus->get(), "org.freedesktop.Notifications",
                                                    "/org/freedesktop/Notifications",
                                                    "org.freedesktop.Notifications", "Notify");
  if (!call) return SendError(std::move(call).error());
  if (Status s = Append(call->get(), buildNotification(title, body)); !s) {
    return SendError(std::move(s).error());
  }
  // The bus may have to start the notification server first; 25 s bounds a server that hangs.
  Result<bus::MessagePtr> reply = bus::Call(bus->get(), call->get(), bus::kReplyLimit);
  if (!reply) return SendError(std::move(reply).error());

  // The 1 asks for the signature of the whole message. Reading "u" alone would also accept a reply
  // with more values after the first.
  const char* signature = bus::sym.sd_bus_message_get_signature(reply->get(), 1);
  if (signature == nullptr || std::strcmp(signature, "u") != 0) {
    return Error::Wrap(Error(fmt::format("reply has signature \"{}\", want \"u\"",
                                         signature != nullptr ? signature : "")),
                       "error getting uint32 ret value");
  }
  uint32_t id = 0;
  if (int r = bus::sym.sd_bus_message_read(reply->get(), "u", &id); r < 0) {
    return Error::Wrap(bus::ErrorOf(nullptr, r), "error getting uint32 ret value");
  }
  return {};
}

}  // namespace lodemark::notify
