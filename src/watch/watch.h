// Lists the files under a directory that a pass considers: photos, raw photos or videos, told
// apart by their names' extensions. Decides by names and directory structure alone: no picture is
// opened, and no status query is made for an entry whose type the directory listing already gives.
// A walk holds one directory open per level of depth, each directory being opened by its name in
// its parent's.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lodemark::watch {

// The kinds of file a pass tags, by the final element's extension in any letter case:
// ".jpg"/".jpeg", ".dng", ".mp4"/".mov"/".m4v"/".3gp", and ".webm"/".mkv" (kMatroska:
// recordings whose position goes into a sidecar beside them).
enum class Kind : std::uint8_t { kNone = 0, kJpeg = 1, kRaw = 2, kVideo = 4, kMatroska = 8 };
Kind KindOf(std::string_view path);
// The kind whose counts a file of kind adds to (the pass's scan lines, the folder records): a
// recording counts with the other videos.
inline Kind CountsAs(Kind kind) { return kind == Kind::kMatroska ? Kind::kVideo : kind; }

// The name of the XMP sidecar that carries the position of the file called name, of kind kind:
// the whole name and ".xmp" ("VID.mkv.xmp") for kMatroska; empty for the kinds that carry it
// inside the file.
std::string SidecarName(Kind kind, std::string_view name);

// A set of kinds, one bit each.
using Kinds = std::uint8_t;
// Whether kind is one of kinds.
inline bool Listed(Kind kind, Kinds kinds) { return (static_cast<Kinds>(kind) & kinds) != 0; }

// One listed file as the walk reaches it. dir stays open only for the visit.
struct Entry {
  const std::string& path;  // as Scan lists it
  int dir;                  // the directory holding it (AT_FDCWD for a root that is no directory)
  const char* name;         // its name in dir, so that a query need not resolve path again
  Kind kind;
  // A symbolic link: what its status tells (the file it points to) can change with no change to
  // the directory that holds it.
  bool link = false;
};

// What a walk may know of a directory from an earlier walk: a directory whose status shows that
// no entry of it was created, removed or renamed since need not be listed again, and the caller
// knows what it holds. Every directory of the walk (root included) is asked about before it is
// listed, with its status taken just then without following a link; the walk reports each
// directory it lists once all of its files have been visited.
class Recall {
 public:
  // The names of dir's subdirectories, in ascending byte order, when the walk is to take dir as
  // it was: it then lists nothing of it and walks on into those subdirectories (each asked about
  // in turn). nullptr: dir is listed. kinds are those the walk lists.
  virtual const std::vector<std::string>* Recalled(Kinds kinds, const std::string& dir,
                                                   const struct stat& st) = 0;
  // dir was listed: st is its status taken before the listing, subdirs the names of the
  // subdirectories walked (the skipped ones aside), in ascending byte order. complete is false
  // when it could not be read whole, or was not the directory st describes by the time it was
  // opened.
  virtual void Listed(Kinds kinds, const std::string& dir, const struct stat& st,
                      const std::vector<std::string_view>& subdirs, bool complete) = 0;

 protected:
  ~Recall() = default;
};

class Watcher {
 public:
  // root is kept as given; skip_dirs are names of immediate children of root to leave out
  // (exact, case-sensitive whole names; a name with "/" or an empty one matches nothing);
  // kinds are the kinds of file listed.
  Watcher(std::string root, const std::vector<std::string>& skip_dirs,
          std::initializer_list<Kind> kinds = {Kind::kJpeg});

  // Every path under root that names a file of one of the kinds and is not skipped, depth first,
  // the entries of each directory in ascending byte order, a directory's contents where its name
  // falls. Paths are root joined with the names below it, in cleaned form. Symbolic links are
  // listed by their own names and never followed, root included. Cannot fail: a root that
  // cannot be queried gives an empty list, a directory that cannot be read contributes what
  // was read of it. Memory follows the largest directory and the depth, not the tree's size.
  std::vector<std::string> Scan() const;
  // The same paths in the same order, each handed to visit as soon as the walk reaches it,
  // before any later directory is read, with the directory it was found in, still open: a
  // caller that looks at each file there finds its directory entry still fresh, and no list
  // of the whole tree is built.
  // When leftover is given, it gets, where they fall in that order, the paths whose names the
  // atomic file writer recognises as those of pending files of a file listed in the same
  // directory, or of such a file's sidecar (atomicfile::PendingTargets, SidecarName): what a
  // writer killed mid-write leaves behind.
  // With recall given, a directory it recalls is not listed (see Recall): nothing of it is
  // visited, and leftovers beside its files go unreported.
  void Scan(const std::function<void(const Entry& entry)>& visit,
            const std::function<void(const std::string& path)>& leftover = nullptr,
            Recall* recall = nullptr) const;

  // root, then each immediate subdirectory of root that is not skipped, in ascending byte order
  // of their names, joined as Scan joins them: the directories in which a new picture lands
  // directly. A symbolic link is none of them, as Scan does not follow it. A root that is not a
  // directory (or is missing) gives root alone.
  std::vector<std::string> Directories() const;

  // True when path (lexically, relative to root) lies in or is a skipped immediate child of
  // root, or has no form relative to root.
  bool skipped(std::string_view path) const;

  const std::string& root() const { return root_; }
  const std::set<std::string, std::less<>>& skip() const { return skip_; }
  Kinds kinds() const { return kinds_; }

 private:
  struct Hooks;
  void Walk(int parent, const char* name, std::string& dir, bool top, const Hooks& hooks) const;

  std::string root_;
  std::set<std::string, std::less<>> skip_;
  Kinds kinds_ = 0;
};

Watcher New(std::string dir, const std::vector<std::string>& skip_dirs,
            std::initializer_list<Kind> kinds = {Kind::kJpeg});

// True when the final element of path ends in ".jpg" or ".jpeg", in any letter case.
bool IsJPEG(std::string_view path);

}  // namespace lodemark::watch
