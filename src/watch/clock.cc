#include "watch/clock.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace lodemark::watch {

DirectoryClock::TimePoint DirectoryClock::Settle(const Canceller& cancel) {
  TimePoint now = Take();
  if (unsure_ && !cancel.cancelled()) {
    // A time in the future (a clock set back) is waited for no longer than the granularity.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(*newest_ + granularity_ - now),
        granularity_));
    now = std::chrono::system_clock::now();
  }
  unsure_ = false;
  return now;
}

DirectoryClock::TimePoint DirectoryClock::Take() {
  times_ = Read();
  const TimePoint now = std::chrono::system_clock::now();
  granularity_ = std::chrono::milliseconds(50);
  newest_.reset();
  for (const std::optional<timespec>& t : times_) {
    if (!t) continue;
    // A file system that keeps whole seconds (FAT keeps even ones) is as coarse as that.
    if (t->tv_nsec == 0) granularity_ = std::chrono::milliseconds(2100);
    const TimePoint at(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(t->tv_sec) + std::chrono::nanoseconds(t->tv_nsec)));
    if (!newest_ || at > *newest_) newest_ = at;
  }
  unsure_ = newest_ && *newest_ + granularity_ > now;
  return now;
}

bool DirectoryClock::Changed() {
  const bool changed = ChangedSinceTaken();
  saw_change_ = saw_change_ || changed;
  return changed;
}

bool DirectoryClock::ChangedSinceTaken() const {
  if (unsure_) return true;
  const std::vector<std::optional<timespec>> now = Read();
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i].has_value() != times_[i].has_value()) return true;
    if (now[i] && (now[i]->tv_sec != times_[i]->tv_sec || now[i]->tv_nsec != times_[i]->tv_nsec)) {
      return true;
    }
  }
  return false;
}

std::vector<std::optional<timespec>> DirectoryClock::Read() const {
  std::vector<std::optional<timespec>> out;
  out.reserve(dirs_.size());
  for (const std::string& dir : dirs_) {
    struct stat st;
    out.push_back(::stat(dir.c_str(), &st) == 0 ? std::optional(st.st_mtim) : std::nullopt);
  }
  return out;
}

}  // namespace lodemark::watch
