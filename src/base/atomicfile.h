// The atomic file writer: replaces a file's whole content so that readers see either the old or
// the complete new file.
//
// A pending file is made in the system temporary directory (TMPDIR, else /tmp) when a probe rename
// shows that it lies on the target's file system, else in the target's directory. A caller that
// keeps a Placements record for a batch has each target directory probed once, for its first file,
// rather than once per file. A pending file's name is a dot, the target's file name and the digits
// of a random non-negative 64-bit number; it is created exclusively, with up to 10000 more names
// tried on a clash. Commit flushes the data to storage, closes the file, renames it onto the target
// and then flushes the target's directory: a rename is on storage only once the directory holding
// the new name is, so without that flush a power cut could bring back the old file after a replace
// reported done. (A pending file made in the temporary directory leaves a name there too; that
// directory is not flushed, so a power cut may bring that name back, and it is a stale pending file
// like one a killed writer leaves.) Every other way out, including destruction, discards it: closed
// and removed, the target untouched. A target that is a symbolic link is replaced by a regular
// file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace lodemark::atomicfile {

struct Options {
  // Permission of a new file, under the process's umask.
  mode_t mode = 0600;
  // When the target exists as a regular file, give the pending file the target's permission
  // bits instead, whatever the umask; where the file system cannot change modes at all
  // (ENOSYS, EOPNOTSUPP), the pending file keeps those it was given.
  bool keep_target_mode = false;
  // Give the pending file exactly `mode`, whatever the umask: a new file that takes another
  // file's bits.
  bool exact_mode = false;
  // Commit makes a new file and never replaces one: see Commit.
  bool no_replace = false;
};

// Directories with new names that still have to reach storage: a caller that commits many
// files into few directories flushes each directory once, after the last of them, rather than
// once per file.
class DirectoryFlush {
 public:
  // Remembers dir; a directory added twice (by the same spelling) is flushed once.
  void Add(std::string dir);
  // Flushes every remembered directory and forgets them all, also after a failure. Errors:
  // "open <dir>: ..." or "sync <dir>: ..." for the first that fails; the others are still
  // flushed. A file system that cannot flush a directory at all (EINVAL) counts as done.
  Status Flush();
  bool empty() const { return dirs_.empty(); }
  const std::set<std::string>& dirs() const { return dirs_; }

 private:
  std::set<std::string> dirs_;
};

// Where the pending files of the targets in one directory are made, decided once: a caller that
// replaces many files in few directories (a pass tagging its pictures) keeps one record for the
// batch and gives it to every Open, which then probes each directory once instead of once per
// file, and asks once whether it lies on FUSE (see Commit). The answers depend only on which
// file systems the temporary directory and the target's directory lie on. Should one of them be
// mounted or unmounted during the batch, a pending file placed by the earlier answer either lies
// beside its target, which is always right, or fails its rename across file systems, which leaves
// the target untouched.
class Placements {
 private:
  friend class Pending;
  struct Placement {
    std::string dir;  // where the pending files go
    // Whether the targets lie on FUSE, whose drivers may stamp a renamed file with the time of
    // the rename (see Commit).
    bool restamp = false;
  };
  // Where a pending file for a target named base in target_dir goes: in tmp when the probe
  // succeeds, else in target_dir. The probe runs on the first ask for the pair only.
  const Placement& Choose(const std::string& tmp, const std::string& target_dir,
                          const std::string& base);

  std::map<std::pair<std::string, std::string>, Placement> chosen_;
};

class Pending {
 public:
  // Errors: the target's status query failing other than by absence ("lstat <target>: ..."),
  // the creation failing ("open <name>: ..."), or every name clashing
  // ("tempfile <last name>: file exists"). When placements is given, the pending file goes
  // where it put the earlier pending files of the target's directory (the probe runs for the
  // first of them only).
  static Result<Pending> Open(const std::string& target, Options options = {},
                              Placements* placements = nullptr);

  Pending(Pending&& other) noexcept;
  Pending& operator=(Pending&& other) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { Discard(); }

  // Appends all of data ("write <name>: ..." on failure).
  Status Write(std::string_view data);
  // Appends length bytes of the file open on fd from offset on (fd's own offset is left
  // alone); from names it in messages. The kernel copies them with copy_file_range, sharing
  // the blocks where the file system can and sparing the trip through user space where it
  // cannot; where it refuses the call (across file systems on older kernels, no such call, a
  // file system without it) the bytes pass through a fixed buffer instead. Errors: "read
  // <from>: ...", "write <name>: ...", and "read <from>: unexpected end of file at <offset>"
  // when fd ends early.
  Status Copy(int fd, std::uint64_t offset, std::uint64_t length, std::string_view from);
  // Starts writing what was written so far to storage, without waiting for it, so that the
  // flush of Commit finds little left to wait for: a caller that writes many pending files
  // before it commits any overlaps their writes to storage (sync_file_range's
  // SYNC_FILE_RANGE_WRITE). It guarantees nothing by itself, and a file system without it
  // makes it do nothing: Commit's flush is what makes the data safe, and reports its failures.
  void StartFlush() noexcept;
  // Flush to storage, close, rename onto the target, flush the target's directory. After a
  // failure up to the rename the pending file is gone and the target untouched. The new file
  // keeps the times the pending file had (on FUSE, whose drivers may stamp a renamed file with
  // the time of the rename, they are set again on the target after the rename; "chtimes
  // <target>: ..." when that fails). A failure of that or of the directory's flush ("open
  // <dir>: ..." or "sync <dir>: ...") comes after the target has been replaced: the new file
  // is in place, but a power cut may still undo the replace.
  // When given, before_rename runs after the data is on storage and just before the rename; an
  // error from it discards the pending file and is returned unchanged (it lets a caller make
  // sure the target is still the file it means to replace). When later is given, the target's
  // directory is added to it instead of flushed here; the replace is then on storage only
  // once the caller has flushed later.
  // With Options::no_replace the rename cannot replace anything: when a file of the target's
  // name exists by then, the commit fails with kExists ("rename <name> <target>: file exists")
  // and the pending file is removed. It is renameat2's RENAME_NOREPLACE where the file system
  // has it, else (EINVAL: FUSE and network file systems) a hard link to the target's name and
  // the removal of the pending name. A pending name that cannot be removed after the link stays
  // behind as a second name of the new file, for the next clean-up to find. Where the file
  // system has no links either (EPERM: FAT), the target's name is claimed by an empty file made
  // there exclusively ("open <target>: file exists" when it is taken) and the pending file
  // renamed over it: a power cut between the two may leave that empty file under the name.
  Status Commit(const std::function<Status()>& before_rename = nullptr,
                DirectoryFlush* later = nullptr);
  // Close if open and remove unless committed; failures are not reported. Idempotent.
  void Discard() noexcept;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

 private:
  Pending(std::string target, std::string path, int fd, bool no_replace, bool restamp)
      : target_(std::move(target)),
        path_(std::move(path)),
        fd_(fd),
        no_replace_(no_replace),
        restamp_(restamp) {}

  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool no_replace_ = false;
  bool restamp_ = false;  // the times are set again after the rename
  bool done_ = false;     // committed or discarded
};

// Open, Write, Commit.
Status WriteFile(const std::string& target, std::string_view data, Options options = {});

// The system temporary directory the writer tries first: TMPDIR, else /tmp.
std::string TempDir();

// The names of pending and probe files, in both directions: the writer makes them with
// PendingName alone, and whoever looks for what a killed writer left behind (the walk, the
// clean-up of a later pass) recognises them with PendingTarget or PendingTargets alone.
//
// The name the writer gives a pending or probe file of a target named target_name (its last
// element) when it draws number: a dot, that name, and number in decimal as std::to_string
// prints it.
std::string PendingName(std::string_view target_name, std::uint64_t number);
// The target's file name when name is exactly what the writer names a pending or probe file
// for a target whose name does not end in a digit: a dot, that name, and the digits of a
// non-negative 64-bit number as the writer prints them (no leading zero, at most
// 9223372036854775807); else empty. A file killed mid-write is left under such a name.
std::string_view PendingTarget(std::string_view name);
// Every target's file name that the writer could have given a pending or probe file the name
// name, also for targets whose names end in digits ("VID_1.mp4"): for ".VID_1.mp412" both
// "VID_1.mp41" and "VID_1.mp4". Fewest digits taken for the number first; empty when none.
// Which one it is, only a listing of the target's directory can tell.
std::vector<std::string_view> PendingTargets(std::string_view name);
// Whether a file found in the temporary directory, whose status is found, can be a pending
// file of the target whose status is target: the writer makes one there only when it can be
// renamed onto the target, that is on the target's file system. (Beside the target, any file
// of such a name can be.)
bool CanBePendingInTempDir(const struct stat& found, const struct stat& target);

// Replaces the call that gives a pending file the target's permission bits (fchmod; 0, or -1
// with errno set), so that tests can make it fail as some file systems do; nullptr restores
// fchmod. Returns the previous call. Not thread-safe.
using ChmodCall = int (*)(int fd, mode_t mode);
ChmodCall SetChmodCallForTesting(ChmodCall call);

// Replaces the source of the numbers in pending and probe names (nullptr restores the random
// one), so that tests can make names clash. Returns the previous source. Not thread-safe.
using NumberSource = std::uint64_t (*)();
NumberSource SetNumberSourceForTesting(NumberSource source);

// Replaces the call that renames without replacing (renameat2 with RENAME_NOREPLACE: 0, or -1
// with errno set), so that tests can make it fail as file systems without it do; nullptr
// restores it. Returns the previous call. Not thread-safe.
using RenameCall = int (*)(const char* from, const char* to);
RenameCall SetNoReplaceRenameForTesting(RenameCall call);

}  // namespace lodemark::atomicfile
