/*
 * Converts duration text to a signed 64-bit count of nanoseconds and back. Parsing consumes one
 * number+unit element at a time and adds it to an unsigned total, applying the sign only at the
 * end. Formatting fills a fixed buffer from its last byte towards the front, because repeated
 * division yields the lowest digit first. Both directions work on unsigned magnitudes, since the
 * lowest int64_t has no positive counterpart.
 */
#include "base/duration.h"

#include <array>
#include <cstdint>

namespace lodemark {
namespace {

// 2^63, the magnitude of the lowest int64_t and one more than the highest. The parser lets a
// magnitude reach it, and refuses it at the end unless a minus sign was given.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// The text in double quotes; a quote or backslash gets a backslash, and each byte outside
// printable ASCII is written as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds in one unit. 0 marks an unknown unit, which ParseDuration must rule out before it
// divides by the result.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Writes v / 10^prec's fraction (".5", no trailing zeros, nothing when zero) before position w
// in buf and returns the new start and v / 10^prec.
size_t FormatFraction(std::array<char, 40>& buf, size_t w, uint64_t& v, int prec) {
  // Stays false through trailing zeros: 1500 with prec 3 skips two zeros, writes "5" and then the
  // point, and leaves v at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(std::array<char, 40>& buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "+0" and "-0" pass too; any other number needs a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past the point that no longer fit are read but dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Goes on counting instead of leaving the loop, so that remove_prefix below also drops the
        // digits that did not fit and the unit comes next.
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A point needs a digit on at least one side: "2.h" and ".5h" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    // Dividing the limit avoids an overflowing product: for hours it gives 2562047, so "2562048h"
    // is refused here.
    if (whole > kMaxMagnitude / unit) return invalid();
    whole *= unit;
    // For "1.5h" frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 to the 3.6e12 of the
    // whole hour. The cast cuts off what is below a nanosecond.
    if (frac > 0) {
      // A double is exact enough for fractions of an hour to the nanosecond.
      whole +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return invalid();
    }
    total += whole;
    if (total > kMaxMagnitude) return invalid();
  }
  // Unsigned subtraction wraps, so a total of 2^63 becomes the lowest int64_t without a signed
  // negation that would overflow.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  std::array<char, 40> buf{};
  size_t w = buf.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second a single smaller unit is used, and prec is the number of decimal digits
  // between it and a nanosecond.
  if (u < 1000000000) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xb5';  // U+00B5 in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // u now holds whole seconds. 5400 writes "0", leaves 90 for "30m" and then 1 for "1h", giving
    // "1h30m0s"; minutes and hours appear only when something is left for them.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace lodemark
