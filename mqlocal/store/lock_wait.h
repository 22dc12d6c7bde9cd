// How a connection waits for another connection's SQLite lock on its
// database: in short steps, until the deadline of its current operation
// (DESIGN.md note 8).
#ifndef MQLOCAL_STORE_LOCK_WAIT_H
#define MQLOCAL_STORE_LOCK_WAIT_H

#include <stdint.h>

struct sqlite3;

namespace mqlocal {

// When a connection's current operation stops waiting for the write lock.
struct LockWait {
  uint64_t deadline_ns = 0;
};

// Makes `db` wait for another connection's lock until wait->deadline_ns
// (CLOCK_MONOTONIC), read afresh at every wait; `wait` must outlive `db`.
void WaitForLocksUntil(sqlite3* db, LockWait* wait);

// How many times this process's connections have slept waiting for
// another connection's SQLite lock. Writers hand the queues' write locks to
// each other first (store/write_locks.h), so this stays near zero.
uint64_t BusyWaitCount();

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_LOCK_WAIT_H
