// The seen cache: remembers from one run to the next which pictures are known to carry a GPS
// position, by path, modification time (nanoseconds since the epoch) and size, so that a later
// pass can settle them with one status query instead of reading them.
//
// The file holds one line per picture, "<mod> <size> <path>\n", in byte order of the paths; a
// picture that can never be tagged has a word ahead: "old <mod> <size> <path>\n" for one taken
// too long ago, "refused <mod> <size> <path>\n" for one its codec cannot write. Readers older
// than those words skip such a line as malformed, and their save drops it. Only
// the entries confirmed or remembered during this run are saved, so the file never holds more
// than the last pass looked at; a pass that finds nothing new leaves it untouched. A Cache
// belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace lodemark::seen {

// What the cache knows of a picture that is unchanged since it was recorded.
enum class Mark {
  kTagged,   // it carries a position
  kOld,      // it says it was taken too long ago to be tagged
  kRefused,  // its codec can never write a position into it
};

class Cache {
 public:
  // Reads the cache file at path. Never fails: a missing or unreadable file gives an empty
  // cache, malformed lines are skipped, and a line longer than 1 MiB or a read error ends the
  // reading with what was read so far. A later line for a path wins. An empty path gives an
  // empty cache that Save does not write.
  static Cache Open(std::string path);

  // What the cache holds of path with exactly this modification time and size, if anything; the
  // entry is then confirmed for this run (it will be saved).
  std::optional<Mark> Find(const std::string& path, int64_t mod, int64_t size);
  // Find, for a picture known to carry a position.
  bool Tagged(const std::string& path, int64_t mod, int64_t size) {
    return Find(path, mod, size) == Mark::kTagged;
  }
  // Records path with the mark, for this run and for the file.
  void Remember(const std::string& path, int64_t mod, int64_t size, Mark mark = Mark::kTagged);

  // Replaces the file, atomically, with the entries confirmed or remembered during this run
  // (an empty file when there are none), creating its directory (mode 0700) when missing; the
  // file ends with mode 0600. A path holding a line feed cannot be written as a line and is
  // left out. Errors are the operating system's or the file writer's, unchanged; a failure
  // before the replacement leaves the old file as it was.
  // When Open read the whole file, as a regular file of mode 0600, and its bytes are exactly
  // the text this would write, nothing is done at all: no file is created, renamed, removed or
  // flushed. A file changed by someone else since Open is then left as they made it.
  Status Save() const;

  const std::string& path() const { return path_; }

 private:
  struct Rec {
    int64_t mod;
    int64_t size;
    Mark mark = Mark::kTagged;
  };

  explicit Cache(std::string path) : path_(std::move(path)) {}
  // The file's content as Save writes it.
  std::string Text() const;

  std::string path_;
  std::optional<std::string> on_file_;         // the file's bytes, when Save may compare them
  std::unordered_map<std::string, Rec> all_;   // read from the file, plus remembered
  std::unordered_map<std::string, Rec> live_;  // confirmed or remembered in this run
};

// One entry of the cache file.
struct Line {
  std::string path;
  int64_t mod = 0;
  int64_t size = 0;
  Mark mark = Mark::kTagged;
  bool operator==(const Line&) const = default;
};

// The entry a line holds, if any. The line is trimmed of white space (ASCII and Unicode) at both
// ends; then a line that is empty or begins with "#" holds none. Otherwise it is an optional
// mark word ("old" or "refused") and exactly one space, the decimal time, exactly one space, the
// decimal size, exactly one space, and a non-empty path (which may hold spaces). Numbers have an
// optional sign and digits only, within 64 bits.
std::optional<Line> parseLine(std::string_view line);

}  // namespace lodemark::seen
