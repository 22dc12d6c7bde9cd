#include "store/lock_wait.h"

#include <time.h>

#include <atomic>

#include <sqlite3.h>

#include "store/clock.h"

namespace mqlocal {
namespace {

std::atomic<uint64_t> busy_waits{0};

// Writers wait for each other's short transactions; SQLite's own busy
// handler sleeps in steps of milliseconds, far longer than a transaction
// here lasts, so back off from 10 microseconds up to 1 ms instead, until
// the operation's deadline (DESIGN.md note 8).
int BusyBackoff(void* arg, int attempt) {
  uint64_t deadline = static_cast<const LockWait*>(arg)->deadline_ns;
  uint64_t now = NowNs();
  if (now >= deadline) return 0;
  uint64_t delay_ns = uint64_t(attempt < 7 ? (10u << attempt) : 1000u) * 1000u;
  if (delay_ns > deadline - now) delay_ns = deadline - now;
  busy_waits.fetch_add(1, std::memory_order_relaxed);
  struct timespec ts = {time_t(delay_ns / 1000000000u), long(delay_ns % 1000000000u)};
  nanosleep(&ts, nullptr);
  return 1;
}

}  // namespace

void WaitForLocksUntil(sqlite3* db, LockWait* wait) { sqlite3_busy_handler(db, BusyBackoff, wait); }

uint64_t BusyWaitCount() { return busy_waits.load(std::memory_order_relaxed); }

}  // namespace mqlocal
