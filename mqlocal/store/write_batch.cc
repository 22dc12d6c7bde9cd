#include "store/write_batch.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include <sqlite3.h>

#include "store/connection.h"
#include "store/store.h"
#include "store/write_locks.h"

namespace mqlocal {
namespace {

// How many batches one leader makes under the locks it took.
constexpr int kMaxRounds = 4;

std::atomic<uint64_t> g_shared_writes{0};
std::atomic<uint64_t> g_transactions{0};

// Sets the sync level of the commits that follow on `conn`. The pragma acts
// when it is compiled, so it is run afresh each time (a statement prepared
// once would keep the level of its first compilation).
bool SetDurable(Connection* conn, bool durable) {
  return sqlite3_exec(conn->db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr,
                      nullptr) == SQLITE_OK;
}

// Ends a transaction that SQLite has not ended itself.
void RollBack(Connection* conn) {
  if (sqlite3_get_autocommit(conn->db) == 0) conn->Run(kRollback);
}

// Makes the `count` writes at `writes` in one write transaction on `conn`,
// and sets each one's outcome in `status`. False when the transaction was not
// kept: *begun then tells whether it could not begin (the writes' statuses
// say why), or whether SQLite ended it or its commit failed, so that nothing
// of it was kept (every write that had gone well failed with it).
bool MakeInOneTransaction(Connection* conn, WriteBatch::Write* const* writes, size_t count, HRESULT* status,
                          bool* begun) {
  int rc = conn->Run(kBeginImmediate);
  *begun = rc == SQLITE_DONE;
  if (!*begun) {
    for (size_t i = 0; i < count; ++i) {
      status[i] = (rc & 0xff) == SQLITE_BUSY ? writes[i]->timed_out : MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    return false;
  }
  // A write that fails changes nothing, and the others go on, as long as
  // SQLite keeps the transaction open.
  KnowOnBegin(conn);
  bool kept = true;
  for (size_t i = 0; kept && i < count; ++i) {
    status[i] = writes[i]->make(conn);
    kept = sqlite3_get_autocommit(conn->db) == 0;
  }
  kept = kept && conn->Run(kCommit) == SQLITE_DONE;
  if (kept) {
    KnowAfterCommit(conn);
    g_transactions.fetch_add(1, std::memory_order_relaxed);
    if (count > 1) g_shared_writes.fetch_add(count, std::memory_order_relaxed);
    return true;
  }
  conn->known.Forget();
  RollBack(conn);
  for (size_t i = 0; i < count; ++i) {
    if (status[i] == MQ_OK) status[i] = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  return false;
}

// Makes `batch` in one write transaction on `conn` and returns each write's
// status. *reusable is false when the connection is left in a transaction
// (its rollback failed) or at the wrong sync level.
std::vector<HRESULT> MakeBatch(Connection* conn, const std::vector<WriteBatch::Write*>& batch, bool* reusable) {
  std::vector<HRESULT> status(batch.size(), MQ_ERROR_MESSAGE_STORAGE_FAILED);
  const bool durable = std::any_of(batch.begin(), batch.end(), [](const WriteBatch::Write* w) { return w->durable; });
  bool begun = false;
  if ((!durable || SetDurable(conn, true)) &&
      !MakeInOneTransaction(conn, batch.data(), batch.size(), status.data(), &begun) && begun && batch.size() > 1) {
    // Nothing of the shared transaction was kept: each write is made again
    // on its own, so that one write's failure stays its own.
    for (size_t i = 0; i < batch.size(); ++i) MakeInOneTransaction(conn, &batch[i], 1, &status[i], &begun);
  }
  RollBack(conn);
  *reusable = sqlite3_get_autocommit(conn->db) != 0 && (!durable || SetDurable(conn, false));
  return status;
}

}  // namespace

WriteBatchCounts CountWriteBatches() {
  return {g_shared_writes.load(std::memory_order_relaxed), g_transactions.load(std::memory_order_relaxed)};
}

HRESULT WriteBatch::Make(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* w) {
  assert(w->deadline_ns != 0);
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(w->deadline_ns)};
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(w);
  while (!w->done) {
    if (!leading_) {
      leading_ = true;
      lock.unlock();
      Lead(pool, locks, queue_id, w);
      lock.lock();
      leading_ = false;
      made_.notify_all();  // one of the writes left waiting leads next
      continue;
    }
    if (made_.wait_until(lock, deadline) != std::cv_status::timeout || w->done) continue;
    auto it = std::find(waiting_.begin(), waiting_.end(), w);
    if (it != waiting_.end()) {
      waiting_.erase(it);
      Finish(w, w->timed_out);
    } else {
      // Taken into the batch being made, whose locks are held: it ends soon.
      made_.wait(lock, [w] { return w->done; });
    }
  }
  return w->status;
}

void WriteBatch::Lead(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* own) {
  // Until the locks are had the leader waits for its own write only, as
  // long as that one may wait; the others wait on, for the next leader.
  auto give_up = [&](HRESULT status) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), own));
    Finish(own, status);
  };
  WriteLockScope write_lock(locks, queue_id, MsUntil(own->deadline_ns));
  if (write_lock.timed_out()) return give_up(own->timed_out);
  ConnectionLease conn(pool, own->deadline_ns);
  if (conn.status() != MQ_OK) return give_up(conn.status());

  // The writes that came while a batch was made form the next, made under
  // the same locks, so that they need no hand-off; a few batches at most,
  // so that the leader's own call ends and other processes get the lock.
  for (int round = 0; round < kMaxRounds; ++round) {
    std::vector<Write*> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.assign(waiting_.begin(), waiting_.end());  // one per thread at most
      waiting_.clear();
    }
    if (batch.empty()) break;
    bool usable = true;
    std::vector<HRESULT> status = MakeBatch(conn.get(), batch, &usable);
    if (!usable) conn.Discard();  // never pooled, nor used for another batch
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < batch.size(); ++i) Finish(batch[i], status[i]);
    }
    made_.notify_all();
    if (!usable) break;
  }
}

}  // namespace mqlocal
