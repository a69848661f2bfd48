/*
 * Collects staged pictures until a count or byte limit is reached, then commits them and gives one
 * outcome for each. Add keeps failed stagings as entries too, so their errors come out of Commit,
 * in the picture's place. The counters cover only pending files and return to zero with each
 * Commit.
 */
#include "tag/batch.h"

#include <cerrno>
#include <utility>

namespace lodemark::tag {
namespace {

bool OutOfRoom(const Error& e) { return e.errnum() == ENOSPC || e.errnum() == EDQUOT; }

}  // namespace

bool Batch::Add(const std::string& path, TimePoint now) {
  Result<Staged> staged = Stage(path, pos_, max_age_, cache_, now, &placements_);
  // With files_ at 0, no pending file of this batch holds room that a commit could free, so the
  // error stands.
  if (!staged && files_ > 0 && OutOfRoom(staged.error())) {
    entries_.push_back(Entry{path, now, std::move(staged), true});
    return true;
  }
  if (staged && staged->pending()) {
    ++files_;
    bytes_ += staged->size();
  }
  entries_.push_back(Entry{path, now, std::move(staged)});
  return files_ >= kMaxFiles || bytes_ >= kMaxBytes;
}

Result<FileResult> Batch::CommitOne(Entry& e) {
  // The entries before this one have been committed by now; the time is still the one given to
  // Add.
  if (e.again) e.staged = Stage(e.path, pos_, max_age_, cache_, e.now, &placements_);
  if (!e.staged) return std::move(e.staged).error();
  std::function<void(const std::string&)> hook;
  if (before_recheck_) {
    hook = [&](const std::string& pending) { before_recheck_(e.path, pending); };
  }
  return e.staged->Commit(&later_, hook);
}

std::vector<Batch::Outcome> Batch::Commit() {
  std::vector<Outcome> out;
  out.reserve(entries_.size());
  for (Entry& e : entries_) out.push_back(Outcome{e.path, CommitOne(e)});
  entries_.clear();
  files_ = 0;
  bytes_ = 0;
  return out;
}

}  // namespace lodemark::tag
