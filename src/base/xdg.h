// The per-user directories, resolved once at process start from the environment and passed down
// as a plain value. A candidate directory counts only when, after expanding a leading "~" or
// "$HOME", it is not empty and absolute; directories that resolve to nothing are empty text.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lodemark {

struct UserDirs {
  std::string home;                    // HOME, else "/"
  std::string config_home;             // XDG_CONFIG_HOME, else home/.config
  std::string cache_home;              // XDG_CACHE_HOME, else home/.cache
  std::vector<std::string> data_dirs;  // XDG_DATA_DIRS, else /usr/local/share:/usr/share
  std::string pictures;                // XDG_PICTURES_DIR, else user-dirs.dirs, else home/Pictures
  std::string videos;                  // XDG_VIDEOS_DIR, else user-dirs.dirs, else home/Videos
};

using GetEnv = std::function<const char*(const char*)>;

// Reads HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_DIRS, XDG_PICTURES_DIR,
// XDG_VIDEOS_DIR and the entries of those two in config_home/user-dirs.dirs.
UserDirs ResolveUserDirs(const GetEnv& getenv);
UserDirs ResolveUserDirs();  // from the process environment

}  // namespace lodemark
