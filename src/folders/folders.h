// What a pass remembers of each folder it listed, so that the next pass lists again only the
// folders in which something may have changed, and takes every other as it was: the cost of a
// pass with nothing to do then follows the number of folders, not of files.
//
// What a folder's times tell (Linux, on the file systems whose times the kernel keeps itself):
// its modification and change times move whenever an entry is created, removed or renamed in or
// out (a write to a pending file then its rename counts as that too); they do not move when a
// file in it is written in place, truncated, or has its times set. A camera always creates a
// new file. So a folder whose identity (device, inode) and both times are those it had when a
// pass listed it holds the same names, and when every file in it was then settled (too old by
// either rule, already tagged, or never taggable) each still is, but for a file written in
// place, and but for age: a young file turns too old when it passes max_age, so a record holds
// only until the first of its files does. What no folder time can show is found by a full walk
// at least once in full_walk_every, which lists every folder.
//
// A time is trusted only when it lies before the pass's start by at least the file system's
// time step, on the clock the kernel stamps file times with (watch::Past, which says why that is
// sound), so that any later change gives the folder a time it did not have. Nothing is
// trusted after a new boot (a power cut may bring back old folder times), under a changed
// identity (the configuration or the program: what the walks list and how they count), after
// the wall clock was set back, or on a file system whose times the kernel does not keep itself
// (FUSE, network file systems): there every folder is listed. The root of a FAT or exFAT file
// system keeps no times at all and is always listed.
//
// The records live in the seen cache's file, ahead of its entries (seen::Cache::records):
//   walk <boot id> <identity> <full walk> <clock> <boot clock>
//   dir <kinds> <dev> <ino> <mtime> <ctime> <until> <subdirs> <counts...> <path>
// See Record and the manual for the fields. A folder taken as it was keeps its files' entries
// in the cache (seen::Cache::Keep) without their being looked up.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "seen/seen.h"
#include "watch/clock.h"
#include "watch/watch.h"

namespace lodemark::folders {

using TimePoint = std::chrono::system_clock::time_point;

// The moment a pass starts, as the records need it.
struct Moment {
  TimePoint real;                   // the wall clock
  std::chrono::nanoseconds boot{};  // the clock since boot, suspend included; never set
  std::string boot_id;              // the kernel's id of this boot; empty when unknown
  // How far the clock that stamps file times (watch::StampClock) lagged real, read with it.
  std::chrono::nanoseconds stamp_lag{};
  // The stamp clock at the moment.
  TimePoint stamps() const {
    return real - std::chrono::duration_cast<TimePoint::duration>(stamp_lag);
  }
  // Reads the clocks and /proc/sys/kernel/random/boot_id.
  static Moment Now();
};

// The identity of the program that runs, as the status of its file tells it ("" when that
// cannot be read): a new build or an upgrade may list or count otherwise.
std::string ProgramIdentity();

// What the first walk's check found of one listed file.
enum class Found {
  kTagged,  // counted as already tagged; holds while the file is unchanged
  kOld,     // counted as too old; holds
  kNever,   // can never be tagged, counted as neither; holds
  kOpen,    // eligible, refused for a passing reason, or a link: its folder is listed again
};

// What a walk counts of one kind of file in a folder that is taken as it was.
struct Counts {
  size_t listed = 0;
  int tagged = 0;
  int old = 0;
  bool operator==(const Counts&) const = default;
};

// The kinds a record counts, in the order of its fields (watch::CountsAs: recordings count as
// videos).
inline constexpr std::array<watch::Kind, 3> kCountedKinds = {watch::Kind::kJpeg, watch::Kind::kRaw,
                                                             watch::Kind::kVideo};

// One folder as a pass listed it.
struct Record {
  watch::Kinds kinds = 0;  // what the walk that listed it lists
  std::string path;        // as the walk joins it
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
  int64_t ctime = 0;
  // Until when (nanoseconds since the epoch, exclusive) the folder may be taken as it was: when
  // its first file turns too old by age. 0: never; the folder is listed again.
  int64_t until = 0;
  uint32_t subdirs = 0;               // how many subdirectories the walk entered
  std::array<Counts, 3> counts = {};  // by kCountedKinds
  bool operator==(const Record&) const = default;
};

// The record's line, and back. Line holds no line feed when path holds none.
std::string Line(const Record& r);
std::optional<Record> ParseRecord(std::string_view line);

// The time step of a file system of type f_type (statfs): watch::TimeStep. nullopt for a file
// system whose times the kernel does not keep itself.
using watch::TimeStep;
// Whether a folder's times can be trusted: the file system keeps them (TimeStep), the folder is
// not the root of a FAT or exFAT file system, and both times are past (watch::Past) when the
// clock that stamps file times reads `stamps`.
bool Trusted(const struct stat& st, int64_t f_type, TimePoint stamps);

class Memo final : public watch::Recall {
 public:
  // Takes the records from the cache. identity: what the walks list and how they count; a record
  // made under another is not used. A full walk (nothing recalled) happens when the last one
  // began full_walk_every ago or longer, or when nothing can be trusted (see above); with
  // full_walk_every zero, every walk is one and no record is kept.
  Memo(seen::Cache& cache, std::string identity, const Moment& now, Duration max_age,
       std::chrono::nanoseconds full_walk_every);

  // Until Finish, for the walk that counts: a folder recalled adds its counts to recalled() and
  // keeps its entries in the cache; a folder listed gets a new record from what Note told of
  // its files. After Finish, for the later walks of the pass: a folder is recalled by the
  // records as they stand, and nothing more is done.
  const std::vector<std::string>* Recalled(watch::Kinds kinds, const std::string& dir,
                                           const struct stat& st) override;
  void Listed(watch::Kinds kinds, const std::string& dir, const struct stat& st,
              const std::vector<std::string_view>& subdirs, bool complete) override;

  // For each file the walk that counts visits, after its check: what it found, and, for a file
  // not too old by its modification time, that time (nanoseconds since the epoch), from which it
  // ages.
  void Note(const watch::Entry& e, Found found, std::optional<int64_t> mod);

  // Ends the walk that counts: the records go to the cache, to be saved with it. Records are
  // kept only when at least one folder may be taken as it was.
  void Finish();

  // What the folders recalled by the walk that counts hold, by kind.
  const std::map<watch::Kind, Counts>& recalled() const { return recalled_; }
  // Whether this pass lists every folder.
  bool full_walk() const { return full_walk_; }

 private:
  // A folder being listed.
  struct Frame {
    std::string key;
    std::array<Counts, 3> counts = {};
    bool open = false;
    int64_t until = INT64_MAX;
  };

  static std::string Key(watch::Kinds kinds, std::string_view path);
  bool Usable(const Record& r, const struct stat& st);
  // The file system type of the device st is on (statfs of path), once per device; nullopt
  // when unknown.
  std::optional<int64_t> FsType(const struct stat& st, const std::string& path);
  // The names of each folder's subfolders that have records, by the folder's key.
  static std::unordered_map<std::string, std::vector<std::string>> Children(
      const std::unordered_map<std::string, Record>& records);

  seen::Cache& cache_;
  const std::string identity_;
  const Moment now_;
  const Duration max_age_;
  const std::chrono::nanoseconds full_walk_every_;
  bool full_walk_ = false;
  int64_t walked_boot_ = 0;  // when the last full walk began
  // The records the cache held, and those of this pass.
  std::unordered_map<std::string, Record> old_;
  std::unordered_map<std::string, Record> new_;
  std::unordered_map<std::string, std::vector<std::string>> children_;
  std::vector<Frame> frames_;
  std::map<watch::Kind, Counts> recalled_;
  std::unordered_map<uint64_t, std::optional<int64_t>> fs_types_;
  bool finished_ = false;
  bool listed_any_ = false;  // by the walk that counts
};

}  // namespace lodemark::folders
