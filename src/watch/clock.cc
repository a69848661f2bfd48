#include "watch/clock.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "base/fsutil.h"

namespace lodemark::watch {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// The file-system types (statfs's f_type) whose times the kernel stamps itself.
constexpr int64_t kExt = 0xEF53;  // ext2, ext3, ext4
constexpr int64_t kXfs = 0x58465342;
constexpr int64_t kBtrfs = 0x9123683E;
constexpr int64_t kTmpfs = 0x01021994;
constexpr int64_t kF2fs = 0xF2F52010;
constexpr int64_t kFat = 0x4d44;  // msdos and vfat
constexpr int64_t kExfat = 0x2011BAB0;

// Where the stamps come from elsewhere: how far behind the fine clock a time counts as past.
constexpr nanoseconds kElsewhere = std::chrono::milliseconds(50);
// A time without a fraction of a second may come from a file system that keeps even seconds.
constexpr nanoseconds kWholeSeconds = std::chrono::seconds(2);

using lodemark::Nanos;

int64_t Nanos(TimePoint t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

// How long until t + step, on a clock that reads now; zero when reached. Saturated.
nanoseconds Until(const timespec& t, nanoseconds step, TimePoint now) {
  int64_t due;
  if (__builtin_add_overflow(Nanos(t), step.count(), &due)) return nanoseconds::max();
  const int64_t at = Nanos(now);
  if (due <= at) return nanoseconds::zero();
  int64_t left;
  if (__builtin_sub_overflow(due, at, &left)) return nanoseconds::max();
  return nanoseconds(left);
}

nanoseconds WithWholeSeconds(const timespec& t, nanoseconds step) {
  return t.tv_nsec == 0 ? std::max(step, kWholeSeconds) : step;
}

}  // namespace

std::optional<nanoseconds> TimeStep(int64_t f_type) {
  switch (f_type) {
    case kExt:
    case kXfs:
    case kBtrfs:
    case kTmpfs:
    case kF2fs:
      return nanoseconds(1);
    case kFat:  // even seconds
      return std::chrono::seconds(2);
    case kExfat:  // hundredths of a second
      return std::chrono::milliseconds(10);
    default:
      return std::nullopt;
  }
}

bool TimelessRoot(int64_t f_type, ino_t ino) {
  // The inode number both give their root directory.
  constexpr ino_t kRootIno = 1;
  return (f_type == kFat || f_type == kExfat) && ino == kRootIno;
}

TimePoint StampClock() {
  timespec t;
  // Every kernel since 2.6.32 has it; a reading that far behind the fine clock stands in.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &t) != 0) {
    return std::chrono::system_clock::now() - duration_cast<TimePoint::duration>(kElsewhere);
  }
  return TimePoint(
      duration_cast<TimePoint::duration>(std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

bool Past(const timespec& t, nanoseconds step, TimePoint stamp_now) {
  return Until(t, WithWholeSeconds(t, step), stamp_now) == nanoseconds::zero();
}

DirectoryClock::TimePoint DirectoryClock::Settle(const Canceller& cancel) {
  const TimePoint start = Take();
  // A time in the future (a clock set back) is waited for no longer than its step, or 50 ms.
  nanoseconds longest = kElsewhere;
  for (const Seen& s : taken_) {
    if (s.time) longest = std::max(longest, WithWholeSeconds(*s.time, s.step.value_or(kElsewhere)));
  }
  TimePoint now = start;
  while (unsure_ && !cancel.cancelled()) {
    const nanoseconds left = Unsettled();
    const nanoseconds allowed = longest - duration_cast<nanoseconds>(now - start);
    if (left == nanoseconds::zero() || allowed <= nanoseconds::zero()) break;
    // The stamp clock moves on by ticks: a wait that falls short by less than one is tried again.
    std::this_thread::sleep_for(
        std::min(std::max<nanoseconds>(left, std::chrono::milliseconds(1)), allowed));
    now = std::chrono::system_clock::now();
  }
  unsure_ = false;
  return now;
}

DirectoryClock::TimePoint DirectoryClock::Take() {
  const std::vector<std::optional<timespec>> times = Read();
  const TimePoint stamp_now = StampClock();
  taken_.clear();
  for (size_t i = 0; i < dirs_.size(); ++i) {
    Seen s{times[i], std::nullopt};
    struct statfs fs;
    if (s.time && Past(*s.time, kWholeSeconds, stamp_now)) {
      // Past by the coarsest step, and so by every rule: its file system need not be asked.
      s.step = nanoseconds(1);
    } else if (s.time && ::statfs(dirs_[i].c_str(), &fs) == 0) {
      s.step = TimeStep(static_cast<int64_t>(fs.f_type));
    }
    taken_.push_back(s);
  }
  const TimePoint now = std::chrono::system_clock::now();
  unsure_ = Unsettled() > nanoseconds::zero();
  return now;
}

nanoseconds DirectoryClock::Unsettled() const {
  const TimePoint stamp_now = StampClock();
  const TimePoint now = std::chrono::system_clock::now();
  nanoseconds longest{0};
  for (const Seen& s : taken_) {
    if (!s.time) continue;
    const nanoseconds left = s.step ? Until(*s.time, WithWholeSeconds(*s.time, *s.step), stamp_now)
                                    : Until(*s.time, WithWholeSeconds(*s.time, kElsewhere), now);
    longest = std::max(longest, left);
  }
  return longest;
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
    const std::optional<timespec>& then = taken_[i].time;
    if (now[i].has_value() != then.has_value()) return true;
    if (now[i] && (now[i]->tv_sec != then->tv_sec || now[i]->tv_nsec != then->tv_nsec)) {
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
