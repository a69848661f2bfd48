// What a killed pass leaves behind, and how a pass knows that no other pass is running.
//
// A pass killed while it writes a picture leaves the atomic file writer's pending file behind:
// a hidden copy of a whole photo beside the picture, or in the temporary directory. Whether
// such a file is stale cannot be told from the file itself, so the passes tell each other: every
// pass holds a lock on one file for its whole run (flock; the kernel drops it when a pass dies).
// A pass that takes it exclusively at its start, without waiting, knows that no other pass is
// running: every pending file it finds is a dead pass's, and it removes them while it lists the
// pictures, and those of the files the passes own (the seen cache), whose saving a power cut
// may have cut short as well. Then it holds the lock shared like any other pass, before it
// writes anything.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace lodemark::leftover {

class Sweep {
 public:
  // Opens the lock file at lock_path (created with permission 0600 when missing, its directory
  // with 0700) and locks it: exclusively when no other pass holds it, and then the sweep
  // is active; else shared, waiting while another pass holds it exclusively. A lock file that
  // cannot be opened or locked gives an inactive sweep that holds nothing; the pass runs on.
  // An active sweep reads the names in tmp_dir, the writer's temporary directory, once.
  static Sweep Begin(const std::string& lock_path, const std::string& tmp_dir);

  Sweep(Sweep&& other) noexcept;
  Sweep& operator=(Sweep&&) = delete;
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;
  // Closing the file gives the lock back.
  ~Sweep();

  bool active() const { return active_; }

  // For each picture the walk lists: when active, removes the files in the temporary directory
  // that the writer recognises as its pending files, by name (atomicfile::PendingTargets) and
  // by place (atomicfile::CanBePendingInTempDir), and that are regular files of this user.
  void Picture(const std::string& path);
  // For each leftover the walk reports beside its picture: when active, removes it if it is a
  // regular file of this user (not following a link).
  void Leftover(const std::string& path);
  // For each file the passes replace through the writer besides pictures (the seen cache; it
  // need not exist): when active, removes the regular files of this user that the writer
  // recognises as its pending files by name (atomicfile::PendingTargets), beside it and in the
  // temporary directory on its directory's file system. Lists its directory once.
  void Owned(const std::string& path);
  // The listing is over: no more removals, and the lock is held shared from now on. Until this
  // returns the pass must write no pending file. Idempotent.
  void End();

 private:
  Sweep() = default;
  // Unlinks path; one log line, whether that works or not.
  void Remove(const std::string& path);
  // Removes the pending files in the temporary directory of the target named name whose status
  // is target (the target's directory's, when it may not exist): those on its file system.
  void RemoveInTmp(const std::string& name, const struct stat& target);

  std::string lock_path_;
  int fd_ = -1;
  bool active_ = false;
  std::string tmp_dir_;
  // Pending-file names in the temporary directory by the picture name they belong to.
  std::map<std::string, std::vector<std::string>, std::less<>> in_tmp_;
};

}  // namespace lodemark::leftover
