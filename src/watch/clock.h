// Whether anything was saved in the watched directories since a walk began, told by their
// modification times. File-system clocks are coarse: a time stamp may lag the clock by up to a
// tick of the kernel's timer, and FAT keeps even seconds, so a save just after the walk began
// could get the very time stamp its directory had before. A walk therefore begins only once
// every directory's time lies more than that granularity in the past; from then on any save
// gives its directory a time it did not have.
#pragma once

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"

namespace lodemark::watch {

class DirectoryClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit DirectoryClock(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

  // Waits until the directories' times lie the granularity in the past (at most that long, and
  // not when cancelled), takes them as the ones to compare with, and returns the moment a walk
  // may begin.
  TimePoint Settle(const Canceller& cancel);

  // Takes the directories' times as the ones to compare with, at once, and returns the moment
  // a walk may begin. Changed then also holds while one of them lies within the granularity of
  // that moment, as a save just after it might not have changed its directory's time.
  TimePoint Take();

  // Whether a directory's time differs from the one taken by the last Settle or Take, or a
  // directory came or went.
  bool Changed();

  // Whether Changed has held once since this clock was made.
  bool SawChange() const { return saw_change_; }

 private:
  bool ChangedSinceTaken() const;
  std::vector<std::optional<timespec>> Read() const;

  std::vector<std::string> dirs_;
  std::vector<std::optional<timespec>> times_;
  std::optional<TimePoint> newest_;
  std::chrono::nanoseconds granularity_{};
  bool unsure_ = false;
  bool saw_change_ = false;
};

}  // namespace lodemark::watch
