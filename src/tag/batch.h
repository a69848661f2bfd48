// Tagging many pictures with one position so that their flushes to storage overlap. File flushes
// each pending file and waits for the storage before it goes on to the next picture, so the
// waits add up: one flush a picture, one after the other. A batch stages several pictures first
// (tag::Stage: each checked, planned, its pending file written and its write-back begun), then
// commits them in the order staged (Staged::Commit: each pending file flushed, the picture
// compared with what was read and the lease asked again, the rename), each directory left to
// the caller's DirectoryFlush; by the time the first flush is asked for, the storage has been
// writing all of them. Every step File takes is taken for each picture, in the same order for
// that picture: only the steps of different pictures interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/duration.h"
#include "base/result.h"
#include "seen/seen.h"
#include "tag/tag.h"
#include "tiff/gps.h"

namespace lodemark::tag {

class Batch {
 public:
  // A batch is full with kMaxFiles pending files, or once its pending files hold kMaxBytes. The
  // bytes bound what a batch adds to the free space a picture's replace needs anyway, on a file
  // system that shares no blocks (where the kernel's copy of the image data takes room of its
  // own), and to the data in memory waiting to be written: a video's copied data counts by its
  // size, so a large one makes a batch of its own. The count bounds the files held open (two a
  // picture).
  static constexpr std::size_t kMaxFiles = 16;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

  struct Outcome {
    std::string path;
    Result<FileResult> result;  // as File gives it
  };

  // Each picture is tagged with pos as File does, with max_age, cache (may be null) and
  // placements; its directory goes to later, which the caller flushes.
  Batch(const tiff::Position& pos, Duration max_age, seen::Cache* cache,
        atomicfile::DirectoryFlush& later, atomicfile::Placements& placements)
      : pos_(pos), max_age_(max_age), cache_(cache), later_(later), placements_(placements) {}

  // Stages path, with the clock read at now. Returns whether the batch is full: the caller
  // commits before it adds more. A picture whose pending file found no room while the batch's
  // own held theirs fills the batch and is staged again alone once they are committed, so that a
  // batch needs no more room than one picture at a time for what it can tag.
  bool Add(const std::string& path, TimePoint now);

  // Commits, in the order added, every picture added since the last Commit, and returns their
  // outcomes in that order. A pass asked to stop meanwhile commits them all the same: their
  // pending files are written, and the position they carry is the pass's one fix.
  std::vector<Outcome> Commit();

  // Runs, in tests, with a picture's path and its pending file's, just before the comparison.
  void SetBeforeRecheckForTesting(
      std::function<void(const std::string& path, const std::string& pending)> call) {
    before_recheck_ = std::move(call);
  }

 private:
  struct Entry {
    std::string path;
    TimePoint now;
    Result<Staged> staged;
    bool again = false;  // to be staged anew once the others are committed
  };
  Result<FileResult> CommitOne(Entry& e);

  const tiff::Position pos_;
  const Duration max_age_;
  seen::Cache* const cache_;
  atomicfile::DirectoryFlush& later_;
  atomicfile::Placements& placements_;
  std::vector<Entry> entries_;
  std::size_t files_ = 0;
  std::uint64_t bytes_ = 0;
  std::function<void(const std::string&, const std::string&)> before_recheck_;
};

}  // namespace lodemark::tag
