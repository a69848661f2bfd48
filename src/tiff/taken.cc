/*
 * Finds when a picture was taken from the date and offset tags of an Exif block. CaptureTime tries
 * the tags in order of preference through Stated, which fetches the text of a date and of its
 * offset and hands them to the two parsers. Failure is nullopt at each level, so an unreadable
 * date moves the search on to the next tag.
 */
#include "tiff/taken.h"

#include <string_view>

namespace lodemark::tiff {
namespace {

using std::chrono::minutes;
using std::chrono::sys_seconds;

// The digits of text[at, at + n) as a number; nullopt when one of them is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t n) {
  int v = 0;
  // Bounds are not checked here; callers make sure that text reaches at + n.
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// An ASCII value's text, up to its first zero byte.
std::optional<std::string_view> Text(const Ifd& dir, std::uint16_t tag) {
  const Entry* e = dir.Find(tag);
  if (e == nullptr || e->type != kTypeAscii) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(e->value.data()), e->value.size());
  // Without a zero byte, find gives npos and the whole value is kept. The view points into the
  // entry's bytes, so dir must outlive it.
  return text.substr(0, text.find('\0'));
}

// The date that `dir` holds under date_tag, with the offset that the Exif directory (if any)
// holds under offset_tag.
std::optional<ClockTime> Stated(const Ifd& dir, std::uint16_t date_tag, const Ifd* exif,
                                std::uint16_t offset_tag) {
  std::optional<std::string_view> date = Text(dir, date_tag);
  if (!date) return std::nullopt;
  std::optional<sys_seconds> clock = parseExifDateTime(*date);
  if (!clock) return std::nullopt;
  std::optional<std::string_view> offset = exif != nullptr ? Text(*exif, offset_tag) : std::nullopt;
  // An offset that does not parse leaves the date standing without one.
  return ClockTime{*clock, offset ? parseExifOffset(*offset) : std::nullopt};
}

}  // namespace

std::optional<sys_seconds> parseExifDateTime(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // The length test comes first because the indexing after it relies on it. Text past the 19th
  // character is ignored.
  if (text.size() < 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y},
                                         std::chrono::month{static_cast<unsigned>(*mo)},
                                         std::chrono::day{static_cast<unsigned>(*d)}};
  // ok() refuses 30 February but accepts year 0, hence the separate test.
  if (*y == 0 || !date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return sys_seconds{std::chrono::sys_days{date}} + std::chrono::hours{*h} + minutes{*mi} +
         std::chrono::seconds{*s == 60 ? 59 : *s};
}

std::optional<minutes> parseExifOffset(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.size() < 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  auto h = Digits(text, 1, 2), mi = Digits(text, 4, 2);
  // The limit applies to the sum, so 18:00 passes and 18:01 does not. "-03:30" gives -210 minutes.
  if (!h || !mi || *mi > 59 || *h * 60 + *mi > 18 * 60) return std::nullopt;
  const minutes offset{*h * 60 + *mi};
  return text[0] == '-' ? -offset : offset;
}

std::optional<ClockTime> CaptureTime(const ExifBlock& block) {
  const Ifd* exif = block.exif ? &*block.exif : nullptr;
  if (exif != nullptr) {
    if (auto t = Stated(*exif, kTagDateTimeOriginal, exif, kTagOffsetTimeOriginal)) return t;
    if (auto t = Stated(*exif, kTagDateTimeDigitized, exif, kTagOffsetTimeDigitized)) return t;
  }
  // DateTime lies in IFD0 but its offset in the Exif directory, so exif is passed separately and
  // may be null.
  return Stated(block.ifd0, kTagDateTime, exif, kTagOffsetTime);
}

}  // namespace lodemark::tiff
