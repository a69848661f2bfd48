#include "seen/seen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/atomicfile.h"
#include "base/fsutil.h"
#include "base/path.h"

namespace lodemark::seen {
namespace {

// A line, with its line feed, must fit in 1 MiB; reading starts with 64 KiB at a time.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kChunk = 64 << 10;

// The UTF-8 encodings of the white-space characters beyond ASCII: U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view kUnicodeSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the white-space character that s begins (or, with at_end, ends) with; 0 when
// none. A multi-byte encoding is matched whole, so a stray byte never counts as space.
size_t SpaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(at_end ? s.back() : s.front())) return 1;
  for (std::string_view sp : kUnicodeSpaces) {
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = SpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

// A decimal 64-bit integer: an optional "+" or "-", then digits only.
std::optional<int64_t> ParseInt64(std::string_view s) {
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  const size_t first_digit = !plus && s.starts_with('-') ? 1 : 0;
  if (s.size() <= first_digit || s[first_digit] < '0' || s[first_digit] > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The word ahead of the entries with each mark but kTagged, whose lines are as they always were.
constexpr std::array<std::pair<Mark, std::string_view>, 2> kMarkWords{{
    {Mark::kOld, "old"},
    {Mark::kRefused, "refused"},
}};

}  // namespace

std::optional<Line> parseLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  Mark mark = Mark::kTagged;
  for (auto [m, word] : kMarkWords) {
    if (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ') {
      mark = m;
      line.remove_prefix(word.size() + 1);
      break;
    }
  }
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> mod = ParseInt64(line.substr(0, first));
  std::optional<int64_t> size = ParseInt64(line.substr(first + 1, second - first - 1));
  if (!mod || !size) return std::nullopt;
  std::string_view path = line.substr(second + 1);
  if (path.empty()) return std::nullopt;
  return Line{std::string(path), *mod, *size, mark};
}

Cache Cache::Open(std::string path) {
  Cache cache(std::move(path));
  int fd = ::open(cache.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cache;

  // The file's bytes are kept only while it reads whole and is already private: Save compares
  // them with what it would write.
  std::optional<std::string> text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600) {
    text.emplace();
  }
  auto add = [&cache](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::optional<Line> l = parseLine(line)) {
      cache.all_.insert_or_assign(std::move(l->path), Rec{l->mod, l->size, l->mark});
    }
  };
  std::string buf;
  size_t start = 0;    // where the next line begins in buf
  size_t scanned = 0;  // buf holds no line feed between start and here
  bool at_end = false;
  bool whole = false;
  for (;;) {
    const size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - start >= kMaxLine) break;  // too long to hold with its line end
      add(std::string_view(buf).substr(start, nl - start));
      start = scanned = nl + 1;
      continue;
    }
    if (buf.size() - start >= kMaxLine) break;
    if (at_end) {
      if (start < buf.size()) add(std::string_view(buf).substr(start));
      whole = true;
      break;
    }
    buf.erase(0, start);
    start = 0;
    scanned = buf.size();
    buf.resize(scanned + kChunk);
    const ssize_t n = ::read(fd, buf.data() + scanned, kChunk);
    buf.resize(scanned + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // what was read before the failure stays
    at_end = n == 0;
    if (text) text->append(buf, scanned);
  }
  ::close(fd);
  if (whole) cache.on_file_ = std::move(text);
  return cache;
}

std::optional<Mark> Cache::Find(const std::string& path, int64_t mod, int64_t size) {
  auto it = all_.find(path);
  if (it == all_.end() || it->second.mod != mod || it->second.size != size) return std::nullopt;
  live_.insert_or_assign(path, it->second);
  return it->second.mark;
}

void Cache::Remember(const std::string& path, int64_t mod, int64_t size, Mark mark) {
  all_.insert_or_assign(path, Rec{mod, size, mark});
  live_.insert_or_assign(path, Rec{mod, size, mark});
}

std::string Cache::Text() const {
  // Sorted, so that the same entries always give the same text.
  std::vector<const std::pair<const std::string, Rec>*> entries;
  entries.reserve(live_.size());
  for (const auto& entry : live_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text;
  for (const auto* entry : entries) {
    const auto& [path, rec] = *entry;
    // A line feed would end the line early and leave a line naming some other path.
    if (path.find('\n') != std::string::npos) continue;
    for (auto [m, word] : kMarkWords) {
      if (m == rec.mark) {
        text += word;
        text += ' ';
      }
    }
    text += std::to_string(rec.mod);
    text += ' ';
    text += std::to_string(rec.size);
    text += ' ';
    text += path;
    text += '\n';
  }
  return text;
}

Status Cache::Save() const {
  if (path_.empty()) return {};
  const std::string text = Text();
  // Most passes find nothing new. Replacing the file with its own content would cost a flush
  // and a handful of metadata operations on flash storage every few minutes, for nothing.
  if (on_file_ && *on_file_ == text) return {};
  if (Status s = MakeDirs(DirName(path_), 0700); !s) return s;
  if (Status s = atomicfile::WriteFile(path_, text, {.mode = 0600, .keep_target_mode = true}); !s) {
    return s;
  }
  if (::chmod(path_.c_str(), 0600) != 0) return Error::FromErrno(errno, "chmod", path_);
  return {};
}

}  // namespace lodemark::seen
