// The Notify call's arguments, built apart from the bus so that they can be tested without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lodemark::notify {

// A hint value: a byte (D-Bus "y") or a string ("s").
using HintValue = std::variant<uint8_t, std::string>;

// The eight arguments of org.freedesktop.Notifications.Notify, in order.
struct Notification {
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::vector<std::pair<std::string, HintValue>> hints;
  int32_t expire_timeout = 0;  // milliseconds
};

// What Send sends for a title and a body.
Notification buildNotification(std::string_view title, std::string_view body);

// s without leading and trailing Unicode white space (line breaks included). Bytes that are
// not UTF-8 count as text.
std::string_view trimSpace(std::string_view s);

// s with every byte that is not part of valid UTF-8, and every NUL, replaced by U+FFFD: D-Bus
// refuses such strings, and a file name in the text must not cost the whole notification.
std::string validUtf8(std::string_view s);

}  // namespace lodemark::notify
