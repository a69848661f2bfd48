/*
 * Turns environment variables and the user-dirs.dirs file into one UserDirs value. Candidate texts
 * pass through one expansion and check that gives empty text on refusal, and empty text is what
 * sends the resolver on to the next source. HOME is settled first because expansions and fallbacks
 * build on it, and config_home before pictures and videos because the file is looked up there.
 */
#include "base/xdg.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "base/path.h"

namespace lodemark {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A leading "~" or "$HOME" expanded; "" when the result is empty or relative.
std::string Candidate(std::string_view value, const std::string& home) {
  std::string out;
  if (value.starts_with("~")) {
    out = JoinPath(home, value.substr(1));
  } else if (value.starts_with("$HOME")) {
    out = JoinPath(home, value.substr(5));
  } else {
    // Kept as written, while the joined forms come out cleaned; "/a/" and "/a" therefore count as
    // two different directories.
    out = std::string(value);
  }
  // With a relative HOME such as "u", "~/x" becomes "u/x" and is refused here.
  if (out.empty() || out[0] != '/') return "";
  return out;
}

std::string FromEnv(const GetEnv& getenv, const char* name, const std::string& home) {
  const char* v = getenv(name);
  return v == nullptr ? "" : Candidate(v, home);
}

// The entry named wanted (XDG_PICTURES_DIR, XDG_VIDEOS_DIR) of a user-dirs.dirs file; "" when
// missing or unreadable.
std::string FromUserDirs(const std::string& path, std::string_view wanted,
                         const std::string& home) {
  static constexpr std::string_view kKnown[] = {
      "XDG_DESKTOP_DIR",  "XDG_DOWNLOAD_DIR", "XDG_DOCUMENTS_DIR", "XDG_MUSIC_DIR",
      "XDG_PICTURES_DIR", "XDG_VIDEOS_DIR",   "XDG_TEMPLATES_DIR", "XDG_PUBLICSHARE_DIR"};
  std::ifstream in(path);
  if (!in) return "";
  std::string result;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return "";  // such a file is not read at all
    std::string_view l = Trim(line);
    if (l.empty() || l[0] == '#' || !l.starts_with("XDG_")) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(l.substr(0, eq));
    std::string_view value = l.substr(eq + 1);
    // A second '=' ends the value: "$HOME/a=b" in quotes loses its closing quote and is skipped
    // below.
    if (size_t next = value.find('='); next != std::string_view::npos)
      value = value.substr(0, next);
    value = Trim(value);
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) continue;
    // Two quotes with nothing between them are only two characters, so an empty entry leaves an
    // earlier result standing.
    if (value.size() < 3 || value[0] != '"') continue;
    size_t close = value.find('"', 1);
    if (close == std::string_view::npos) continue;
    // The last well-formed entry wins, even when its path is refused and the result becomes empty.
    if (name == wanted) result = Candidate(value.substr(1, close - 1), home);
  }
  // The loop ends alike at the end of the file and on a read error; after an error, what was found
  // so far is dropped.
  if (in.bad()) return "";
  return result;
}

}  // namespace

UserDirs ResolveUserDirs(const GetEnv& getenv) {
  UserDirs d;
  const char* home = getenv("HOME");
  d.home = (home == nullptr || *home == '\0') ? "/" : home;

  d.config_home = FromEnv(getenv, "XDG_CONFIG_HOME", d.home);
  if (d.config_home.empty()) d.config_home = Candidate(JoinPath(d.home, ".config"), d.home);
  d.cache_home = FromEnv(getenv, "XDG_CACHE_HOME", d.home);
  if (d.cache_home.empty()) d.cache_home = Candidate(JoinPath(d.home, ".cache"), d.home);

  // Given "/a::b:/a", this adds "/a", refuses the empty and the relative element, and passes over
  // the repeat, so the order of first appearance is kept.
  auto add_data_dirs = [&](std::string_view list) {
    while (true) {
      size_t colon = list.find(':');
      std::string dir = Candidate(list.substr(0, colon), d.home);
      if (!dir.empty() &&
          std::find(d.data_dirs.begin(), d.data_dirs.end(), dir) == d.data_dirs.end()) {
        d.data_dirs.push_back(dir);
      }
      // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
      // and loop forever.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  };
  if (const char* v = getenv("XDG_DATA_DIRS")) add_data_dirs(v);
  // Applies also when the variable was set but no element of it counted.
  if (d.data_dirs.empty()) add_data_dirs("/usr/local/share:/usr/share");

  auto user_dir = [&](const char* name, const char* fallback) {
    std::string dir = FromEnv(getenv, name, d.home);
    // Without this check an empty config_home would make the path plain "user-dirs.dirs", read
    // from the working directory.
    if (dir.empty() && !d.config_home.empty()) {
      dir = FromUserDirs(JoinPath(d.config_home, "user-dirs.dirs"), name, d.home);
    }
    if (dir.empty()) dir = Candidate(JoinPath(d.home, fallback), d.home);
    return dir;
  };
  d.pictures = user_dir("XDG_PICTURES_DIR", "Pictures");
  d.videos = user_dir("XDG_VIDEOS_DIR", "Videos");
  return d;
}

UserDirs ResolveUserDirs() {
  return ResolveUserDirs([](const char* name) { return std::getenv(name); });
}

}  // namespace lodemark
