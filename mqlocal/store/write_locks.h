// Cross-process write locks of the store: one per hash bucket of queue ids,
// an open-file-description lock on a byte of a small file of the store
// directory, beside a futex word per bucket in the file's mapping.
//
// A writer takes its queue's lock before SQLite's own write lock. Writers
// that must wait then sleep in the kernel and are woken by the holder's
// unlock, instead of sleeping and polling in SQLite's busy handler; and with
// every writer of a queue passing here one at a time, a checkpoint of its
// journal finds no other writer in its way. The kernel keeps the locks, not
// the file: a holder that dies leaves its lock free at once, so a killed
// process never wedges the store (SQLite itself rolls back what the dead
// holder left half done), and a copy or a restore of the file, or the file
// after a reboot, holds no lock. The mapping is touched by the kernel alone,
// so a file cut short never raises a signal.
#ifndef MQLOCAL_STORE_WRITE_LOCKS_H
#define MQLOCAL_STORE_WRITE_LOCKS_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "store/store_mapping.h"

namespace mqlocal {

class WriteLocks {
 public:
  // Maps <dir>/<name>, creating it on first use (openers pass one at a time,
  // and the first writes a new file's header). Null and *error when the file
  // cannot be used: not this runtime's, of the wrong size, or not
  // allocatable.
  static std::unique_ptr<WriteLocks> Open(const std::string& dir, const char* name, std::string* error);
  ~WriteLocks();
  WriteLocks(const WriteLocks&) = delete;
  WriteLocks& operator=(const WriteLocks&) = delete;

  enum class Outcome {
    kHeld,         // the caller holds the queue's lock; Unlock() it
    kTimedOut,     // another writer held it for the whole wait
    kUnavailable,  // the file was cut short or the lock is unusable: go on
                   // without it, on SQLite's own locking alone
  };

  // Takes the lock of the queue's bucket, waiting at most `timeout_ms`
  // milliseconds (UINT32_MAX: without a limit). Not reentrant: a thread that
  // holds a bucket's lock must not take it again, for any queue of the
  // bucket. A child of fork() must open the file anew: the locks belong to
  // the open file description, which parent and child share.
  Outcome Lock(int64_t queue_id, uint32_t timeout_ms);
  // Releases a lock that Lock() reported kHeld.
  void Unlock(int64_t queue_id);

  // In a child of fork(): lets the inherited description go, so that a lock
  // a thread of the parent holds is the parent's alone and goes with it;
  // every lock is unavailable here from then on.
  void CloseInChild() { mapping_.CloseInChild(); }

  // How long a writer that finds its lock held tries for it before it
  // sleeps in the kernel (never past its own deadline; 0: it sleeps at once).
  // The default suits writes of tens of microseconds.
  void set_spin_ns(uint64_t spin_ns) { spin_ns_ = spin_ns; }
  // How quick a spinner's failed try must be for it to try again at once;
  // after a slower one it waits for an unlock first (0: always waits;
  // UINT64_MAX: never).
  void set_quick_try_ns(uint64_t quick_try_ns) { quick_try_ns_ = quick_try_ns; }

  struct Layout;  // the mapped file's contents, defined with the code

 private:
  WriteLocks(int fd, Layout* layout);
  // Tries for the bucket's lock for at most `spin_ns`: 0, EAGAIN when it
  // was not had, else an error. A write holds the lock for tens of microseconds,
  // and a waiter asleep in the kernel takes about as long again to be woken and scheduled, while the lock lies free:
  // under contention every hand-off would cost a wake-up.
  int Spin(uint32_t bucket, uint64_t spin_ns);
  // Sleeps between tries until the lock is had or `deadline_ns` passes
  // (UINT64_MAX: never): 0, ETIMEDOUT, or an error (the file cut short).
  int Sleep(uint32_t bucket, uint64_t deadline_ns);

  StoreMapping mapping_;
  Layout* layout_;
  uint64_t spin_ns_;
  uint64_t quick_try_ns_;                      // a failed try quicker than this is made again at once
  std::unique_ptr<std::timed_mutex[]> local_;  // per bucket, within the process
};

// Holds a queue's write lock for a scope when it could be taken; the
// outcome says whether it is held.
class WriteLockScope {
 public:
  WriteLockScope(WriteLocks* locks, int64_t queue_id, uint32_t timeout_ms) : locks_(locks), queue_id_(queue_id) {
    outcome_ = locks_ ? locks_->Lock(queue_id, timeout_ms) : WriteLocks::Outcome::kUnavailable;
  }
  ~WriteLockScope() {
    if (outcome_ == WriteLocks::Outcome::kHeld) locks_->Unlock(queue_id_);
  }
  WriteLockScope(const WriteLockScope&) = delete;
  WriteLockScope& operator=(const WriteLockScope&) = delete;

  WriteLocks::Outcome outcome() const { return outcome_; }
  bool timed_out() const { return outcome_ == WriteLocks::Outcome::kTimedOut; }

 private:
  WriteLocks* locks_;
  int64_t queue_id_;
  WriteLocks::Outcome outcome_;
};

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_WRITE_LOCKS_H
