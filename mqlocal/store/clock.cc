/*
 * Reads CLOCK_MONOTONIC in nanoseconds or wrapping milliseconds, and turns a deadline into a wait.
 */
#include "store/clock.h"

#include <time.h>

namespace mqlocal {

uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint32_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

uint32_t MsUntil(uint64_t deadline_ns) {
  uint64_t now = NowNs();
  // Keeps the unsigned subtraction below from wrapping into a huge wait.
  if (now >= deadline_ns) return 0;
  uint64_t ms = (deadline_ns - now + 999999u) / 1000000u;
  // Capped, so UINT32_MAX itself is never returned.
  return ms >= UINT32_MAX ? UINT32_MAX - 1 : uint32_t(ms);
}

}  // namespace mqlocal
