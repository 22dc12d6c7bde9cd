// Writes of one process to one queue's file that wait at the same moment
// are made together (DESIGN.md note 13): the first writer to arrive leads,
// takes the queue's write lock and SQLite's once, makes every write then
// waiting, in the order they came, in one transaction, and commits once;
// each writer returns its own write's status. Under contention a queue's
// writes so share one commit, one hand-off of the locks, and the pages every
// commit rewrites (the file's header, its free list, the upper pages of the
// message tree), instead of each queueing for the locks in turn. A leader
// first gives the process's other writers of the queue, between two writes
// of theirs, a moment to join; a writer waiting for a leader spins a moment
// before it sleeps.
#ifndef MQLOCAL_STORE_WRITE_BATCH_H
#define MQLOCAL_STORE_WRITE_BATCH_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mqrt/mqrt.h"

namespace mqlocal {

struct Connection;
class ConnectionPool;
class SpaceReserve;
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
    // The store's reserve of disk space (store/disk_space.h), when it has
    // one: a transaction that adds pages for a write that may not use it
    // (a send) makes it whole first; one whose writes all may (receives)
    // uses it when the disk is still full after the journal began again.
    SpaceReserve* reserve = nullptr;
    bool may_use_reserve = false;
    // Which of the queue's files the write may change: an express send the
    // express file alone; a take the file of the queue's head, the express
    // file alone while the disk file holds no message. A transaction whose
    // writes all change the express file alone locks no more (DESIGN.md
    // note 16).
    enum class Changes { kEitherFile, kExpressFile, kFileOfTheHead };
    Changes changes = Changes::kEitherFile;

    // Set by whoever made it, under the batch's mutex; `made` also, for
    // a writer spinning without the mutex.
    HRESULT status = MQ_OK;
    bool done = false;
    std::atomic<bool> made{false};
    std::thread::id writer;  // the thread waiting for it
    int recent_slot = -1;    // its entry in recent_
  };

  WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Makes `w` on `pool`'s file under the queue's write lock (`locks` may be
  // null: SQLite's lock alone), alone or together with the writes waiting
  // with it, and returns its status.
  HRESULT Make(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* w);

  // For tests: how long a leader waits for the writers between two writes,
  // how lately a thread must have written to be waited for (it must also
  // have come back within twice that wait last time), and how long a writer
  // spins before it sleeps (0: never).
  void set_gather_ns(uint64_t ns) { gather_ns_ = ns; }
  void set_recent_ns(uint64_t ns) { recent_ns_ = ns; }
  void set_spin_ns(uint64_t ns) { spin_ns_ = ns; }

 private:
  // A thread that writes here: when its latest write was made, and how long
  // it then took to come with the next.
  struct RecentWriter {
    std::thread::id thread;
    uint64_t made_ns = 0;  // 0: it has a write waiting, or is not expected back
    uint64_t gap_ns = 0;   // 0: not known yet
  };
  static constexpr int kRecentWriters = 8;

  // Notes `w`'s thread as come, and how long it was away; mutex_ held.
  void NoteArrival(Write* w, uint64_t now_ns);
  // Marks `w` made with `status`, and when its thread is expected back:
  // soon after a write that changed the queue; a write that changed nothing
  // (a receive that found no message) is followed by a wait for a message
  // instead. mutex_ held.
  void Finish(Write* w, HRESULT status, uint64_t now_ns);
  // Before the leader takes the locks: waits, at most gather_ns_, until the
  // threads between two writes that are expected back have come; those that
  // did not are not expected again before they write again.
  void GatherRecentWriters();
  // Spins, without the mutex, while `w` is not made and a leader leads, at
  // most spin_ns_: true when `w` was made, `lock` then left unlocked; else
  // false, `lock` locked again.
  bool SpinWhileLed(std::unique_lock<std::mutex>& lock, const Write* w);

  // Makes `w` alone, in a transaction of its own under the locks: the
  // plain form, with the batches turned off (store/tuning.h).
  static HRESULT MakeAlone(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* w);

  // Makes `own` and the writes waiting when the locks are had; called
  // without mutex_, by the one leader.
  void Lead(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* own);

  std::mutex mutex_;
  std::condition_variable made_;  // a write was made, or the lead was given up
  std::deque<Write*> waiting_;
  // Set under mutex_; atomic for the spins without it, as is the copy of
  // waiting_.size().
  std::atomic<bool> leading_{false};
  std::atomic<size_t> waiting_count_{0};
  std::atomic<int> spinners_{0};
  RecentWriter recent_[kRecentWriters];
  uint64_t gather_ns_;
  uint64_t recent_ns_;
  uint64_t spin_ns_;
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
