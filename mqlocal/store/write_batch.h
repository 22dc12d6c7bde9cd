// Writes of one process to one queue's file that wait at the same moment
// are made together (DESIGN.md note 13): the first writer to arrive leads,
// takes the queue's write lock and SQLite's once, makes every write then
// waiting, in the order they came, in one transaction, and commits once;
// each writer returns its own write's status. Under contention a queue's
// writes so share one commit, one hand-off of the locks, and the pages every
// commit rewrites (the file's header, its free list, the upper pages of the
// message tree), instead of each queueing for the locks in turn.
#ifndef MQLOCAL_STORE_WRITE_BATCH_H
#define MQLOCAL_STORE_WRITE_BATCH_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "mqrt/mqrt.h"

namespace mqlocal {

struct Connection;
class ConnectionPool;
class WriteLocks;

class WriteBatch {
 public:
  struct Write {
    // Makes the write inside the open transaction and returns its status.
    // A write that does not return MQ_OK must have changed nothing: a failed
    // statement is undone by SQLite, and a write that fails after a change
    // of its own ends the transaction itself.
    std::function<HRESULT(Connection*)> make;
    bool durable = false;                                 // the commit must reach the disk (a recoverable send)
    uint64_t deadline_ns = 0;                             // how long the write waits for the locks (CLOCK_MONOTONIC)
    HRESULT timed_out = MQ_ERROR_MESSAGE_STORAGE_FAILED;  // its status when that wait ran out

    // Set by whoever made it, under the batch's mutex.
    HRESULT status = MQ_OK;
    bool done = false;
  };

  WriteBatch() = default;
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Makes `w` on `pool`'s file under the queue's write lock (`locks` may be
  // null: SQLite's lock alone), alone or together with the writes waiting
  // with it, and returns its status.
  HRESULT Make(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* w);

 private:
  // Makes `own` and the writes waiting when the locks are had; called
  // without mutex_, by the one leader.
  void Lead(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* own);
  // Marks `w` made with `status`; mutex_ held.
  static void Finish(Write* w, HRESULT status) {
    w->status = status;
    w->done = true;
  }

  std::mutex mutex_;
  std::condition_variable made_;  // a write was made, or the lead was given up
  std::deque<Write*> waiting_;
  bool leading_ = false;
};

// How many writes this process made in a transaction shared with another,
// and how many transactions made writes (for tests and benchmarks).
struct WriteBatchCounts {
  uint64_t shared_writes;
  uint64_t transactions;
};
WriteBatchCounts CountWriteBatches();

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_WRITE_BATCH_H
