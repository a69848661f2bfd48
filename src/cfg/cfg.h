// The effective configuration of a run: compiled defaults, overridden key by key by YAML files.
//
// Without an explicit file, the files of the search list are merged in order (later files
// override earlier keys): each data directory's "lodemark/config.yaml", then
// "/etc/lodemark/config.yaml", then the user's own file in the config home, which is first
// written with commented defaults when it does not exist yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "base/xdg.h"

namespace lodemark::cfg {

// When a pass outcome is posted as a notification. kUnknown stands for an unrecognised word and
// is never stored in a Config.
enum class NotifyMode { kUnknown, kNever, kError, kAlways, kChange };

// "never", "error", "always", "change"; "" for kUnknown.
std::string_view Word(NotifyMode mode);

// Lenient: white space around is ignored, case too, and "-" or " " count as "_". So "Off",
// "none", "on_error", "On-Error" and "on change" are all understood; "yes", "true" and "1" are
// not (kUnknown).
NotifyMode ParseNotify(std::string_view word);

// A yes/no word, white space around and case ignored: "true", "yes", "on" or "false", "no",
// "off"; nullopt for anything else.
std::optional<bool> ParseBool(std::string_view word);

// Whether a pass that failed or changed something (tagged at least one file) is posted.
bool Want(NotifyMode mode, bool failed, bool changed);

// Which positioning service a pass asks: the GeoClue 0.x providers first and GeoClue 2 when
// none of them is there (kAuto), the providers only, or GeoClue 2 only.
enum class Positioning { kAuto, kGeoclue0, kGeoclue2 };

// "auto", "geoclue0", "geoclue2".
std::string_view Word(Positioning p);

// One of the three words, case and white space around ignored; anything else is an error
// naming the key and the accepted words.
Result<Positioning> ParsePositioning(std::string_view word);

struct Config {
  std::string dir;                     // scanned for pictures
  std::vector<std::string> skip_dirs;  // immediate children of dir left out of the scan
  Duration max_age{};                  // only pictures younger than this are tagged
  Duration scan_every{};               // period of the user timer
  Duration gps_timeout{};              // time limit for a position fix
  NotifyMode notify = NotifyMode::kUnknown;
  bool watch = false;  // -install also sets up the path unit that scans on every saved photo
  Positioning positioning = Positioning::kAuto;
  // Scanned for videos by the same rules as dir; empty: videos are not looked at.
  std::string video_dir;
  // WebM and Matroska recordings under video_dir are listed, their position going into an XMP
  // sidecar beside them; false: they are not looked at.
  bool sidecars = false;
  std::string source;  // where the values came from, for the start-of-pass log line
};

// The compiled defaults: dir is the Pictures user directory (else "~/Pictures", unexpanded),
// skip_dirs "Default" and "Screenshots", max_age 2h, scan_every 5m, gps_timeout 15m, notify
// change, watch true, positioning auto, video_dir the Videos user directory (else "~/Videos",
// unexpanded), sidecars true; source empty.
Config Default(const UserDirs& dirs);

// The effective configuration, with source set and dir and video_dir expanded (ExpandPath).
//
// With config_path given, only that file is merged over the defaults and any failure (a missing
// file included) is returned as it is; source is config_path. With config_path empty, the user
// file is written first when missing (a failure to write it is only recorded in source), then
// every file of the search list that exists is merged; the first failing file ends loading
// with an error "<path>: <reason>". Nothing but the user file is ever written.
Result<Config> Load(const std::string& config_path, const UserDirs& dirs);

// The user's configuration file, config_home/lodemark/config.yaml; "" without a config home.
std::string UserPath(const UserDirs& dirs);

// path trimmed; "~" alone becomes home, "~/rest" home joined with rest (cleaned). Anything else,
// "~user/..." and "$HOME/..." included, is returned trimmed but otherwise as it is.
std::string ExpandPath(std::string_view path, const std::string& home);

}  // namespace lodemark::cfg
