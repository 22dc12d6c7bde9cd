// The store's one clock (CLOCK_MONOTONIC), the deadlines its waits end at,
// and the pause of a spin on memory another processor writes. Every wait of
// the store and the runtime reads the time here, so that their deadlines
// compare with each other.
#ifndef MQLOCAL_STORE_CLOCK_H
#define MQLOCAL_STORE_CLOCK_H

#include <stdint.h>

namespace mqlocal {

// How long an operation waits for another process's write lock on the store
// before it gives up: every operation but a receive, which waits as long as
// its caller gives it.
constexpr uint32_t kLockWaitMs = 5000;

// CLOCK_MONOTONIC, in nanoseconds.
uint64_t NowNs();
// CLOCK_MONOTONIC, in milliseconds modulo 2^32: the time a process shares
// with the others through the wake-up area (store/wake_area.h).
uint32_t NowMs();
// The deadline (CLOCK_MONOTONIC nanoseconds) of a wait of `ms` from now.
inline uint64_t DeadlineAfter(uint64_t ms) { return NowNs() + ms * 1000000u; }
// The deadline of a wait of kLockWaitMs from now.
inline uint64_t DefaultLockDeadline() { return DeadlineAfter(kLockWaitMs); }
// Milliseconds from now until `deadline_ns` (CLOCK_MONOTONIC), rounded up,
// so that a wait of that long never ends before the deadline; 0 once past.
uint32_t MsUntil(uint64_t deadline_ns);

// One turn of a spin on memory another processor writes: tells the
// processor so, sparing its pipeline and its sibling thread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_CLOCK_H
