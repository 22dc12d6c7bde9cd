#include "store/write_batch.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

#include <sqlite3.h>

#include "store/clock.h"
#include "store/connection.h"
#include "store/disk_space.h"
#include "store/tuning.h"
#include "store/write_locks.h"

namespace mqlocal {
namespace {

// How many batches one leader makes under the locks it took.
constexpr int kMaxRounds = 4;

// A thread between two writes to the queue (its close, its next open) comes
// back within tens to hundreds of microseconds: a leader that waits up to
// kGatherNs for the threads whose last write was made within kRecentNs, and
// which came back within twice that wait last time, makes their writes with
// its own in one transaction instead of in turn. A thread alone never waits,
// nor one whose writes come slower, and one that did not come in time is not
// waited for again until it writes again.
constexpr uint64_t kRecentNs = 1000 * 1000;
constexpr uint64_t kGatherNs = 100 * 1000;

// A writer whose write a leader is about to make spins this long before it
// sleeps: a batch takes tens of microseconds, less than a sleep and a wake-
// up cost, and a writer that slept comes back late for the next batch. At
// most kMaxSpinners spin at once, so that many threads do not burn every
// processor; on one processor spinning only delays the leader.
constexpr uint64_t kSpinNs = 150 * 1000;
constexpr int kMaxSpinners = 4;

std::atomic<uint64_t> g_shared_writes{0};
std::atomic<uint64_t> g_transactions{0};

// Ends a transaction that SQLite has not ended itself.
void RollBack(Connection* conn) {
  if (sqlite3_get_autocommit(conn->db) == 0) conn->Run(kRollback);
}

// Whether the `count` writes at `writes` change the express file alone, as
// far as conn->known tells before the transaction begins: true when each is
// an express send, or a take while the disk file holds no message, and the
// disk file is as known. BeginExpressWrite tells again under the lock.
bool ChangeExpressFileAlone(Connection* conn, WriteBatch::Write* const* writes, size_t count) {
  using Changes = WriteBatch::Write::Changes;
  if (!TuningOn(Tuning::kKnownFile)) return false;  // each write reads both files
  for (size_t i = 0; i < count; ++i) {
    const Changes changes = writes[i]->changes;
    if (changes == Changes::kEitherFile) return false;
    if (changes == Changes::kFileOfTheHead && !conn->known.disk_has_no_message) return false;
  }
  return DiskFileUnchanged(conn->db, conn->known);
}

// Within a write transaction holding the disk file's write lock, before its
// commit: what the transactions on the express file alone that follow need
// to know of the disk file (KnownQueueFile), read now, when no one else can
// change it; nothing when this transaction changed it, since its own commit
// makes the journal's index new.
void NoteDiskFile(Connection* conn) {
  KnownQueueFile& known = conn->known;
  if (conn->wrote_disk || !TuningOn(Tuning::kKnownFile)) {
    known.disk_seen = false;
    return;
  }
  uint32_t header[KnownQueueFile::kIndexHeaderWords];
  if (!ReadDiskIndexHeader(conn->db, header)) {
    known.disk_seen = false;
    return;
  }
  if (known.disk_seen && std::memcmp(header, known.disk_index_header, sizeof header) == 0) return;  // as seen
  sqlite3_stmt* s = conn->stmt[kDiskHasMessage];
  const bool read = sqlite3_step(s) == SQLITE_ROW;
  // A file marked deleted is never left unlocked: its sends and takes must
  // see the mark (DESIGN.md note 12).
  known.disk_seen = read && sqlite3_column_int(s, 1) == 0;
  known.disk_has_no_message = read && sqlite3_column_int(s, 0) == 0;
  std::memcpy(known.disk_index_header, header, sizeof header);
  sqlite3_reset(s);
}

// Makes the `count` writes at `writes` in one write transaction on `conn`,
// and sets each one's outcome in `status`. False when the transaction was not
// kept: *begun then tells whether it could not begin (the writes' statuses
// say why), or whether SQLite ended it or its commit failed, so that nothing
// of it was kept (every write that had gone well failed with it); *full tells
// whether that was for a full disk. A transaction with a send allocates the
// blocks of the file's new pages before it commits (DESIGN.md note 15).
bool MakeInOneTransaction(Connection* conn, WriteBatch::Write* const* writes, size_t count, HRESULT* status,
                          bool* begun, bool* full) {
  *full = false;
  // The disk file's locks are taken only by a transaction that may change
  // it (bench/run-syscalls: an express send and a receive of an express
  // message four system calls fewer each, DESIGN.md's tuning section).
  const bool alone = ChangeExpressFileAlone(conn, writes, count) && BeginExpressWrite(conn);
  int rc = alone ? SQLITE_DONE : BeginQueueWrite(conn);
  *begun = rc == SQLITE_DONE;
  if (!*begun) {
    for (size_t i = 0; i < count; ++i) {
      status[i] = (rc & 0xff) == SQLITE_BUSY ? writes[i]->timed_out : MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    return false;
  }
  // A write that fails changes nothing, and the others go on, as long as
  // SQLite keeps the transaction open.
  conn->found_disk_full = false;
  bool sends = false;
  SpaceReserve* keep_whole = nullptr;
  bool kept = true;
  for (size_t i = 0; kept && i < count; ++i) {
    if (!TuningOn(Tuning::kKnownFile)) conn->known.Forget();  // each write reads the file
    status[i] = writes[i]->make(conn);
    kept = sqlite3_get_autocommit(conn->db) == 0;
    if (!writes[i]->may_use_reserve && writes[i]->changes == WriteBatch::Write::Changes::kEitherFile) {
      sends = true;
      keep_whole = writes[i]->reserve;
    }
  }
  // Takes add no pages (but for a rare split of a page, which the
  // checkpoint's own allocation covers), nor do express sends to the disk
  // file: only a send there looks.
  rc = kept && sends ? MakeRoomForPages(conn, keep_whole) : SQLITE_OK;
  if (kept && rc == SQLITE_OK && !conn->express_alone) NoteDiskFile(conn);
  if (kept && rc == SQLITE_OK) rc = conn->Note(conn->Run(kCommit));
  kept = kept && rc == SQLITE_DONE;
  conn->express_alone = false;
  if (kept) {
    KnowAfterCommit(conn->db, &conn->known);
    g_transactions.fetch_add(1, std::memory_order_relaxed);
    if (count > 1) g_shared_writes.fetch_add(count, std::memory_order_relaxed);
    return true;
  }
  *full = conn->found_disk_full || IsDiskFull(rc);
  conn->known.Forget();
  RollBack(conn);
  for (size_t i = 0; i < count; ++i) {
    if (status[i] == MQ_OK) status[i] = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  return false;
}

// MakeInOneTransaction, made again as MakeAgainWhenFull says when the disk
// is full; the reserve only for writes that all may use it.
bool MakeWithRoom(Connection* conn, WriteBatch::Write* const* writes, size_t count, HRESULT* status, bool* begun) {
  SpaceReserve* reserve = writes[0]->reserve;
  for (size_t i = 0; i < count; ++i) {
    if (!writes[i]->may_use_reserve) reserve = nullptr;
  }
  bool kept = false;
  MakeAgainWhenFull(conn, reserve, [&] {
    bool full = false;
    kept = MakeInOneTransaction(conn, writes, count, status, begun, &full);
    return kept ? SQLITE_OK : full ? SQLITE_FULL : SQLITE_ERROR;
  });
  return kept;
}

// Makes `batch` in one write transaction on `conn` and returns each write's
// status. *reusable is false when the connection is left in a transaction
// (its rollback failed) or at the wrong sync level.
std::vector<HRESULT> MakeBatch(Connection* conn, const std::vector<WriteBatch::Write*>& batch, bool* reusable) {
  std::vector<HRESULT> status(batch.size(), MQ_ERROR_MESSAGE_STORAGE_FAILED);
  const bool durable = std::any_of(batch.begin(), batch.end(), [](const WriteBatch::Write* w) { return w->durable; });
  bool begun = false;
  if ((!durable || SetDurable(conn, true)) && !MakeWithRoom(conn, batch.data(), batch.size(), status.data(), &begun) &&
      begun && batch.size() > 1) {
    // Nothing of the shared transaction was kept: each write is made again
    // on its own, so that one write's failure stays its own.
    for (size_t i = 0; i < batch.size(); ++i) MakeWithRoom(conn, &batch[i], 1, &status[i], &begun);
  }
  RollBack(conn);
  *reusable = sqlite3_get_autocommit(conn->db) != 0 && (!durable || SetDurable(conn, false));
  return status;
}

}  // namespace

WriteBatch::WriteBatch()
    : gather_ns_(kGatherNs), recent_ns_(kRecentNs), spin_ns_(std::thread::hardware_concurrency() > 1 ? kSpinNs : 0) {}

WriteBatchCounts CountWriteBatches() {
  return {g_shared_writes.load(std::memory_order_relaxed), g_transactions.load(std::memory_order_relaxed)};
}

HRESULT WriteBatch::Make(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* w) {
  assert(w->deadline_ns != 0);
  if (!TuningOn(Tuning::kWriteBatch)) return MakeAlone(pool, locks, queue_id, w);
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(w->deadline_ns)};
  w->writer = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(w);
  waiting_count_.store(waiting_.size(), std::memory_order_release);
  NoteArrival(w, NowNs());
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
    if (SpinWhileLed(lock, w)) break;  // made: returns without the mutex
    if (w->done || !leading_) continue;
    if (made_.wait_until(lock, deadline) != std::cv_status::timeout || w->done) continue;
    auto it = std::find(waiting_.begin(), waiting_.end(), w);
    if (it != waiting_.end()) {
      waiting_.erase(it);
      waiting_count_.store(waiting_.size(), std::memory_order_release);
      Finish(w, w->timed_out, NowNs());
    } else {
      // Taken into the batch being made, whose locks are held: it ends soon.
      made_.wait(lock, [w] { return w->done; });
    }
  }
  return w->status;
}

HRESULT WriteBatch::MakeAlone(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* w) {
  WriteLockScope write_lock(locks, queue_id, MsUntil(w->deadline_ns));
  if (write_lock.timed_out()) return w->timed_out;
  ConnectionLease conn(pool, w->deadline_ns);
  if (conn.status() != MQ_OK) return conn.status();
  bool usable = true;
  const HRESULT status = MakeBatch(conn.get(), {w}, &usable)[0];
  if (!usable) conn.Discard();
  return status;
}

void WriteBatch::NoteArrival(Write* w, uint64_t now_ns) {
  // The thread's own entry; else an unused one, else the one gone longest.
  // An entry without a time of a write made may have a write waiting, and
  // is taken last.
  auto rank = [](const RecentWriter& r) {
    return r.thread == std::thread::id() ? 0 : r.made_ns != 0 ? r.made_ns : UINT64_MAX;
  };
  int slot = -1;
  for (int i = 0; i < kRecentWriters && slot < 0; ++i) {
    if (recent_[i].thread == w->writer) slot = i;
  }
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < kRecentWriters; ++i) {
      if (rank(recent_[i]) < rank(recent_[slot])) slot = i;
    }
  }
  RecentWriter& r = recent_[slot];
  if (r.thread != w->writer) {
    r.thread = w->writer;
    r.gap_ns = 0;
  } else if (r.made_ns != 0) {
    r.gap_ns = now_ns - r.made_ns;
  }
  r.made_ns = 0;
  w->recent_slot = slot;
}

void WriteBatch::Finish(Write* w, HRESULT status, uint64_t now_ns) {
  if (w->recent_slot >= 0) {
    RecentWriter& r = recent_[w->recent_slot];
    if (r.thread == w->writer) r.made_ns = status == MQ_OK ? now_ns : 0;
  }
  w->status = status;
  w->done = true;
  w->made.store(true, std::memory_order_release);  // last: the writer may return at once
}

void WriteBatch::GatherRecentWriters() {
  if (gather_ns_ == 0) return;
  const uint64_t start = NowNs();
  size_t come = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t expected = 0;
    for (const RecentWriter& r : recent_) {
      expected += r.made_ns != 0 && r.made_ns <= start && start - r.made_ns < recent_ns_ && r.gap_ns < 2 * gather_ns_;
    }
    if (expected == 0) return;
    come = waiting_.size() + expected;
  }
  while (waiting_count_.load(std::memory_order_acquire) < come && NowNs() - start < gather_ns_) CpuRelax();
  if (waiting_count_.load(std::memory_order_acquire) >= come) return;
  // Those still away (a thread that came has no time of a write made).
  std::lock_guard<std::mutex> lock(mutex_);
  for (RecentWriter& r : recent_) {
    if (r.made_ns != 0 && r.made_ns <= start) r.made_ns = 0;
  }
}

bool WriteBatch::SpinWhileLed(std::unique_lock<std::mutex>& lock, const Write* w) {
  if (spin_ns_ == 0) return false;
  if (spinners_.fetch_add(1, std::memory_order_relaxed) >= kMaxSpinners) {
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  lock.unlock();
  const uint64_t start = NowNs();
  while (!w->made.load(std::memory_order_acquire) && leading_.load(std::memory_order_relaxed) &&
         NowNs() - start < spin_ns_) {
    CpuRelax();
  }
  spinners_.fetch_sub(1, std::memory_order_relaxed);
  // Made: its status is set, and the leader, which may hold the mutex a
  // while longer, need not be waited for.
  if (w->made.load(std::memory_order_acquire)) return true;
  lock.lock();
  return false;
}

void WriteBatch::Lead(ConnectionPool& pool, WriteLocks* locks, int64_t queue_id, Write* own) {
  // Until the locks are had the leader waits for its own write only, as
  // long as that one may wait; the others wait on, for the next leader.
  auto give_up = [&](HRESULT status) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), own));
    waiting_count_.store(waiting_.size(), std::memory_order_release);
    Finish(own, status, NowNs());
  };
  // Gathered before the locks are taken, so that no other process waits
  // for the lock meanwhile.
  GatherRecentWriters();
  WriteLockScope write_lock(locks, queue_id, MsUntil(own->deadline_ns));
  if (write_lock.timed_out()) return give_up(own->timed_out);
  ConnectionLease conn(pool, own->deadline_ns);
  if (conn.status() != MQ_OK) return give_up(conn.status());

  // The writes that came while a batch was made form the next, made under
  // the same locks, so that they need no hand-off; a few batches at most,
  // so that the leader's own call ends and other processes get the lock.
  // A batch that synced ends the lead: its sync took long enough for the
  // other writers to come, and the leader's thread then comes back in time
  // for the next batch, which a new leader makes (bench/run-throughput,
  // recoverable sends of 8 Java threads to one queue: 8,230/s against
  // 6,041/s when the leader made up to kMaxRounds synced batches).
  for (int round = 0; round < kMaxRounds; ++round) {
    std::vector<Write*> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.assign(waiting_.begin(), waiting_.end());  // one per thread at most
      waiting_.clear();
      waiting_count_.store(0, std::memory_order_release);
    }
    if (batch.empty()) break;
    // Read before the writes are finished: a finished write's thread returns,
    // and its Write with it.
    const bool synced = std::any_of(batch.begin(), batch.end(), [](const Write* w) { return w->durable; });
    bool usable = true;
    std::vector<HRESULT> status = MakeBatch(conn.get(), batch, &usable);
    if (!usable) conn.Discard();  // never pooled, nor used for another batch
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const uint64_t now = NowNs();
      for (size_t i = 0; i < batch.size(); ++i) Finish(batch[i], status[i], now);
    }
    made_.notify_all();
    if (!usable || synced) break;
  }
}

}  // namespace mqlocal
