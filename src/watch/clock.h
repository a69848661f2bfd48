// When a folder's time tells of every change made to it from a given moment on, and the clock
// that waits for the walks of a pass until their folders' times do.
//
// The kernel stamps a file's or folder's times from its coarse clock (CLOCK_REALTIME_COARSE,
// which moves on at each timer tick and lags the fine clock by up to a tick, or more while a
// tick is late), cut to what the file system keeps: nanoseconds on ext4, XFS, Btrfs, tmpfs and
// f2fs (whole seconds on an ext4 made with small inodes), hundredths of a second on exFAT, even
// seconds on FAT. Where the kernel hands out finer stamps (the multigrain times of newer
// kernels), they lie at or after the coarse clock and after every earlier stamp. So once the
// coarse clock reads a time's value plus its file system's step, every later change gives a
// time after it: that needs no margin for ticks, late or not, because it is read off the very
// clock the stamps come from. Where the kernel does not stamp the times itself (FUSE, network
// file systems: a daemon's or a server's clock), nothing is known of the stamps, and a time
// counts as past once it lies 50 ms behind the fine clock, as ticks of up to 10 ms are with
// room to spare; no guarantee holds there.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"

namespace lodemark::watch {

using TimePoint = std::chrono::system_clock::time_point;

// The step of the times of a file system of type f_type (statfs's f_type) whose times the kernel
// stamps itself: 1 ns for ext2/3/4, XFS, Btrfs, tmpfs and f2fs, 10 ms for exFAT, 2 s for FAT;
// nullopt for any other.
std::optional<std::chrono::nanoseconds> TimeStep(int64_t f_type);

// Whether the folder with inode number ino on a file system of type f_type keeps no times of its
// own: the root of a FAT or exFAT file system, whose times are not on storage.
bool TimelessRoot(int64_t f_type, ino_t ino);

// The clock the kernel stamps file times with, read now.
TimePoint StampClock();

// Whether every change made from now on gives a time other than t, on a file system with the
// step `step` (TimeStep), when the stamp clock reads `stamp_now`: t lies at least the step before
// it, and at least 2 s when t holds whole seconds (a file system that keeps no fraction may keep
// even seconds only).
bool Past(const timespec& t, std::chrono::nanoseconds step, TimePoint stamp_now);

class DirectoryClock {
 public:
  using TimePoint = watch::TimePoint;

  explicit DirectoryClock(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

  // Waits until every directory's time is past (see above; at most 50 ms, or the step where
  // that is longer, for a time in the future after a clock was set back, and not when
  // cancelled), takes the times as the ones to compare with, and returns the moment a walk may
  // begin (the fine clock).
  TimePoint Settle(const Canceller& cancel);

  // Takes the directories' times as the ones to compare with, at once, and returns the moment
  // a walk may begin. Changed then also holds while one of them is not past, as a save just
  // after that moment might not have changed its directory's time.
  TimePoint Take();

  // Whether a directory's time differs from the one taken by the last Settle or Take, or a
  // directory came or went.
  bool Changed();

  // Whether Changed has held once since this clock was made.
  bool SawChange() const { return saw_change_; }

 private:
  struct Seen {
    std::optional<timespec> time;
    // The step of its file system; nullopt where the kernel does not stamp its times.
    std::optional<std::chrono::nanoseconds> step;
  };
  // How long until every taken time is past, by the clocks read now; zero when all are.
  std::chrono::nanoseconds Unsettled() const;
  bool ChangedSinceTaken() const;
  std::vector<std::optional<timespec>> Read() const;

  std::vector<std::string> dirs_;
  std::vector<Seen> taken_;
  bool unsure_ = false;
  bool saw_change_ = false;
};

}  // namespace lodemark::watch
