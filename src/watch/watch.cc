#include "watch/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/path.h"

namespace lodemark::watch {
namespace {

struct Entry {
  std::string name;
  bool is_dir;
};

// The entries of dir, sorted by name in byte order; those read before a failure count. A
// directory that has become a symbolic link since it was listed is not followed.
std::vector<Entry> ReadDir(const std::string& dir) {
  std::vector<Entry> entries;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return entries;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not say; only then does an entry cost a status query.
      struct stat st;
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  // std::string compares its characters as unsigned char: byte order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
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

}  // namespace

Watcher::Watcher(std::string root, const std::vector<std::string>& skip_dirs)
    : root_(std::move(root)), skip_(skip_dirs.begin(), skip_dirs.end()) {}

Watcher New(std::string dir, const std::vector<std::string>& skip_dirs) {
  return Watcher(std::move(dir), skip_dirs);
}

bool Watcher::skipped(std::string_view path) const {
  std::optional<std::string> first = FirstRelativeElement(root_, path);
  return !first || skip_.contains(*first);
}

std::vector<std::string> Watcher::Scan() const {
  std::vector<std::string> out;
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) return out;
  if (!S_ISDIR(st.st_mode)) {
    // A root that is a file (or a link, not followed) is an entry like any other.
    if (!skipped(root_) && IsJPEG(root_)) out.push_back(root_);
    return out;
  }
  const std::string clean = CleanPath(root_);
  std::string prefix = clean == "." ? "" : clean == "/" ? "/" : clean + "/";
  for (const Entry& e : ReadDir(root_)) {
    // Only an immediate child of root can be skipped, and the skip test on its path comes down
    // to its name.
    if (skip_.contains(e.name)) continue;
    std::string path = prefix + e.name;
    if (e.is_dir) {
      Walk(path, out);
    } else if (IsJPEG(e.name)) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

// Appends the JPEG files under dir, a directory below root; dir is used as a buffer for the
// paths of its entries and is given back unchanged.
void Watcher::Walk(std::string& dir, std::vector<std::string>& out) const {
  const std::vector<Entry> entries = ReadDir(dir);
  const size_t len = dir.size();
  for (const Entry& e : entries) {
    dir.resize(len);
    dir += '/';
    dir += e.name;
    if (e.is_dir) {
      Walk(dir, out);
    } else if (IsJPEG(e.name)) {
      out.push_back(dir);
    }
  }
  dir.resize(len);
}

bool IsJPEG(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return EqualFold(ext, ".jpg") || EqualFold(ext, ".jpeg");
}

}  // namespace lodemark::watch
