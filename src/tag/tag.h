// The two decisions a pass makes about one listed file (a JPEG photo, a raw DNG photo, a video,
// or a WebM or Matroska recording, told by its name: watch::KindOf): whether it still needs a
// position (Check), and giving it one (File) so that no reader ever sees a half-written file.
// Each kind's codec reads the metadata and says what carries the position (tag/kinds.h): a plan
// of the new file, carried out by the same replace for every kind, or, for a recording whose
// container no reader takes a position from, an XMP sidecar made beside it, the recording left
// as it is. The seen cache, when given, spares reading files known to carry a position, and
// records every file found or made to carry one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/atomicfile.h"
#include "base/duration.h"
#include "base/result.h"
#include "exifgps/exifgps.h"
#include "fix/fix.h"
#include "seen/seen.h"

namespace lodemark::tag {

using TimePoint = std::chrono::system_clock::time_point;

// The skip reasons besides the text of a failed status query.
inline constexpr char kTooOld[] = "too old";
inline constexpr char kAlreadyTagged[] = "already tagged";
// The picture was written to, replaced or removed while it was being tagged; it was left as the
// other party made it and is tried again in the next pass.
inline constexpr char kChanged[] = "changed while tagging";
// Some program (a camera app saving it) still had the picture open for writing: replacing it
// then would keep only what was written so far. It is tried again by a later walk.
inline constexpr char kBeingWritten[] = "being written";
// Where the kernel cannot tell whether a picture is open for writing (no lease can be taken on
// it: FUSE and network file systems, a file of another owner), a picture whose modification or
// change time lies less than this before or after the moment of tagging counts as being written.
inline constexpr std::chrono::seconds kRecentlyWritten{2};

// A file found by an earlier pass as one that can never be tagged (its codec's refusal, told
// then), unchanged since: it is not opened again.
inline constexpr char kNeverTaggable[] = "can never be tagged";

// Whether a file whose metadata says it was taken at `taken` is too old to tag: taken more
// than max_age before now, with room for the clock the time was read from. Without an offset
// the time may be local time of any zone from UTC-12 to UTC+14 or UTC itself, so a day more is
// allowed; with one, a few minutes for a camera's clock that runs off. A time in the future
// never is, and a max_age of 0 or less turns the test off.
bool TakenTooLongAgo(const tiff::ClockTime& taken, Duration max_age, TimePoint now);

// The fix's position and time; accuracy, level and provider are never written into a picture.
tiff::Position FromFix(const fix::Fix& fix);

// Why path is skipped, or "" when it needs a position: the status query's error text ("stat
// <path>: <reason>", links followed); kTooOld when max_age > 0 and more than max_age has passed
// since its modification time (a time in the future never is), or when its metadata says it
// was taken too long ago (TakenTooLongAgo); kAlreadyTagged when its metadata holds a position;
// the codec's refusal, when it could never write any position into the file (decided for the
// largest position a fix gives, so that File never refuses it for its content); or what the
// cache holds of the file unchanged: kAlreadyTagged, kTooOld or kNeverTaggable, and then the
// file is not opened. Each of those the metadata tells is remembered in the cache, but a
// refusal that a read error caused, or one of a file some program still has open for writing:
// a JPEG or raw photo then counts as eligible (File leaves it until it is closed), a recording
// (a video of either kind) as refused for this pass, and one that would be eligible is skipped
// with kBeingWritten for this pass. A picture that cannot be opened counts as having no
// position. A recording whose position goes into a sidecar is kAlreadyTagged when a sidecar of
// either name that readers take ("VID.mkv.xmp", "VID.xmp") states a position, and refused
// ("sidecar <name> states no position", or why it does not read) when one states none.
// cache may be null. Costs one status query for a picture too old or in the cache; any other is
// opened once, its status taken again from the open file, and its metadata read once.
std::string Check(const std::string& path, Duration max_age, seen::Cache* cache);
std::string Check(const std::string& path, Duration max_age, seen::Cache* cache, TimePoint now);
// The same, the status queried and the file opened as name in the open directory dir (a walk
// that has it open need not resolve the whole path again); path is the picture's full path, for
// the cache, the reading and the reason.
std::string Check(int dir, const char* name, const std::string& path, Duration max_age,
                  seen::Cache* cache, TimePoint now);

// Whether path, a regular file of a kind that a pass tags (watch::KindOf; any other name is
// read as a JPEG), holds a position in its metadata (or its sidecar states one), read as Check
// reads it, without the image data. A file that cannot be opened or read, or that its codec
// refuses, has none.
bool HasGPS(const std::string& path);

struct FileResult {
  bool tagged = false;
  std::string reason;  // why it was skipped; empty when tagged
};

// Writes pos into the file at path. The picture is opened once, and everything File decides is
// decided on that open file and on the status taken from it: what Check would answer (the age,
// the cache, the metadata; a non-empty reason comes back as a skip, a picture that can no longer
// be found as a skip with the status query's text), whether another program still has it open
// for writing (a skip with kBeingWritten; see kRecentlyWritten for file systems where that
// cannot be asked), and the plan of the new file, made by the kind's codec from the same reads
// (for a JPEG, its metadata up to its first scan, the image data after it planned as a range of
// the old file; for a raw photo or a video, from its metadata alone). The plan goes to a pending
// file of the atomic file writer (the unchanged ranges copied by the kernel) with the file's
// permission bits and, to the nanosecond, its modification time as both its times; the pending
// file is flushed and renamed over path, and the picture's directory is flushed ("replace:
// <cause>" when that fails). Just before the rename the picture's status (device, inode, size,
// modification and change times) is compared with the one taken when it was opened, and the
// kernel is asked again whether a writer has it open: a picture changed meanwhile is not
// replaced and comes back as a skip with kChanged, one opened for writing meanwhile with
// kBeingWritten. On success the cache remembers the new file: its modification time is the old
// one's and its size the plan's, so no status query is needed. Every failure and skip leaves the
// picture untouched and no pending file behind, except a failed flush of the directory, which
// comes after the rename. A picture that changes while it is read or copied comes back as a skip
// with kChanged rather than as the error that the change caused. cache may be null. When later
// is given, the picture's directory is added to it instead of flushed: a caller that tags many
// pictures flushes each directory once, and a picture is on storage only after that. When
// placements is given, the pending file goes where that record put the earlier ones of the
// picture's directory, which is probed once (atomicfile::Placements).
// A recording whose position goes into a sidecar is never written: the sidecar's text goes to a
// pending file with the recording's permission bits less the execute bits (whatever the umask),
// which is flushed and then given the sidecar's name by a step that cannot replace a file
// (atomicfile::Options::no_replace), and the directory is flushed as above ("sidecar: <cause>"
// when a step fails). A sidecar that appeared under either name meanwhile, or a recording that
// changed, comes back as a skip with kChanged, the other party's file left as it is. The cache
// remembers the recording, unchanged.
// File is Stage followed by Staged::Commit.
Result<FileResult> File(const std::string& path, const tiff::Position& pos, Duration max_age,
                        seen::Cache* cache, atomicfile::DirectoryFlush* later = nullptr,
                        atomicfile::Placements* placements = nullptr);
// The same with the clock read by the caller. before_recheck, when given, runs with the pending
// file's path once the new picture is on storage, just before the comparison: tests use it to
// change the picture or the pending file at that moment.
Result<FileResult> File(const std::string& path, const tiff::Position& pos, Duration max_age,
                        seen::Cache* cache, TimePoint now,
                        const std::function<void(const std::string& pending)>& before_recheck = {},
                        atomicfile::DirectoryFlush* later = nullptr,
                        atomicfile::Placements* placements = nullptr);

// The two halves of File, for a caller that overlaps the flushes of many pictures (tag::Batch):
// Stage does everything up to the pending file written and its write-back begun
// (atomicfile::Pending::StartFlush), Commit the rest. Destroying a Staged that was not committed
// discards its pending file: the picture stays as it was.
class Staged {
 public:
  Staged(Staged&&) noexcept;
  Staged& operator=(Staged&&) noexcept;
  ~Staged();

  // Whether a pending file waits for Commit; false for a picture that File skips, whose reason
  // Commit returns.
  bool pending() const;
  // The bytes of the pending file (0 when none waits): what a batch bounds.
  std::uint64_t size() const;
  // File's steps from the flush of the pending file on: the flush, the comparison and the
  // lease asked again, the rename, the directory's flush (or later), the cache. The same
  // results as File; once called, the Staged is spent.
  Result<FileResult> Commit(
      atomicfile::DirectoryFlush* later = nullptr,
      const std::function<void(const std::string& pending)>& before_recheck = {});

 private:
  struct State;
  explicit Staged(std::unique_ptr<State> state);
  friend Result<Staged> Stage(const std::string&, const tiff::Position&, Duration, seen::Cache*,
                              TimePoint, atomicfile::Placements*);
  std::unique_ptr<State> state_;
};

// File's steps up to the pending file written and its write-back begun; an error is File's, and
// leaves the picture untouched and no pending file behind.
Result<Staged> Stage(const std::string& path, const tiff::Position& pos, Duration max_age,
                     seen::Cache* cache, TimePoint now,
                     atomicfile::Placements* placements = nullptr);

// Replaces the call that takes and gives back a read lease on an open picture (fcntl's
// F_SETLEASE; 0, or -1 with errno set), so that tests can make the kernel refuse leases as some
// file systems do; nullptr restores fcntl. Returns the previous call. Not thread-safe.
using LeaseCall = int (*)(int fd, int type);
LeaseCall SetLeaseCallForTesting(LeaseCall call);

}  // namespace lodemark::tag
