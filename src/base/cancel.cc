/*
 * Turns SIGINT and SIGTERM into a one-time cancellation: the handler reaches the registered
 * Canceller through a global pointer, and Cancel sets a flag, then makes an eventfd readable.
 */
#include "base/cancel.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace lodemark {
namespace {

// The Canceller that signals raise; one at a time per process.
Canceller* g_cancel_on_signal = nullptr;

extern "C" void OnSignal(int) {
  if (g_cancel_on_signal != nullptr) g_cancel_on_signal->Cancel();
}

}  // namespace

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Canceller::~Canceller() {
  if (fd_ >= 0) ::close(fd_);
}

void Canceller::Cancel() noexcept {
  // Only the first call gets past the exchange, so a repeated signal doesn't write again.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

CancelOnSignals::CancelOnSignals(Canceller& cancel) {
  // Set before the handlers go in, so OnSignal finds it.
  g_cancel_on_signal = &cancel;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
}

CancelOnSignals::~CancelOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const timespec zero{};
  // Drains signals left pending by the block; unblocking would otherwise deliver them to the
  // restored handlers, and the default action ends the process.
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_cancel_on_signal = nullptr;
}

}  // namespace lodemark
