// Cross-process write locks of the store: one robust, process-shared mutex
// per hash bucket of queue ids, in a small file of the store directory
// mapped by every process that uses the store.
//
// A writer takes its queue's lock before SQLite's own write lock. Writers
// that must wait then sleep in the kernel and are woken by the holder's
// unlock, instead of sleeping and polling in SQLite's busy handler; and with
// every writer of a queue passing here one at a time, a checkpoint of its
// journal finds no other writer in its way. A holder that dies leaves the
// lock to the next taker (robust mutex: EOWNERDEAD), so a killed process
// never wedges the store; SQLite itself rolls back what the dead holder left
// half done. Lock state that outlived every process using the file (a store
// copied or restored while a lock was held, a file of another boot) is begun
// afresh by the next opener.
#ifndef MQLOCAL_STORE_WRITE_LOCKS_H
#define MQLOCAL_STORE_WRITE_LOCKS_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "store/store_mapping.h"

namespace mqlocal {

class WriteLocks {
 public:
  // Maps <dir>/<name>, creating it on first use. An opener that finds no
  // other process using the file initialises every lock, while holding a
  // lock on the file (the other openers wait for that). Null and *error when
  // the file cannot be used: not this runtime's, of the wrong size, or not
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
  // milliseconds (UINT32_MAX: without a limit). A lock left by a dead
  // holder is taken over. Not reentrant: a thread that holds a bucket's
  // lock must not take it again, for any queue of the bucket.
  Outcome Lock(int64_t queue_id, uint32_t timeout_ms);
  // Releases a lock that Lock() reported kHeld.
  void Unlock(int64_t queue_id);

  // How long a writer that finds its lock held tries for it before it
  // sleeps in the kernel (never past its own deadline; 0: it sleeps at once).
  // The default suits writes of tens of microseconds.
  void set_spin_ns(uint64_t spin_ns) { spin_ns_ = spin_ns; }

  // How many locks were taken over from a dead holder by this process.
  uint64_t takeovers() const { return takeovers_.load(std::memory_order_relaxed); }

  struct Layout;  // the mapped file's contents, defined with the code

 private:
  WriteLocks(int fd, Layout* layout);
  // False once the file is found shorter than the mapping: from then on no
  // page of it is touched, so a cut file never raises SIGBUS.
  bool Attached() { return mapping_.Attached(); }

  StoreMapping mapping_;
  Layout* layout_;
  uint64_t spin_ns_;
  std::atomic<uint64_t> takeovers_{0};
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
