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
//
// Ahead of the entries the file may hold records that another part of the program keeps there
// (what a pass found in each folder), each a line that begins with a word, and then one line
// "files <dir>\n" for each folder with entries of files directly in it. Older readers skip
// these lines too. The entries themselves are read only once the run asks about one, or when
// the save cannot do without them: a run that only takes folders as they were never reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace lodemark::seen {

// What the cache knows of a picture that is unchanged since it was recorded.
enum class Mark {
  kTagged,   // it carries a position
  kOld,      // it says it was taken too long ago to be tagged
  kRefused,  // its codec can never write a position into it
};

// What the cache holds of one picture.
struct Entry {
  int64_t mod;
  int64_t size;
  Mark mark = Mark::kTagged;
};

class Cache {
 public:
  // Reads the cache file at path. Never fails: a missing or unreadable file gives an empty
  // cache, malformed lines are skipped, and a line longer than 1 MiB or a read error ends the
  // reading with what was read so far. A later line for a path wins. An empty path gives an
  // empty cache that Save does not write.
  static Cache Open(std::string path);

  Cache(Cache&&) noexcept;
  Cache& operator=(Cache&&) noexcept;
  ~Cache();

  // What the cache holds of path with exactly this modification time and size, if anything; the
  // entry is then confirmed for this run (it will be saved).
  std::optional<Mark> Find(const std::string& path, int64_t mod, int64_t size);
  // Find, for a picture known to carry a position.
  bool Tagged(const std::string& path, int64_t mod, int64_t size) {
    return Find(path, mod, size) == Mark::kTagged;
  }
  // Records path with the mark, for this run and for the file.
  void Remember(const std::string& path, int64_t mod, int64_t size, Mark mark = Mark::kTagged);
  // What this run confirmed (Find) or remembered of path, if anything.
  std::optional<Entry> Confirmed(const std::string& path) const;

  // The records ahead of the entries, as read (each line without its line end), in order.
  const std::vector<std::string>& records() const { return records_on_file_; }
  // The records Save writes. Each must be one line beginning with a lower-case word other than
  // "old", "refused" and "files", followed by a space.
  void SetRecords(std::vector<std::string> records) { records_ = std::move(records); }
  // Saves the entries of the files directly in dir as the file holds them, although this run
  // did not look them up: dir is a folder whose files the run took as they were.
  void Keep(std::string dir) { kept_.insert(std::move(dir)); }

  // Replaces the file, atomically, with the entries confirmed or remembered during this run
  // (an empty file when there are none), creating its directory (mode 0700) when missing; the
  // file ends with mode 0600. A path holding a line feed cannot be written as a line and is
  // left out. Errors are the operating system's or the file writer's, unchanged; a failure
  // before the replacement leaves the old file as it was.
  // When Open read the whole file, as a regular file of mode 0600, and its bytes are exactly
  // the text this would write, nothing is done at all: no file is created, renamed, removed or
  // flushed. A file changed by someone else since Open is then left as they made it. Nothing
  // is done either, without reading the entries, when this run looked none up, remembered none,
  // set the records as they were read, and kept every folder that the file has entries in (as
  // its "files" lines tell).
  // The records set are written ahead of the entries, and with them the "files" lines.
  Status Save();

  const std::string& path() const { return path_; }

 private:
  class Reader;

  explicit Cache(std::string path);
  // Reads the entries, once.
  void Load();
  // The file's content as Save writes it.
  std::string Text() const;

  std::string path_;
  std::optional<std::string> on_file_;           // the file's bytes, when Save may compare them
  std::unordered_map<std::string, Entry> all_;   // read from the file, plus remembered
  std::unordered_map<std::string, Entry> live_;  // confirmed or remembered in this run
  std::vector<std::string> records_on_file_;
  std::vector<std::string> records_;
  std::set<std::string> kept_;
  // The folders the file's "files" lines name; nullopt when the file has entries and no such
  // lines, so that where its entries lie is not known without reading them.
  std::optional<std::set<std::string>> entry_dirs_;
  // Whether the file was a private regular file and its beginning, up to the entries, was read
  // without a failure: then Save may leave it as it is without reading the entries.
  bool may_leave_ = false;
  // What is left of the file to read once the entries are needed; null once they are read.
  std::unique_ptr<Reader> reader_;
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
