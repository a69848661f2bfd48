// The walks of a pass after its first, and the tagging of the files they find with the pass's
// one fix.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/trees.h"
#include "base/atomicfile.h"
#include "base/cancel.h"
#include "cfg/cfg.h"
#include "fix/fix.h"
#include "seen/seen.h"
#include "tiff/gps.h"
#include "watch/clock.h"

namespace lodemark::app {

// Walks after the one that listed the files to tag: photos saved while the pass waited for its
// fix or wrote files started no pass of their own (systemd does not watch while the service
// runs), and the fix is as good for them. A pass that found nothing to tag lists the files
// again while a watched directory changed: something else than a photo may have started it (a
// file deleted, a folder made, a camera's temporary file). A pass that tagged walks once more
// for sure, for those photos and for a file still being written at its first turn, then again
// while a watched directory changed since the previous walk began, so that no photo saved
// while the pass ends waits for the timer. A camera that never stops saving is left to the pass
// its next photo starts: the walks of a pass share one limit.
class Rewalks {
 public:
  static constexpr int kMax = 16;

  Rewalks(const Canceller& cancel, watch::DirectoryClock& clock) : cancel_(cancel), clock_(clock) {}

  // Whether another walk runs: the pass is not cancelled, a watched directory changed since
  // the last walk began (or `always`), and the limit is not reached. The change is looked at
  // even then, so that the follow-up pass knows of it.
  bool Another(bool always = false) {
    if (cancel_.cancelled()) return false;
    const bool changed = always || clock_.Changed();
    if (!changed || count_ >= kMax) return false;
    ++count_;
    return true;
  }

  // The moment the walk that Another allowed may begin, once the directories' times settled.
  watch::DirectoryClock::TimePoint Begin() { return clock_.Settle(cancel_); }

 private:
  const Canceller& cancel_;
  watch::DirectoryClock& clock_;
  int count_ = 0;
};

// Tags files with the pass's one fix and keeps count.
class Tagger {
 public:
  // recall, when given, spares the later walks the folders it recalls (watch::Recall).
  Tagger(const Trees& trees, const cfg::Config& config, seen::Cache& cache, const fix::Fix& fix,
         watch::Recall* recall = nullptr);

  // Tags each path ("tagged", "skip" and "tag" lines), in batches whose flushes overlap
  // (tag::Batch), then flushes the folders written into. A pass asked to stop meanwhile tags
  // them all the same: what it has a fix for is written.
  void Tag(const std::vector<std::string>& paths);
  // Walks from `start` on and tags what is new, and what was still being written at its turn.
  void WalkAgain(watch::DirectoryClock::TimePoint start);
  // The lines that sum up the tagging so far: files written, skips by reason, "gps off".
  void LogSummary() const;

  int tagged() const { return tagged_; }
  int write_errors() const { return write_errors_; }
  const std::string& fix_text() const { return fix_text_; }

 private:
  const Trees& trees_;
  watch::Recall* const recall_;
  const cfg::Config& config_;
  seen::Cache& cache_;
  const tiff::Position position_;
  const std::string fix_text_;
  int tagged_ = 0;
  int write_errors_ = 0;
  // Why each skipped file was skipped, as its latest try ended: one still being written at its
  // turn gets another, and is counted by how that ends.
  std::map<std::string, std::string> skipped_;
  std::set<std::string> done_;
  // The folders written into reach storage once each, after the last picture of a batch: a
  // flush per picture would cost a journal commit per picture.
  atomicfile::DirectoryFlush written_;
  // Where the pending files of each folder go, probed for its first picture of the pass: the
  // answer holds for the pass, and the probe costs two files made, a rename and a removal.
  atomicfile::Placements placed_;
};

}  // namespace lodemark::app
