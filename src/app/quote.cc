#include "app/quote.h"

#include <fmt/format.h>

#include <algorithm>

namespace lodemark::app {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The generated kPrintable table, from the Unicode character database that Debian ships.
#include "printable.inc"

struct Decoded {
  char32_t c;
  size_t width;  // 0 when s does not start with a valid UTF-8 sequence
};

// The character at the start of s (not empty), read as Go reads UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
Decoded DecodeUTF8(std::string_view s) {
  const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t width;
  char32_t c;
  // The allowed range of the second byte, which rules out the forbidden forms.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    width = 2;
    c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    width = 3;
    c = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    width = 4;
    c = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 0};
  }
  if (s.size() < width) return {0, 0};
  for (size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return {0, 0};
    c = (c << 6) | (b & 0x3f);
  }
  return {c, width};
}

}  // namespace

bool IsPrint(char32_t c) {
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                       [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->last;
}

std::string QuoteValue(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const Decoded d = DecodeUTF8(s);
    if (d.width == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const char32_t c = d.c;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      out += s.substr(0, d.width);
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace lodemark::app
