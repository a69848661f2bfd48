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

// Reads a file line by line, from where the last line read ended: a line ends at a line feed
// (which is not part of it), the last may lack one. A line that does not fit in kMaxLine with its
// line end, or a read error, ends the reading.
class Cache::Reader {
 public:
  // keep: the file's bytes are kept as they are read.
  Reader(int fd, bool keep) : fd_(fd) {
    if (keep) text_.emplace();
  }
  ~Reader() { ::close(fd_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next line, valid until the next call; nullopt once the reading has ended.
  std::optional<std::string_view> Next() {
    for (;;) {
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl - start_ >= kMaxLine) return Stop(false);  // too long to hold with its line end
        const std::string_view line = std::string_view(buf_).substr(start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return line;
      }
      if (buf_.size() - start_ >= kMaxLine) return Stop(false);
      if (at_end_) {
        if (start_ < buf_.size()) {
          const std::string_view line = std::string_view(buf_).substr(start_);
          start_ = scanned_ = buf_.size();
          return line;
        }
        return Stop(true);
      }
      buf_.erase(0, start_);
      start_ = 0;
      scanned_ = buf_.size();
      buf_.resize(scanned_ + kChunk);
      const ssize_t n = ::read(fd_, buf_.data() + scanned_, kChunk);
      buf_.resize(scanned_ + static_cast<size_t>(n > 0 ? n : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Stop(false);  // what was read before the failure stays
      at_end_ = n == 0;
      if (text_) text_->append(buf_, scanned_);
    }
  }

  // The file's bytes, once it was read to its end without a failure, if kept.
  std::optional<std::string> TakeText() { return whole_ ? std::move(text_) : std::nullopt; }

 private:
  std::nullopt_t Stop(bool whole) {
    whole_ = whole;
    at_end_ = true;
    start_ = scanned_ = buf_.size();
    return std::nullopt;
  }

  int fd_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // buf_ holds no line feed between start_ and here
  bool at_end_ = false;
  bool whole_ = false;
  std::optional<std::string> text_;
};

namespace {

constexpr std::string_view kFilesWord = "files ";

}  // namespace

Cache::Cache(std::string path) : path_(std::move(path)), entry_dirs_(std::set<std::string>()) {}
Cache::Cache(Cache&&) noexcept = default;
Cache& Cache::operator=(Cache&&) noexcept = default;
Cache::~Cache() = default;

Cache Cache::Open(std::string path) {
  Cache cache(std::move(path));
  int fd = ::open(cache.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cache;
  // The file's bytes are kept only while it reads whole and is already private: Save compares
  // them with what it would write.
  struct stat st;
  const bool keep = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600;
  cache.reader_ = std::make_unique<Reader>(fd, keep);

  // The records and the "files" lines come first; the entries are left for Load.
  bool has_files_lines = false;
  while (std::optional<std::string_view> line = cache.reader_->Next()) {
    if (line->ends_with('\r')) line->remove_suffix(1);
    // A line that begins with a lower-case word other than a mark's is no entry (parseLine
    // would look for a number there): told at a glance, as most of the lines here are.
    const bool record = !line->empty() && line->front() >= 'a' && line->front() <= 'z' &&
                        std::none_of(kMarkWords.begin(), kMarkWords.end(), [&](const auto& m) {
                          return line->starts_with(m.second) && line->size() > m.second.size() &&
                                 (*line)[m.second.size()] == ' ';
                        });
    if (std::optional<Line> l = record ? std::nullopt : parseLine(*line)) {
      cache.all_.insert_or_assign(std::move(l->path), Entry{l->mod, l->size, l->mark});
      if (!has_files_lines) cache.entry_dirs_.reset();
      cache.records_ = cache.records_on_file_;
      cache.may_leave_ = keep;
      return cache;
    }
    if (!record) {
      const std::string_view trimmed = TrimSpace(*line);
      if (trimmed.empty() || trimmed.front() == '#') continue;
    }
    if (line->starts_with(kFilesWord)) {
      has_files_lines = true;
      cache.entry_dirs_->emplace(line->substr(kFilesWord.size()));
    } else {
      cache.records_on_file_.emplace_back(*line);
    }
  }
  // The file ends, or its reading did, before any entry.
  cache.on_file_ = cache.reader_->TakeText();
  cache.reader_.reset();
  cache.records_ = cache.records_on_file_;
  cache.may_leave_ = cache.on_file_.has_value();
  return cache;
}

void Cache::Load() {
  if (!reader_) return;
  while (std::optional<std::string_view> line = reader_->Next()) {
    if (line->ends_with('\r')) line->remove_suffix(1);
    if (std::optional<Line> l = parseLine(*line)) {
      all_.insert_or_assign(std::move(l->path), Entry{l->mod, l->size, l->mark});
    }
  }
  on_file_ = reader_->TakeText();
  reader_.reset();
}

std::optional<Mark> Cache::Find(const std::string& path, int64_t mod, int64_t size) {
  Load();
  auto it = all_.find(path);
  if (it == all_.end() || it->second.mod != mod || it->second.size != size) return std::nullopt;
  live_.insert_or_assign(path, it->second);
  return it->second.mark;
}

void Cache::Remember(const std::string& path, int64_t mod, int64_t size, Mark mark) {
  Load();
  all_.insert_or_assign(path, Entry{mod, size, mark});
  live_.insert_or_assign(path, Entry{mod, size, mark});
}

std::optional<Entry> Cache::Confirmed(const std::string& path) const {
  auto it = live_.find(path);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

std::string Cache::Text() const {
  // Those of this run, and those of the folders kept as the file has them. Sorted, so that the
  // same entries always give the same text.
  std::vector<const std::pair<const std::string, Entry>*> entries;
  entries.reserve(live_.size());
  for (const auto& entry : live_) entries.push_back(&entry);
  if (!kept_.empty()) {
    for (const auto& entry : all_) {
      if (!live_.contains(entry.first) && kept_.contains(DirName(entry.first))) {
        entries.push_back(&entry);
      }
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  // A line feed would end the line early and leave a line naming some other path.
  auto one_line = [](std::string_view s) { return s.find('\n') == std::string_view::npos; };
  std::erase_if(entries, [&](const auto* entry) { return !one_line(entry->first); });

  std::string text;
  for (const std::string& record : records_) {
    if (!one_line(record)) continue;
    text += record;
    text += '\n';
  }
  if (!records_.empty()) {
    std::set<std::string> dirs;
    for (const auto* entry : entries) dirs.insert(DirName(entry->first));
    for (const std::string& dir : dirs) {
      text += kFilesWord;
      text += dir;
      text += '\n';
    }
  }
  for (const auto* entry : entries) {
    const auto& [path, rec] = *entry;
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

Status Cache::Save() {
  if (path_.empty()) return {};
  // A pass that took every folder with entries as it was, and changed no record, would write
  // back what the file holds: it need not even read the entries to know.
  if (may_leave_ && live_.empty() && records_ == records_on_file_ && entry_dirs_ &&
      std::includes(kept_.begin(), kept_.end(), entry_dirs_->begin(), entry_dirs_->end())) {
    return {};
  }
  Load();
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
