/*
 * Lets a pass over a folder tree skip listing folders that have not changed since an earlier pass.
 * Memo's constructor loads the cache's record lines and keeps them all or drops them all, judging
 * by the header's boot id, identity and clocks. For each folder the walk then calls Recalled,
 * which either returns the remembered subfolders and adds up the remembered counts, or opens a
 * frame. Note fills the top frame file by file, and Listed closes it and turns it into a record.
 * Finish writes the records back once, after which Recalled answers from the new ones.
 */
#include "folders/folders.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/fsutil.h"

namespace lodemark::folders {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

using lodemark::Nanos;

// Overflow needs both operands to have the same sign, so the sign of b alone tells which end to
// clamp to: max - 5 plus 10 gives max.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Overloads the timespec version brought in above, so that wall times and stat times become the
// same kind of nanosecond count and can be compared directly.
int64_t Nanos(TimePoint t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

// Zero when the clock cannot be read. In Memo's constructor a header with later boot times then
// seems to come from the future, which leads to a full walk.
nanoseconds Clock(clockid_t id) {
  timespec t;
  if (::clock_gettime(id, &t) != 0) return {};
  return nanoseconds(Nanos(t));
}

// Empty on any failure, which the constructor and Finish both take as a reason not to rely on
// records.
std::string ReadBootId() {
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  std::string id(buf, static_cast<size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // One word in the header line.
  if (id.find_first_of(" \t\r\n") != std::string::npos) return "";
  return id;
}

// 64-bit FNV-1a, in hexadecimal: a short, stable stand-in for a long text.
std::string Digest(std::string_view text) {
  // Iterating as unsigned char keeps bytes above 0x7F from being sign-extended into the hash. The
  // result has no spaces, so it fits the header as one field.
  uint64_t h = 0xcbf29ce484222325;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3;
  }
  char out[17];
  auto [end, ec] = std::to_chars(out, out + 16, h, 16);
  (void)ec;
  return std::string(out, end);
}

// Splits off the text up to the next space, which must be there.
std::optional<std::string_view> Field(std::string_view& rest) {
  // A space at the very front would mean an empty field and is refused too, so two spaces in a row
  // make a line invalid. The returned view points into the caller's line.
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string_view field = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return field;
}

// The whole field must be a number that fits T: "12x", an out-of-range value or a minus sign for
// an unsigned T all fail. The field is already taken off rest by then, so callers give up on the
// line.
template <class T>
bool Number(std::string_view& rest, T& out) {
  std::optional<std::string_view> f = Field(rest);
  if (!f) return false;
  auto [end, ec] = std::from_chars(f->data(), f->data() + f->size(), out);
  return ec == std::errc() && end == f->data() + f->size();
}

// The first word tells the two line types apart, so the constructor can run ParseRecord over every
// line and have the header rejected.
constexpr std::string_view kDirWord = "dir";
constexpr std::string_view kWalkWord = "walk";

// The header: when the records were made, and under what.
struct Header {
  std::string boot_id;
  std::string identity;
  int64_t walked_boot = 0;  // when the last full walk began, by the boot clock
  // Read as a pair: how far each clock has moved since then shows whether the wall clock was set
  // back.
  int64_t ref_real = 0;     // the clocks when the records were last written
  int64_t ref_boot = 0;
};

std::string HeaderLine(const Header& h) {
  return fmt::format("{} {} {} {} {} {}", kWalkWord, h.boot_id, h.identity, h.walked_boot,
                     h.ref_real, h.ref_boot);
}

std::optional<Header> ParseHeader(std::string_view line) {
  Header h;
  std::string_view rest = line;
  std::optional<std::string_view> word = Field(rest);
  if (!word || *word != kWalkWord) return std::nullopt;
  std::optional<std::string_view> boot_id = Field(rest);
  std::optional<std::string_view> identity = Field(rest);
  if (!boot_id || !identity || !Number(rest, h.walked_boot) || !Number(rest, h.ref_real)) {
    return std::nullopt;
  }
  // The last field has no space behind it, so Field cannot take it. It must run to the end of the
  // line.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), h.ref_boot);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  h.boot_id = *boot_id;
  h.identity = *identity;
  return h;
}

}  // namespace

Moment Moment::Now() {
  Moment m;
  // The stamp clock first: it never reads later than the wall clock read after it.
  const TimePoint stamps = watch::StampClock();
  m.real = std::chrono::system_clock::now();
  // Clamped because the wall clock may be set back between the two readings, which would make the
  // lag negative.
  m.stamp_lag = std::max<nanoseconds>(duration_cast<nanoseconds>(m.real - stamps), nanoseconds(0));
  m.boot = Clock(CLOCK_BOOTTIME);
  m.boot_id = ReadBootId();
  return m;
}

// Device, inode, size and modification time of the running executable, so that replacing the
// program changes the identity and invalidates records made by the earlier one.
std::string ProgramIdentity() {
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0) return "";
  return fmt::format("{} {} {} {}", static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     Nanos(st.st_mtim));
}

std::string Line(const Record& r) {
  std::string out = fmt::format("{} {} {} {} {} {} {} {}", kDirWord, r.kinds, r.dev, r.ino, r.mtime,
                                r.ctime, r.until, r.subdirs);
  // The counts carry no labels; their position alone ties them to kCountedKinds, here and in
  // ParseRecord. The path goes last because it may contain spaces.
  for (const Counts& c : r.counts) out += fmt::format(" {} {} {}", c.listed, c.tagged, c.old);
  out += ' ';
  out += r.path;
  return out;
}

std::optional<Record> ParseRecord(std::string_view line) {
  Record r;
  std::string_view rest = line;
  std::optional<std::string_view> word = Field(rest);
  unsigned kinds = 0;
  // Key stores kinds in a single char, so a value above 0xff would be cut down to another kind's
  // key.
  if (!word || *word != kDirWord || !Number(rest, kinds) || kinds == 0 || kinds > 0xff ||
      !Number(rest, r.dev) || !Number(rest, r.ino) || !Number(rest, r.mtime) ||
      !Number(rest, r.ctime) || !Number(rest, r.until) || !Number(rest, r.subdirs)) {
    return std::nullopt;
  }
  r.kinds = static_cast<watch::Kinds>(kinds);
  for (Counts& c : r.counts) {
    if (!Number(rest, c.listed) || !Number(rest, c.tagged) || !Number(rest, c.old)) {
      return std::nullopt;
    }
  }
  if (rest.empty()) return std::nullopt;
  r.path = rest;
  return r;
}

// A second change within one time step of the file system can leave a stamp as it was, so both
// stamps must lie behind that step. A file system whose step is unknown fails.
bool Trusted(const struct stat& st, int64_t f_type, TimePoint stamps) {
  std::optional<nanoseconds> step = TimeStep(f_type);
  if (!step) return false;
  if (watch::TimelessRoot(f_type, st.st_ino)) return false;
  return watch::Past(st.st_mtim, *step, stamps) && watch::Past(st.st_ctim, *step, stamps);
}

Memo::Memo(seen::Cache& cache, std::string identity, const Moment& now, Duration max_age,
           nanoseconds full_walk_every)
    : cache_(cache),
      identity_(Digest(identity)),
      now_(now),
      max_age_(max_age),
      full_walk_every_(full_walk_every) {
  const std::vector<std::string>& lines = cache.records();
  std::optional<Header> header;
  if (!lines.empty()) header = ParseHeader(lines.front());
  // Lines that do not parse are skipped without failing the rest. A folder lost this way makes its
  // parent's subfolder count disagree in Recalled, and the parent is listed again.
  for (const std::string& line : lines) {
    if (std::optional<Record> r = ParseRecord(line)) {
      std::string key = Key(r->kinds, r->path);
      old_.insert_or_assign(std::move(key), std::move(*r));
    }
  }
  const int64_t boot = now.boot.count();
  bool trusted = header && !now.boot_id.empty() && header->boot_id == now.boot_id &&
                 header->identity == identity_ && header->ref_boot <= boot &&
                 header->walked_boot <= boot;
  if (trusted) {
    // The wall clock runs on with the boot clock but for slewing (at most 500 ppm): if it
    // gained less than that since the records were written, it was set back meanwhile.
    const int64_t elapsed = boot - header->ref_boot;
    // For one hour elapsed the slack is 10 ms + 1.8 s, so a wall clock that gained less than
    // 3598.19 s counts as set back. Only the lower side is checked; a clock set forward passes.
    const int64_t slack =
        duration_cast<nanoseconds>(std::chrono::milliseconds(10)).count() + elapsed / 2000;
    trusted = Nanos(now.real) - header->ref_real >= elapsed - slack;
  }
  // A period of zero or less is never met, since the difference is at least zero here, so every
  // pass is then a full walk.
  if (trusted) trusted = boot - header->walked_boot < full_walk_every.count();
  if (trusted) {
    // Carried over rather than renewed, so the period runs from the last full walk and not from
    // the last pass.
    walked_boot_ = header->walked_boot;
    children_ = Children(old_);
  } else {
    full_walk_ = true;
    walked_boot_ = boot;
    old_.clear();
  }
}

// The kinds byte comes first, so one folder walked for different kinds has separate records. Note
// relies on it being exactly one byte when it strips it.
std::string Memo::Key(watch::Kinds kinds, std::string_view path) {
  std::string key(1, static_cast<char>(kinds));
  key += path;
  return key;
}

std::unordered_map<std::string, std::vector<std::string>> Memo::Children(
    const std::unordered_map<std::string, Record>& records) {
  // Rebuilds each folder's subfolder names from the paths alone: "a/b/c" puts "c" under "a/b", "a"
  // goes under ".", and "/x" goes under "/" as "x".
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (const auto& [key, r] : records) {
    // Paths are clean, as the walk joins them: the parent is all before the last "/".
    const size_t slash = r.path.rfind('/');
    // The roots "." and "/" have no parent; without these two checks each would be listed as its
    // own child.
    if (slash == std::string::npos && r.path == ".") continue;
    if (slash == 0 && r.path.size() == 1) continue;  // "/"
    const std::string_view parent = slash == std::string::npos ? std::string_view(".")
                                    : slash == 0               ? std::string_view("/")
                                                 : std::string_view(r.path).substr(0, slash);
    out[Key(r.kinds, parent)].push_back(slash == std::string::npos ? r.path
                                                                   : r.path.substr(slash + 1));
  }
  for (auto& [key, names] : out) std::sort(names.begin(), names.end());
  return out;
}

std::optional<int64_t> Memo::FsType(const struct stat& st, const std::string& path) {
  // One statfs per device. A failure is remembered as well, as an empty value, so folders on that
  // device are not recalled and get no usable record.
  auto [it, added] = fs_types_.try_emplace(static_cast<uint64_t>(st.st_dev));
  if (added) {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) == 0) it->second = static_cast<int64_t>(fs.f_type);
  }
  return it->second;
}

// Any difference in device, inode or either stamp rules the record out. An until of 0 always lies
// in the past, which is how Listed marks a record as not usable.
bool Memo::Usable(const Record& r, const struct stat& st) {
  return r.until > Nanos(now_.real) && r.dev == static_cast<uint64_t>(st.st_dev) &&
         r.ino == static_cast<uint64_t>(st.st_ino) && r.mtime == Nanos(st.st_mtim) &&
         r.ctime == Nanos(st.st_ctim);
}

// Null means the folder has to be listed; before Finish that also pushes a frame, which a matching
// Listed call must pop. The returned pointer leads into children_, which Finish replaces, so it
// must not be held across that call.
const std::vector<std::string>* Memo::Recalled(watch::Kinds kinds, const std::string& dir,
                                               const struct stat& st) {
  std::string key = Key(kinds, dir);
  const std::unordered_map<std::string, Record>& records = finished_ ? new_ : old_;
  auto it = records.find(key);
  const std::vector<std::string>* subdirs = nullptr;
  if (it != records.end() && Usable(it->second, st)) {
    static const std::vector<std::string> kNone;
    auto c = children_.find(key);
    // A folder without subfolders has no entry in children_, so it gets a shared empty list: null
    // would ask for a listing.
    subdirs = c != children_.end() ? &c->second : &kNone;
    // A subfolder without a record of its own (one whose name cannot be a line) would be missed.
    if (subdirs->size() != it->second.subdirs) subdirs = nullptr;
    // The file system may have changed under the same device number.
    if (subdirs && !finished_) {
      std::optional<int64_t> type = FsType(st, dir);
      if (!type || !Trusted(st, *type, now_.stamps())) subdirs = nullptr;
    }
  }
  // After Finish this is a plain query: no frame, no counts, no change to the records.
  if (finished_) return subdirs;
  if (subdirs == nullptr) {
    frames_.push_back(Frame{std::move(key)});
    return nullptr;
  }
  const Record& r = it->second;
  // The files of a recalled folder are not noted one by one this pass, so their stored counts
  // stand in for them in the totals.
  for (size_t i = 0; i < kCountedKinds.size(); ++i) {
    Counts& total = recalled_[kCountedKinds[i]];
    total.listed += r.counts[i].listed;
    total.tagged += r.counts[i].tagged;
    total.old += r.counts[i].old;
  }
  cache_.Keep(dir);
  // Carried into new_ so that Finish writes it again and can tell by size whether a folder has
  // gone.
  new_.insert_or_assign(std::move(key), r);
  return subdirs;
}

void Memo::Note(const watch::Entry& e, Found found, std::optional<int64_t> mod) {
  if (finished_ || frames_.empty()) return;
  Frame& f = frames_.back();
  // The file must lie directly in the folder being listed.
  const size_t slash = e.path.rfind('/');
  const std::string_view dir = slash == std::string::npos ? std::string_view(".")
                               : slash == 0               ? std::string_view("/")
                                            : std::string_view(e.path).substr(0, slash);
  if (std::string_view(f.key).substr(1) != dir) return;
  const auto kind = std::find(kCountedKinds.begin(), kCountedKinds.end(), watch::CountsAs(e.kind));
  if (kind == kCountedKinds.end()) {
    // A file of a kind without counts cannot be represented in the record, so the folder is marked
    // for listing again.
    f.open = true;
    return;
  }
  Counts& c = f.counts[static_cast<size_t>(kind - kCountedKinds.begin())];
  ++c.listed;
  switch (found) {
    case Found::kTagged:
      ++c.tagged;
      break;
    case Found::kOld:
      ++c.old;
      break;
    case Found::kNever:
      break;
    case Found::kOpen:
      f.open = true;
      break;
  }
  // A file passing the age limit would change the counts without touching the folder, so the
  // record expires then. With a limit of 10 days and files 3 and 8 days old, it lasts 2 more days.
  if (mod && max_age_.count() > 0)
    f.until = std::min(f.until, SaturatingAdd(*mod, max_age_.count()));
}

void Memo::Listed(watch::Kinds kinds, const std::string& dir, const struct stat& st,
                  const std::vector<std::string_view>& subdirs, bool complete) {
  if (finished_ || frames_.empty()) return;
  listed_any_ = true;
  // Popped before the checks that follow, so an early return drops this folder's record but leaves
  // the stack balanced.
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  if (f.key != Key(kinds, dir)) return;
  // A name that cannot be a line cannot be a record: the folder holding it is listed again.
  if (dir.find('\n') != std::string::npos) return;
  bool usable = complete && !f.open;
  for (std::string_view sub : subdirs) usable = usable && sub.find('\n') == std::string::npos;
  if (usable) {
    std::optional<int64_t> type = FsType(st, dir);
    usable = type && Trusted(st, *type, now_.stamps());
  }
  Record r;
  r.kinds = kinds;
  r.path = dir;
  r.dev = static_cast<uint64_t>(st.st_dev);
  r.ino = static_cast<uint64_t>(st.st_ino);
  r.mtime = Nanos(st.st_mtim);
  r.ctime = Nanos(st.st_ctim);
  // A folder that cannot be recalled still gets a record, with until 0. Its parent needs it:
  // Children finds the name through it, and the parent's subfolder count would not match
  // otherwise.
  r.until = usable ? f.until : 0;
  r.subdirs = static_cast<uint32_t>(subdirs.size());
  r.counts = f.counts;
  new_.insert_or_assign(std::move(f.key), std::move(r));
}

void Memo::Finish() {
  if (finished_) return;
  finished_ = true;
  frames_.clear();
  children_ = Children(new_);
  // Every folder taken as it was, and none gone: the records stay as they are, as the file
  // holds them.
  if (!full_walk_ && !listed_any_ && new_.size() == old_.size()) {
    cache_.SetRecords(cache_.records());
    return;
  }
  // If no record could be recalled next time, keeping them would only cost space, so the cache
  // gets an empty list.
  const bool any_usable = std::any_of(new_.begin(), new_.end(), [this](const auto& entry) {
    return entry.second.until > Nanos(now_.real);
  });
  // Without a boot id no record could be trusted; without a period every pass lists every
  // folder.
  if (!any_usable || now_.boot_id.empty() || full_walk_every_.count() <= 0) {
    cache_.SetRecords({});
    return;
  }
  std::vector<const Record*> sorted;
  sorted.reserve(new_.size());
  for (const auto& [key, r] : new_) sorted.push_back(&r);
  // new_ has no defined order; sorting by path and then kinds makes equal records give equal
  // lines, which the comparison below depends on.
  std::sort(sorted.begin(), sorted.end(), [](const Record* a, const Record* b) {
    return a->path != b->path ? a->path < b->path : a->kinds < b->kinds;
  });
  std::vector<std::string> lines;
  lines.reserve(sorted.size() + 1);
  lines.emplace_back();  // the header, below
  for (const Record* r : sorted) lines.push_back(Line(*r));
  // Unchanged records keep the header they had, so that the file stays as it is.
  const std::vector<std::string>& before = cache_.records();
  // A full walk always writes a new header, since its start time has to be stored. Equal sizes
  // also mean before holds at least a header line, so begin() + 1 is valid.
  if (!full_walk_ && before.size() == lines.size() &&
      std::equal(lines.begin() + 1, lines.end(), before.begin() + 1)) {
    cache_.SetRecords(before);
    return;
  }
  lines.front() = HeaderLine(Header{.boot_id = now_.boot_id,
                                    .identity = identity_,
                                    .walked_boot = walked_boot_,
                                    .ref_real = Nanos(now_.real),
                                    .ref_boot = now_.boot.count()});
  cache_.SetRecords(std::move(lines));
}

}  // namespace lodemark::folders
