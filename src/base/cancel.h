// A one-way cancellation flag for a pass. Cancel() may be called from a signal handler; an event
// loop watches fd(), which becomes readable once the flag is raised.
#pragma once

#include <signal.h>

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

// While alive, SIGINT and SIGTERM cancel `cancel` instead of ending the process; later ones are
// swallowed. Afterwards the default handling is back, and a signal that came in between is not
// left pending to kill the process. One at a time per process.
class CancelOnSignals {
 public:
  explicit CancelOnSignals(Canceller& cancel);
  ~CancelOnSignals();
  CancelOnSignals(const CancelOnSignals&) = delete;
  CancelOnSignals& operator=(const CancelOnSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace lodemark
