// A one-way cancellation flag for a pass. Cancel() may be called from a signal handler; an event
// loop watches fd(), which becomes readable once the flag is raised.
#pragma once

#include <atomic>

namespace lodemark {

class Canceller {
 public:
  Canceller();
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Raises the flag. Async-signal-safe; later calls do nothing more.
  void Cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // An eventfd that is readable once cancelled (-1 if one could not be made; then only
  // cancelled() tells).
  int fd() const noexcept { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

}  // namespace lodemark
