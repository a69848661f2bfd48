// The pieces of configuration loading below Load, open to the tests.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "base/xdg.h"
#include "cfg/cfg.h"

namespace lodemark::cfg {

// The commented configuration written as the user file on first run. Its value lines are the
// compiled defaults, except that dir is "~/Pictures" whatever the Pictures directory is, and
// video_dir "~/Videos" whatever the Videos directory is.
extern const std::string_view kDefaultConfigText;

// One YAML file as read: a key that is absent or null is unset. A duration key whose value is
// empty text is also unset (it is ignored rather than refused).
struct FileConfig {
  std::optional<std::string> dir = {};
  std::optional<std::vector<std::string>> skip_dirs = {};
  std::optional<Duration> max_age = {};
  std::optional<Duration> scan_every = {};
  std::optional<Duration> gps_timeout = {};
  std::optional<std::string> notify = {};
  std::optional<std::string> watch = {};
  std::optional<Positioning> positioning = {};
  std::optional<std::string> video_dir = {};
  std::optional<std::string> sidecars = {};
};

// Decodes one configuration document. Every scalar reads as its text ("off" stays "off");
// null entries of skip_dirs are dropped; keys outside the list are ignored. Errors: malformed
// YAML, a top level that is not a mapping, a mapping or sequence where text is expected, a
// scalar or mapping where the list is expected, a listed key given twice, the duration
// errors of decodeDuration and a positioning word that ParsePositioning refuses. Never throws.
Result<FileConfig> decode(std::string_view yaml);

// The value of the duration key named key: a scalar whose text, trimmed, is empty (nullopt) or a
// positive duration ("90m", "1h30m", "1.5h"; else "duration must be positive"). ParseDuration's
// errors pass unchanged; a sequence or mapping is a decoding error naming key and line.
Result<std::optional<Duration>> decodeDuration(const YAML::Node& node, std::string_view key);

// Merges fc into config: a dir that is not blank (trimmed), a skip_dirs list even when empty, a
// positive duration, a recognised notify word, a recognised watch word (ParseBool), a
// positioning, a video_dir (trimmed; blank turns videos off), a recognised sidecars word
// (ParseBool). source is not touched.
void merge(Config& config, const FileConfig& fc);

// Reads the file at path, decodes and merges it. Errors: the read's ("open <path>: ...",
// "read <path>: is a directory", "read <path>: not a regular file" for a FIFO or device,
// "read <path>: file too large" beyond 1 MiB), or decode's; config is then unchanged.
Status apply(Config& config, const std::string& path);

// The search list, in merge order.
std::vector<std::string> searchPaths(const UserDirs& dirs);

// Load without an explicit file, over the given search list (searchPaths in production).
Result<Config> loadSearchList(const UserDirs& dirs, const std::vector<std::string>& paths);

// Writes kDefaultConfigText to UserPath (permission 0644, its directory 0755) unless something
// already exists there. Returns the path written, "" when nothing was. Errors: "no home/config
// dir" without a config home, the status query's, the directory creation's or the write's; a
// partly written file is removed again.
Result<std::string> ensureUserConfig(const UserDirs& dirs);

}  // namespace lodemark::cfg
