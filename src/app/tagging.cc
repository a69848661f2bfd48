/*
 * Feeds paths through a batch and turns each outcome into a log line, a count or a remembered skip
 * reason. Tag enters a path in done_ before its outcome is known; WalkAgain takes unfinished files
 * back out, scans, and hands what is eligible to Tag again.
 */
#include "app/tagging.h"

#include <chrono>

#include "base/logging.h"
#include "tag/batch.h"
#include "tag/tag.h"

namespace lodemark::app {

// trees, config, cache and recall are kept by reference or pointer, so they must outlive the
// Tagger.
Tagger::Tagger(const Trees& trees, const cfg::Config& config, seen::Cache& cache,
               const fix::Fix& fix, watch::Recall* recall)
    : trees_(trees),
      recall_(recall),
      config_(config),
      cache_(cache),
      position_(tag::FromFix(fix)),
      fix_text_(fix.String()) {}

void Tagger::Tag(const std::vector<std::string>& paths) {
  tag::Batch batch(position_, config_.max_age, &cache_, written_, placed_);
  auto commit = [&] {
    for (const tag::Batch::Outcome& o : batch.Commit()) {
      if (!o.result) {
        logging::Printf("tag {}: {}", o.path, o.result.error().message());
        ++write_errors_;
      } else if (o.result->tagged) {
        logging::Printf("tagged {} {}", o.path, fix_text_);
        ++tagged_;
      } else if (!o.result->reason.empty()) {
        // An outcome with neither a tag nor a reason leaves no line and no entry.
        skipped_[o.path] = o.result->reason;
        logging::Printf("skip {}: {}", o.path, o.result->reason);
      }
    }
  };
  for (const std::string& path : paths) {
    // Without this, a file skipped earlier and tagged now would still count as skipped.
    skipped_.erase(path);
    done_.insert(path);
    if (batch.Add(path, std::chrono::system_clock::now())) commit();
  }
  // Commits the last, partly filled batch, which must precede the folder flush. A failed flush
  // adds one write error, while files already counted as tagged stay counted.
  commit();
  if (Status s = written_.Flush(); !s) {
    logging::Printf("tag: {}", Error::Wrap(std::move(s).error(), "replace").message());
    ++write_errors_;
  }
}

void Tagger::WalkAgain(watch::DirectoryClock::TimePoint start) {
  for (const auto& [path, why] : skipped_) {
    // The skipped_ entry stays, so a file the scan does not pick keeps its old reason in the
    // summary.
    if (why == tag::kBeingWritten) done_.erase(path);
  }
  std::vector<std::string> more;
  // A folder recalled holds nothing to tag: whatever was there to tag kept it from being
  // taken as it was, and a file saved since has changed its times.
  trees_.Scan(
      [&](const watch::Entry& e) {
        if (!done_.contains(e.path) &&
            tag::Check(e.dir, e.name, e.path, config_.max_age, &cache_, start).empty()) {
          more.push_back(e.path);
        }
      },
      nullptr, recall_);
  if (!more.empty()) {
    logging::Printf("scan again: {} more eligible", more.size());
    Tag(more);
  }
}

void Tagger::LogSummary() const {
  if (tagged_ > 0) logging::Printf("wrote GPS to {} file(s)", tagged_);
  std::map<std::string, int> skips;
  // Three paths, two sharing a reason, give two lines, with counts 2 and 1.
  for (const auto& [path, why] : skipped_) ++skips[why];
  for (const auto& [reason, count] : skips) logging::Printf("skip {}: {} file(s)", reason, count);
  logging::Print("gps off");
}

}  // namespace lodemark::app
