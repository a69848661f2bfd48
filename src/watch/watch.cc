#include "watch/watch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/atomicfile.h"
#include "base/path.h"

namespace lodemark::watch {
namespace {

constexpr std::string_view kSidecarExtension = ".xmp";

// The name of the file whose sidecar is called name; empty when name is no sidecar's.
std::string_view SidecarOwner(std::string_view name) {
  if (!name.ends_with(kSidecarExtension)) return {};
  const std::string_view owner = name.substr(0, name.size() - kSidecarExtension.size());
  return SidecarName(KindOf(owner), owner) == name ? owner : std::string_view();
}

// What one directory holds that a walk visits: its subdirectories and its entries with the names
// of the kinds listed, sorted by name in byte order, and the directory itself, kept open while its
// entries are visited so that each can be reached by its name alone. The names share one buffer,
// each ended by a NUL, so that a directory of thousands of pictures costs a few allocations rather
// than one per entry, and sorting moves small records instead of strings.
class Listing {
 public:
  struct Entry {
    uint32_t offset;  // of the name in names_
    uint32_t size;
    bool is_dir;
    bool leftover = false;
    Kind kind = Kind::kNone;
    bool link = false;
  };

  explicit Listing(DIR* dir) : dir_(dir) {}

  void Add(std::string_view name, bool is_dir, bool leftover = false, Kind kind = Kind::kNone,
           bool link = false) {
    entries_.push_back({static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()),
                        is_dir, leftover, kind, link});
    names_ += name;
    names_ += '\0';
    has_leftovers_ |= leftover;
  }
  void Sort() {
    // std::string_view compares its characters as unsigned char: byte order.
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
  }
  // After Sort: keeps only the leftovers whose picture, or whose sidecar's picture, is listed.
  void DropOrphanLeftovers() {
    if (!has_leftovers_) return;
    auto is_listed = [this](std::string_view picture) {
      auto it =
          std::lower_bound(entries_.begin(), entries_.end(), picture,
                           [this](const Entry& e, std::string_view n) { return name(e) < n; });
      return it != entries_.end() && name(*it) == picture && !it->is_dir && !it->leftover;
    };
    auto listed = [&](std::string_view target) {
      const std::string_view owner = SidecarOwner(target);
      return is_listed(target) || (!owner.empty() && is_listed(owner));
    };
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (const Entry& e : entries_) {
      if (!e.leftover) {
        kept.push_back(e);
        continue;
      }
      const std::vector<std::string_view> targets = atomicfile::PendingTargets(name(e));
      if (std::any_of(targets.begin(), targets.end(), listed)) kept.push_back(e);
    }
    entries_ = std::move(kept);
  }
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view name(const Entry& e) const {
    return std::string_view(names_).substr(e.offset, e.size);
  }
  const char* c_name(const Entry& e) const { return names_.c_str() + e.offset; }
  // The directory's descriptor; -1 when it could not be opened, and then there are no entries.
  int fd() const { return dir_ ? ::dirfd(dir_.get()) : -1; }
  // Whether every entry was read: it could be opened, and reading did not fail part-way.
  bool complete() const { return dir_ && complete_; }
  void SetIncomplete() { complete_ = false; }

 private:
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir_;
  std::string names_;
  std::vector<Entry> entries_;
  bool has_leftovers_ = false;
  bool complete_ = true;
};

// Whether name may be a pending file of a file of one of the kinds, or of its sidecar.
bool PendingOfAKind(std::string_view name, uint8_t kinds) {
  for (std::string_view target : atomicfile::PendingTargets(name)) {
    if (Listed(KindOf(target), kinds)) return true;
    if (const std::string_view owner = SidecarOwner(target); !owner.empty()) {
      if (Listed(KindOf(owner), kinds)) return true;
    }
  }
  return false;
}

// The subdirectories and the names of the kinds listed of the directory name in parent, sorted;
// those read before a failure count. A directory that has become a symbolic link since it was
// listed is not followed.
Listing ReadDir(int parent, const char* name, uint8_t kinds, bool leftovers) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Listing(nullptr);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return Listing(nullptr);
  }
  Listing listing(d);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) listing.SetIncomplete();
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not say; only then does an entry cost a status query.
      struct stat st;
      const bool known = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      is_dir = known && S_ISDIR(st.st_mode);
      link = !known || S_ISLNK(st.st_mode);
    }
    if (is_dir) {
      listing.Add(name, true);
    } else if (const Kind kind = KindOf(name); Listed(kind, kinds)) {
      listing.Add(name, false, false, kind, link);
    } else if (leftovers && PendingOfAKind(name, kinds)) {
      listing.Add(name, false, true);
    }
  }
  listing.Sort();
  listing.DropOrphanLeftovers();
  return listing;
}

// Splits a cleaned path into its elements; the root "/" and "" (for ".") have none.
std::vector<std::string_view> Elements(std::string_view clean) {
  std::vector<std::string_view> out;
  if (!clean.empty() && clean.front() == '/') clean.remove_prefix(1);
  while (!clean.empty()) {
    size_t slash = clean.find('/');
    out.push_back(clean.substr(0, slash));
    if (slash == std::string_view::npos) break;
    clean.remove_prefix(slash + 1);
  }
  return out;
}

// The first element of path expressed relative to root, worked out lexically: "." for root
// itself, ".." for a path outside it, nullopt when there is no relative form (one absolute and
// the other not, or a root that climbs above where path starts).
std::optional<std::string> FirstRelativeElement(std::string_view root, std::string_view path) {
  std::string base = CleanPath(root);
  const std::string target = CleanPath(path);
  if (base == target) return ".";
  if (base == ".") base.clear();
  const bool base_abs = !base.empty() && base.front() == '/';
  const bool target_abs = !target.empty() && target.front() == '/';
  if (base_abs != target_abs) return std::nullopt;
  const std::vector<std::string_view> b = Elements(base);
  const std::vector<std::string_view> t = Elements(target);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) ++i;
  if (i < b.size()) {
    if (b[i] == "..") return std::nullopt;
    return "..";
  }
  return std::string(t[i]);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == y; });
}

// What stands before an immediate child's name in its path: the cleaned root and a slash.
std::string ChildPrefix(const std::string& root) {
  const std::string clean = CleanPath(root);
  return clean == "." ? "" : clean == "/" ? "/" : clean + "/";
}

}  // namespace

Watcher::Watcher(std::string root, const std::vector<std::string>& skip_dirs,
                 std::initializer_list<Kind> kinds)
    : root_(std::move(root)), skip_(skip_dirs.begin(), skip_dirs.end()) {
  for (Kind k : kinds) kinds_ |= static_cast<uint8_t>(k);
}

Watcher New(std::string dir, const std::vector<std::string>& skip_dirs,
            std::initializer_list<Kind> kinds) {
  return Watcher(std::move(dir), skip_dirs, kinds);
}

bool Watcher::skipped(std::string_view path) const {
  std::optional<std::string> first = FirstRelativeElement(root_, path);
  return !first || skip_.contains(*first);
}

std::vector<std::string> Watcher::Scan() const {
  std::vector<std::string> out;
  Scan([&out](const Entry& e) { out.push_back(e.path); });
  return out;
}

struct Watcher::Hooks {
  const std::function<void(const Entry&)>& visit;
  const std::function<void(const std::string&)>& leftover;
  Recall* recall;
  std::string prefix;  // what stands before the name of an immediate child of root in its path
};

void Watcher::Scan(const std::function<void(const Entry& entry)>& visit,
                   const std::function<void(const std::string& path)>& leftover,
                   Recall* recall) const {
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    // A root that is a file (or a link, not followed) is an entry like any other.
    const Kind kind = KindOf(root_);
    if (!skipped(root_) && Listed(kind, kinds_)) {
      visit(Entry{root_, AT_FDCWD, root_.c_str(), kind, S_ISLNK(st.st_mode)});
    }
    return;
  }
  std::string dir = CleanPath(root_);
  Walk(AT_FDCWD, root_.c_str(), dir, true, Hooks{visit, leftover, recall, ChildPrefix(root_)});
}

std::vector<std::string> Watcher::Directories() const {
  std::vector<std::string> out = {root_};
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  const std::string prefix = ChildPrefix(root_);
  const Listing listing = ReadDir(AT_FDCWD, root_.c_str(), kinds_, false);
  for (const Listing::Entry& e : listing.entries()) {
    const std::string_view name = listing.name(e);
    if (e.is_dir && !skip_.contains(name)) out.push_back(prefix + std::string(name));
  }
  return out;
}

// Visits the listed files under dir, the directory named name in the open directory parent (root
// itself when top); dir is used as a buffer for the paths of its entries and is given back
// unchanged. Only an immediate child of root can be skipped, and the skip test on its path comes
// down to its name.
void Watcher::Walk(int parent, const char* name, std::string& dir, bool top,
                   const Hooks& hooks) const {
  const size_t len = dir.size();
  const std::string saved = top ? dir : std::string();
  // dir becomes the path of its entry named child_name, and leave gives it back.
  auto enter = [&](std::string_view child_name) {
    if (top) {
      dir = hooks.prefix;
    } else {
      dir.resize(len);
      dir += '/';
    }
    dir += child_name;
  };
  auto leave = [&] {
    if (top) {
      dir = saved;
    } else {
      dir.resize(len);
    }
  };

  // The status that a recall compares is taken before the listing, so that whatever changes
  // the directory during the walk shows in its status next time.
  struct stat st;
  const bool known = hooks.recall != nullptr &&
                     ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  if (known) {
    if (const std::vector<std::string>* subdirs = hooks.recall->Recalled(kinds_, dir, st)) {
      for (const std::string& sub : *subdirs) {
        if (top && skip_.contains(sub)) continue;
        enter(sub);
        // No descriptor of dir is open: the subdirectory is reached by its path.
        const std::string path = dir;
        Walk(AT_FDCWD, path.c_str(), dir, false, hooks);
      }
      leave();
      return;
    }
  }

  Listing listing = ReadDir(parent, name, kinds_, hooks.leftover != nullptr);
  if (known && listing.fd() >= 0) {
    // Another directory may have taken the name between the status query and the opening.
    struct stat opened;
    if (::fstat(listing.fd(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      listing.SetIncomplete();
    }
  }
  std::vector<std::string_view> subdirs;
  for (const Listing::Entry& e : listing.entries()) {
    const std::string_view entry_name = listing.name(e);
    if (top && skip_.contains(entry_name)) continue;
    enter(entry_name);
    if (e.leftover) {
      hooks.leftover(dir);
    } else if (e.is_dir) {
      if (known) subdirs.push_back(entry_name);
      Walk(listing.fd(), listing.c_name(e), dir, false, hooks);
    } else {
      hooks.visit(Entry{dir, listing.fd(), listing.c_name(e), e.kind, e.link});
    }
  }
  leave();
  if (known) hooks.recall->Listed(kinds_, dir, st, subdirs, listing.complete());
}

bool IsJPEG(std::string_view path) { return KindOf(path) == Kind::kJpeg; }

Kind KindOf(std::string_view path) {
  // No extension holds a "." or a "/", so a path ending in one ends in its final element's
  // extension.
  auto ends_with = [path](std::string_view ext) {
    return path.size() >= ext.size() && EqualFold(path.substr(path.size() - ext.size()), ext);
  };
  if (ends_with(".jpg") || ends_with(".jpeg")) return Kind::kJpeg;
  if (ends_with(".dng")) return Kind::kRaw;
  for (std::string_view ext : {".mp4", ".mov", ".m4v", ".3gp"}) {
    if (ends_with(ext)) return Kind::kVideo;
  }
  if (ends_with(".webm") || ends_with(".mkv")) return Kind::kMatroska;
  return Kind::kNone;
}

std::string SidecarName(Kind kind, std::string_view name) {
  if (kind != Kind::kMatroska) return {};
  std::string sidecar(name);
  sidecar += kSidecarExtension;
  return sidecar;
}

}  // namespace lodemark::watch
