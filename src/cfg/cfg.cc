/*
 * Builds the settings of a run by layering YAML files over compiled defaults. For each file, apply
 * reads the text, decode turns it into a FileConfig whose unset fields mean that the file gave no
 * value, and merge copies over just the fields that are set. This is how a later file can override
 * one key and leave the others as earlier layers had them. Load chooses between one explicit file
 * and the search list; on both routes a leading "~" is expanded after the last merge, so defaults
 * and file values are treated alike.
 */
#include "cfg/cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <set>

#include "base/fsutil.h"
#include "base/path.h"
#include "cfg/cfg_internal.h"

namespace lodemark::cfg {

using namespace std::chrono_literals;

// The value lines mirror Default; a test checks that loading this text gives the defaults.
const std::string_view kDefaultConfigText =
    R"(# lodemark — geotag JPEGs under Pictures once GPS has any usable lock.
#
# Load order (later files override earlier keys):
#   1. compiled defaults (this file)
#   2. /usr/share/lodemark/config.yaml
#   3. /etc/lodemark/config.yaml
#   4. ~/.config/lodemark/config.yaml   (created on first run)
#
# -config PATH loads only that file, after the defaults.

# Directory watched recursively for new JPEGs.
dir: ~/Pictures

# Immediate children of dir that are not touched (stock wallpapers, screenshots).
skip_dirs:
  - Default
  - Screenshots

# Only JPEGs newer than this are tagged; older photos are left untouched.
max_age: 2h

# How often the user systemd timer starts a scan; the process exits afterward.
scan_every: 5m

# How long GPS stays on while waiting for a lock. After that, GPS is released
# until the next scan, even if files are still untagged.
gps_timeout: 15m

# Desktop notification after each scan:
#   change — files were tagged, or a scan/GPS/write failed
#   always — every scan, even if nothing needed GPS
#   error  — only when scan, GPS or a write failed
#   never  — off
notify: change

# Start a scan as soon as a photo is saved into dir or one of its folders
# (a systemd path unit, set up by -install: run -install again after adding
# a folder). false: only the timer starts scans.
watch: true

# Where positions come from:
#   auto     — the GeoClue 0.x providers (Hybris, MLSDB) on the session bus;
#              GeoClue 2 on the system bus when there are none
#   geoclue0 — the GeoClue 0.x providers only
#   geoclue2 — GeoClue 2 only
positioning: auto

# Directory scanned the same way for new videos (.mp4, .mov, .m4v, .3gp);
# their position goes into the movie's own location fields. Empty ("") turns
# videos off.
video_dir: ~/Videos

# WebM and Matroska recordings under video_dir (.webm, .mkv) get their position
# in an XMP sidecar beside them (VID.mkv.xmp), as no reader takes one from
# inside such a file. false: they are not looked at.
sidecars: true
)";

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Returns a view into s, so the result lives only as long as the text behind it. For " 5m " the
// first kept index is 1 and the last is 2, giving length 2 - 1 + 1 = 2.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  // Blank input ends here, so the second search below is sure to find a character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// "line N: " with the reader's one-based line number.
std::string LineOf(const YAML::Node& node) {
  return "line " + std::to_string(node.Mark().line + 1) + ": ";
}

// Names what was found in the user's terms for Mismatch; a null or undefined node falls to the
// default and reads as "nothing".
std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "text";
    default:
      return "nothing";
  }
}

Error Mismatch(const YAML::Node& node, std::string_view key, std::string_view expected) {
  return Error("yaml: " + LineOf(node) + std::string(key) + ": expected " + std::string(expected) +
               ", found " + std::string(KindName(node)));
}

// Any scalar reads as its text, whatever type a YAML reader might guess for it.
Result<std::string> Text(const YAML::Node& node, std::string_view key) {
  // yaml-cpp gives null a type of its own, not scalar, so a null value would be refused here.
  // DecodeMapping and TextList therefore drop nulls before asking for text.
  if (!node.IsScalar()) return Mismatch(node, key, "text");
  return node.Scalar();
}

Result<std::vector<std::string>> TextList(const YAML::Node& node, std::string_view key) {
  if (!node.IsSequence()) return Mismatch(node, key, "a list");
  std::vector<std::string> out;
  for (const YAML::Node& entry : node) {
    // A bare "-" in the list parses as null and is skipped; an entry written as "" is a scalar and
    // stays in the list as empty text.
    if (entry.IsNull()) continue;
    // The entry is passed rather than the list, so the error gives the line of the offending
    // entry.
    if (!entry.IsScalar()) return Mismatch(entry, key, "text entries");
    out.push_back(entry.Scalar());
  }
  return out;
}

// Joins a decoder to its field in one expression: on failure the error is passed on and the field
// keeps what it had.
template <class T>
Status Assign(Result<T> decoded, std::optional<T>& field) {
  if (!decoded) return std::move(decoded).error();
  field = std::move(*decoded);
  return {};
}

// One listed key's value, not null, into its field.
Status DecodeValue(std::string_view key, const YAML::Node& value, FileConfig& fc) {
  if (key == "dir") return Assign(Text(value, key), fc.dir);
  if (key == "skip_dirs") return Assign(TextList(value, key), fc.skip_dirs);
  // The words for notify, watch and sidecars are kept as raw text here. They are interpreted in
  // merge, where an unknown word leaves the earlier layer's value in place instead of failing the
  // file.
  if (key == "notify") return Assign(Text(value, key), fc.notify);
  if (key == "watch") return Assign(Text(value, key), fc.watch);
  if (key == "video_dir") return Assign(Text(value, key), fc.video_dir);
  if (key == "sidecars") return Assign(Text(value, key), fc.sidecars);
  // Unlike the other word settings, this one is parsed while decoding, so an unknown word makes
  // the whole file fail. ParsePositioning has no node to look at, hence the line number is added
  // here.
  if (key == "positioning") {
    Result<std::string> text = Text(value, key);
    if (!text) return std::move(text).error();
    Result<Positioning> p = ParsePositioning(*text);
    if (!p) return Error("yaml: " + LineOf(value) + p.error().message());
    fc.positioning = *p;
    return {};
  }
  // Whatever key was not handled above ends up as a duration, with gps_timeout as the last resort.
  // A new name in kKeys thus needs its own branch before this point, or its value would land in
  // gps_timeout.
  std::optional<Duration>& field = key == "max_age"      ? fc.max_age
                                   : key == "scan_every" ? fc.scan_every
                                                         : fc.gps_timeout;
  Result<std::optional<Duration>> d = decodeDuration(value, key);
  if (!d) return std::move(d).error();
  field = *d;  // empty text leaves it unset
  return {};
}

Result<FileConfig> DecodeMapping(const YAML::Node& root) {
  FileConfig fc;
  if (root.IsNull()) return fc;  // empty or comment-only file
  if (!root.IsMap()) {
    return Error("yaml: " + LineOf(root) + "expected a mapping of settings, found " +
                 std::string(KindName(root)));
  }
  // The names are matched exactly, letter case included, so "Dir" counts as an unknown key and is
  // ignored. The position in this array also indexes first_line.
  static constexpr std::string_view kKeys[] = {"dir",         "skip_dirs", "max_age", "scan_every",
                                               "gps_timeout", "notify",    "watch",   "positioning",
                                               "video_dir",   "sidecars"};
  int first_line[std::size(kKeys)] = {};  // one-based; 0 while the key has not been seen
  for (const auto& entry : root) {
    const YAML::Node& k = entry.first;
    const YAML::Node& v = entry.second;
    if (!k.IsScalar()) continue;
    size_t i = 0;
    while (i < std::size(kKeys) && kKeys[i] != k.Scalar()) ++i;
    if (i == std::size(kKeys)) continue;  // not ours
    const std::string_view key = kKeys[i];
    if (first_line[i] != 0) {
      return Error("yaml: " + LineOf(k) + "mapping key \"" + std::string(key) +
                   "\" already defined at line " + std::to_string(first_line[i]));
    }
    // Noted before the null check, so a key first given without a value and then again with one is
    // still reported as a duplicate.
    first_line[i] = k.Mark().line + 1;
    if (v.IsNull()) continue;

    if (Status s = DecodeValue(key, v, fc); !s) return std::move(s).error();
  }
  return fc;
}

// No configuration comes near this; it bounds what a device file in the wrong place can cost.
constexpr size_t kMaxConfigSize = 1 << 20;

// The whole file: "open <path>: ..." or "read <path>: ..." on failure. A FIFO or a device in
// place of a file is refused rather than waited on or read without end.
Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; otherwise it would hang
  // here before the type check could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  struct stat st;
  int err = 0;
  // Asks about the open descriptor, not the path, so the answer concerns the very object that is
  // read below. On failure err is set and the read loop is skipped.
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {  // a directory fails in read
    ::close(fd);
    return Error("read " + path + ": not a regular file");
  }
  std::string data;
  char buf[8192];
  while (err == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Tested after each append, so memory use stays within one buffer of the limit. A file of
    // exactly 1048576 bytes is accepted and one of 1048577 is refused.
    if (data.size() > kMaxConfigSize) err = EFBIG;
  }
  ::close(fd);
  if (err != 0) return Error::FromErrno(err, "read", path);
  return data;
}

// Creates path with data, never replacing anything that appears there meanwhile. Returns false
// (and no error) when the path exists. A failed write removes what was created, so that a
// truncated file cannot break every later run.
Result<bool> CreateFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the existence check and the creation one step. It also refuses a symbolic link at
  // path, even a dangling one, which then counts as existing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  int err = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too. An error from
  // the loop is kept in preference, being the earlier one.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return Error::FromErrno(err, "write", path);
  }
  return true;
}

// The configuration's words are read without surrounding blanks and in any letter case.
std::string Folded(std::string_view word) {
  // Only the ASCII letters are folded, which keeps the result independent of the locale.
  std::string w(Trim(word));
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return w;
}

}  // namespace

std::string_view Word(NotifyMode mode) {
  switch (mode) {
    case NotifyMode::kNever:
      return "never";
    case NotifyMode::kError:
      return "error";
    case NotifyMode::kAlways:
      return "always";
    case NotifyMode::kChange:
      return "change";
    case NotifyMode::kUnknown:
      break;
  }
  return "";
}

NotifyMode ParseNotify(std::string_view word) {
  std::string w = Folded(word);
  for (char& c : w) {
    // Runs after trimming, so only separators inside the word are changed: " On-Error " folds to
    // "on-error" and becomes "on_error". Each character is replaced singly, so two blanks between
    // the words give two underscores and no match.
    if (c == '-' || c == ' ') c = '_';
  }
  if (w == "no" || w == "off" || w == "none" || w == "never") return NotifyMode::kNever;
  if (w == "on" || w == "all" || w == "always") return NotifyMode::kAlways;
  if (w == "error" || w == "errors" || w == "on_error") return NotifyMode::kError;
  if (w == "change" || w == "changed" || w == "on_change") return NotifyMode::kChange;
  return NotifyMode::kUnknown;
}

std::optional<bool> ParseBool(std::string_view word) {
  const std::string w = Folded(word);
  if (w == "true" || w == "yes" || w == "on") return true;
  if (w == "false" || w == "no" || w == "off") return false;
  return std::nullopt;
}

std::string_view Word(Positioning p) {
  switch (p) {
    case Positioning::kGeoclue0:
      return "geoclue0";
    case Positioning::kGeoclue2:
      return "geoclue2";
    case Positioning::kAuto:
      break;
  }
  return "auto";
}

Result<Positioning> ParsePositioning(std::string_view word) {
  const std::string w = Folded(word);
  // Compares against Word, so the accepted spellings are those that are printed. A new enumerator
  // has to be added to this list to be recognised.
  for (Positioning p : {Positioning::kAuto, Positioning::kGeoclue0, Positioning::kGeoclue2}) {
    if (w == Word(p)) return p;
  }
  // Quotes the word as the user typed it, not the folded form.
  return Error("positioning: expected auto, geoclue0 or geoclue2, found \"" + std::string(word) +
               "\"");
}

bool Want(NotifyMode mode, bool failed, bool changed) {
  switch (mode) {
    case NotifyMode::kAlways:
      return true;
    case NotifyMode::kError:
      return failed;
    case NotifyMode::kChange:
      // Failures are posted in this mode too, even when no file was changed.
      return failed || changed;
    case NotifyMode::kNever:
    case NotifyMode::kUnknown:
      break;
  }
  return false;
}

std::string ExpandPath(std::string_view path, const std::string& home) {
  const std::string_view p = Trim(path);
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  // With no home known, "~" stands for the root directory, so "~/Pictures" becomes a path under
  // "/".
  const std::string h = home.empty() ? "/" : home;
  if (p == "~") return h;
  // Dropping both characters of "~/" leaves a relative rest to join: "~/Pictures" with home
  // "/home/u" passes "Pictures".
  return JoinPath(h, p.substr(2));
}

Config Default(const UserDirs& dirs) {
  Config c;
  // The "~" is left in place here; Load and loadSearchList expand it once the files have been
  // merged.
  c.dir = dirs.pictures.empty() ? "~/Pictures" : dirs.pictures;
  c.skip_dirs = {"Default", "Screenshots"};
  c.max_age = 2h;
  c.scan_every = 5min;
  c.gps_timeout = 15min;
  c.notify = NotifyMode::kChange;
  c.watch = true;
  c.positioning = Positioning::kAuto;
  c.video_dir = dirs.videos.empty() ? "~/Videos" : dirs.videos;
  c.sidecars = true;
  return c;
}

std::string UserPath(const UserDirs& dirs) {
  if (dirs.config_home.empty()) return "";
  return JoinPath(dirs.config_home, "lodemark", "config.yaml");
}

Result<std::optional<Duration>> decodeDuration(const YAML::Node& node, std::string_view key) {
  Result<std::string> text = Text(node, key);
  if (!text) return std::move(text).error();
  const std::string_view t = Trim(*text);
  // Empty text is a success holding no value, distinct from an error, so the caller leaves the
  // field unset and the earlier layer's duration stands.
  if (t.empty()) return std::optional<Duration>();
  Result<Duration> d = ParseDuration(t);
  if (!d) return std::move(d).error();
  if (*d <= Duration::zero()) return Error("duration must be positive");
  return std::optional<Duration>(*d);
}

Result<FileConfig> decode(std::string_view yaml) {
  try {
    // The copy into a std::string is needed because yaml-cpp's Load takes a string or a stream,
    // not a view.
    return DecodeMapping(YAML::Load(std::string(yaml)));
  } catch (const YAML::Exception& e) {
    // This handler must come before the std::exception one, from which yaml-cpp's exceptions
    // derive, or the position would be lost. A null mark has no line to report; otherwise the
    // zero-based line is raised by one.
    if (e.mark.is_null()) return Error("yaml: " + e.msg);
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

void merge(Config& config, const FileConfig& fc) {
  if (fc.dir) {
    // A blank dir is ignored, since there must be something to scan. Compare video_dir below,
    // where blank is a meaningful value that turns videos off.
    if (std::string_view d = Trim(*fc.dir); !d.empty()) config.dir = std::string(d);
  }
  // The list replaces the earlier one as a whole and is not added to it, so an empty list clears
  // the default entries.
  if (fc.skip_dirs) config.skip_dirs = *fc.skip_dirs;
  // Pairs each source field with its target by address, so the three durations share one rule. In
  // the loop, *from is the optional and **from the duration inside it.
  for (auto [from, to] :
       {std::pair{&fc.max_age, &config.max_age}, std::pair{&fc.scan_every, &config.scan_every},
        std::pair{&fc.gps_timeout, &config.gps_timeout}}) {
    if (*from && **from > Duration::zero()) *to = **from;
  }
  if (fc.notify) {
    if (NotifyMode m = ParseNotify(*fc.notify); m != NotifyMode::kUnknown) config.notify = m;
  }
  if (fc.watch) {
    if (std::optional<bool> b = ParseBool(*fc.watch)) config.watch = *b;
  }
  if (fc.positioning) config.positioning = *fc.positioning;
  if (fc.video_dir) config.video_dir = std::string(Trim(*fc.video_dir));
  if (fc.sidecars) {
    if (std::optional<bool> b = ParseBool(*fc.sidecars)) config.sidecars = *b;
  }
}

Status apply(Config& config, const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return std::move(data).error();
  Result<FileConfig> fc = decode(*data);
  if (!fc) return std::move(fc).error();
  // Reached only when the whole file has been decoded, so a bad value on its last line leaves
  // config untouched by the lines before it.
  merge(config, *fc);
  return {};
}

std::vector<std::string> searchPaths(const UserDirs& dirs) {
  std::vector<std::string> paths;
  for (const std::string& d : dirs.data_dirs)
    paths.push_back(JoinPath(d, "lodemark", "config.yaml"));
  paths.push_back("/etc/lodemark/config.yaml");
  // Goes last so that the user's own settings win over the system-wide ones; it is left out when
  // there is no config home.
  if (std::string user = UserPath(dirs); !user.empty()) paths.push_back(std::move(user));
  return paths;
}

Result<std::string> ensureUserConfig(const UserDirs& dirs) {
  const std::string path = UserPath(dirs);
  if (path.empty()) return Error("no home/config dir");
  struct stat st;
  // Anything that stat finds at the path counts as present, whatever its type, and nothing is
  // written.
  if (::stat(path.c_str(), &st) == 0) return std::string();
  // Only a missing path leads to creation. Other failures, such as a directory that may not be
  // searched, are returned, since the file might exist after all.
  if (errno != ENOENT) return Error::FromErrno(errno, "stat", path);
  if (Status s = MakeDirs(DirName(path), 0755); !s) return std::move(s).error();
  Result<bool> created = CreateFile(path, kDefaultConfigText, 0644);
  if (!created) return std::move(created).error();
  // False from CreateFile means that something appeared at the path after the stat; it is left
  // alone and reported as nothing written.
  return *created ? path : std::string();
}

Result<Config> Load(const std::string& config_path, const UserDirs& dirs) {
  // The search list applies only without an explicit path. With one, the user file is neither read
  // nor created.
  if (config_path.empty()) return loadSearchList(dirs, searchPaths(dirs));
  Config c = Default(dirs);
  // A missing file is an error here, whereas loadSearchList skips it: this path was asked for by
  // name.
  if (Status s = apply(c, config_path); !s) return std::move(s).error();
  c.source = config_path;
  c.dir = ExpandPath(c.dir, dirs.home);
  c.video_dir = ExpandPath(c.video_dir, dirs.home);
  return c;
}

Result<Config> loadSearchList(const UserDirs& dirs, const std::vector<std::string>& paths) {
  Config c = Default(dirs);
  // Written before the list is read, so that a first run already loads the new file.
  Result<std::string> wrote = ensureUserConfig(dirs);
  std::string loaded;
  for (const std::string& path : paths) {
    if (Status s = apply(c, path); !s) {
      // Relies on the error from ReadFile still carrying its errno. Only a file that does not
      // exist is passed over; one that is unreadable or malformed ends the loading.
      if (s.error().errnum() == ENOENT) continue;
      // Decoding errors carry at most a line number, so the path is put in front to tell which
      // file of the list is meant.
      return Error::Wrap(std::move(s).error(), path);
    }
    // Builds the tail of source: after files A and B it is " + A, B", which makes "defaults + A,
    // B" below. With no file loaded it stays empty and source is just "defaults".
    loaded += loaded.empty() ? " + " : ", ";
    loaded += path;
  }
  c.source = "defaults" + loaded;
  // Three outcomes are told apart: a path means the file was written, empty text means it was
  // already there and adds nothing, and an error is only noted in source, so that a read-only home
  // does not stop the run.
  if (wrote && !wrote->empty()) {
    c.source = "wrote " + *wrote + "; " + c.source;
  } else if (!wrote) {
    c.source += " (user config not created: " + wrote.error().message() + ")";
  }
  c.dir = ExpandPath(c.dir, dirs.home);
  c.video_dir = ExpandPath(c.video_dir, dirs.home);
  return c;
}

}  // namespace lodemark::cfg
