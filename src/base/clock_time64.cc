// The two clocks of <chrono> read with 64-bit time, for programs built for 32-bit targets.
//
// There the C++ runtime that comes with the system may have been built with a 32-bit time_t
// (Debian 12's armhf libstdc++ is): its system_clock::now() then reads the time through the
// 32-bit clock_gettime, which fails from January 2038 on and leaves the result undefined, and
// every picture's age with it. These definitions, built with _TIME_BITS=64 like the rest of
// the program, take the runtime's place: the linker resolves the program's calls to them
// before it looks into the runtime. tools/cross checks that the armhf program calls no
// 32-bit-time function of the C library.
#include <time.h>

#include <chrono>

namespace {

template <class Clock>
typename Clock::time_point Read(clockid_t id) {
  timespec ts;
  // Fails only for an unknown clock, and these two always exist.
  ::clock_gettime(id, &ts);
  return typename Clock::time_point(std::chrono::duration_cast<typename Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::chrono::system_clock::time_point std::chrono::system_clock::now() noexcept {
  return Read<system_clock>(CLOCK_REALTIME);
}

std::chrono::steady_clock::time_point std::chrono::steady_clock::now() noexcept {
  return Read<steady_clock>(CLOCK_MONOTONIC);
}
