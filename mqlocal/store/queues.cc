// The queues of the store: looking one up in the catalog, and the
// administrative verbs (create, delete, purge, list), whose statements are
// prepared on each use. A queue is a catalog row and a file of its own.
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include "store/clock.h"
#include "store/connection.h"
#include "store/filename.h"
#include "store/key_layout.h"
#include "store/schema.h"
#include "store/sqlite_status.h"
#include "store/statements.h"
#include "store/store.h"

namespace mqlocal {

HRESULT Store::FindQueue(const std::string& key, int64_t* id) {
  ConnectionLease conn(pool_);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = conn->stmt[kFindQueue];
  sqlite3_bind_text(s, 1, key.data(), int(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) *id = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc == SQLITE_ROW) return MQ_OK;
  return rc == SQLITE_DONE ? MQ_ERROR_QUEUE_NOT_FOUND : StatusOf(rc);
}

HRESULT Store::CheckQueue(int64_t id) {
  ConnectionLease conn(pool_);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = conn->stmt[kQueueExists];
  sqlite3_bind_int64(s, 1, id);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_ROW) return MQ_OK;
  if (rc != SQLITE_DONE) return StatusOf(rc);
  ForgetQueue(id);  // its file is gone, or soon will be
  return MQ_ERROR_QUEUE_DELETED;
}

HRESULT Store::CreateQueue(const QueueName& name, const std::string& label) {
  ConnectionLease conn(pool_);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3* db = conn->db;
  // The queue's file, with its identity, is made and on the disk before its
  // row is committed, and the commit is synced whoever else has the store
  // open, so that no one finds the queue without its file and a create that
  // returned survives a power cut (DESIGN.md note 12).
  if (!SetDurable(conn.get(), true)) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    if (!SetDurable(conn.get(), false)) conn.Discard();
    return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  sqlite3_stmt* s = nullptr;
  HRESULT hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  QueueIdentity identity;
  identity.name_key = name.key;
  identity.path = name.display;
  identity.label = label;
  identity.created_time = int64_t(time(nullptr));
  if (RaiseIdsPastFiles(db) &&
      sqlite3_prepare_v2(db,
                         "INSERT INTO queues(name_key, path, label, created_time) VALUES(?1, ?2, ?3, ?4)"
                         " RETURNING id",
                         -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(s, 1, name.key.data(), int(name.key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, name.display.data(), int(name.display.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 3, label.data(), int(label.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, identity.created_time);
    int rc = sqlite3_step(s);
    identity.id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    if (rc == SQLITE_ROW) rc = sqlite3_step(s);
    if (rc == SQLITE_CONSTRAINT_UNIQUE)
      hr = MQ_ERROR_QUEUE_EXISTS;
    else if (rc == SQLITE_DONE && identity.id > kMaxQueueId)
      hr = MQ_ERROR_INSUFFICIENT_RESOURCES;  // no room in the key
    else if (rc == SQLITE_DONE)
      hr = MQ_OK;
  }
  sqlite3_finalize(s);
  std::string error;
  bool made = false;
  if (hr == MQ_OK) {
    made = MakeQueueFile(identity, &error) == MQ_OK;
    if (!made) hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  if (hr == MQ_OK && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
    if (!SetDurable(conn.get(), false)) conn.Discard();
    return MQ_OK;
  }
  // The file goes while the catalog's write lock is still held, so that no
  // opening elsewhere finds it without its row and takes it back.
  if (made) UnlinkQueueFile(identity.id);
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (sqlite3_get_autocommit(db) == 0 || !SetDurable(conn.get(), false)) conn.Discard();
  return hr == MQ_OK ? MQ_ERROR_MESSAGE_STORAGE_FAILED : hr;
}

HRESULT Store::DeleteQueue(const QueueName& name) {
  int64_t id = -1;
  {
    ConnectionLease conn(pool_);
    if (conn.status() != MQ_OK) return conn.status();
    sqlite3* db = conn->db;
    // Synced whoever else has the store open: a delete that returned stays
    // done across a power cut.
    if (!SetDurable(conn.get(), true)) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      if (!SetDurable(conn.get(), false)) conn.Discard();
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    HRESULT hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
    sqlite3_stmt* s = conn->stmt[kFindQueue];
    sqlite3_bind_text(s, 1, name.key.data(), int(name.key.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc == SQLITE_DONE) hr = MQ_ERROR_QUEUE_NOT_FOUND;
    bool deleted = id >= 0 && RunOnce(db, "DELETE FROM queues WHERE id = ?1", id) == SQLITE_DONE &&
                   sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!deleted && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(db) == 0 || !SetDurable(conn.get(), false)) conn.Discard();
    if (!deleted) return hr;
  }
  // The file is marked deleted before the count is bumped, so that a
  // receiver woken by the count takes nothing more from it; its space goes
  // back at once (DESIGN.md notes 5 and 12). A file that could not be
  // marked (its locks stayed taken) is left for the next opening to remove,
  // and the delete says it failed: until then a connection open on the
  // file elsewhere may still write to it.
  bool removed = RemoveQueueFile(id);
  wake_->NoteDeletion(id);
  return removed ? MQ_OK : MQ_ERROR_MESSAGE_STORAGE_FAILED;
}

HRESULT Store::PurgeQueue(const QueueName& name, int64_t* removed) {
  int64_t id;
  HRESULT hr = FindQueue(name.key, &id);
  if (hr != MQ_OK) return hr;
  std::shared_ptr<QueueFile> file;
  std::string error;
  hr = QueueFileOf(id, &file, &error);
  if (hr != MQ_OK) return hr == MQ_ERROR_QUEUE_DELETED ? MQ_ERROR_QUEUE_NOT_FOUND : hr;
  uint64_t deadline = DefaultLockDeadline();
  WriteLockScope lock(write_locks(), id, MsUntil(deadline));
  if (lock.timed_out()) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  ConnectionLease conn(file->pool, deadline);
  if (conn.status() == MQ_ERROR_QUEUE_DELETED) return MQ_ERROR_QUEUE_NOT_FOUND;
  if (conn.status() != MQ_OK) return conn.status();
  // Both files in one transaction (DESIGN.md note 16). Each file holds this
  // queue's messages alone: a delete of the whole table frees its pages
  // without writing them to the journal (SQLite's truncate optimization),
  // where a delete of a range of rows would rewrite them as the page cache
  // filled. On a full disk the delete, and giving its pages back, may use
  // the reserve (DESIGN.md note 15).
  int64_t in_memory = 0;
  int rc = MakeAgainWhenFull(conn.get(), reserve(), [&] {
    int step = conn->Run(kBeginImmediate);
    if (step == SQLITE_DONE) step = RunOnce(conn->db, "DELETE FROM main.messages", 0, 0, removed);
    if (step == SQLITE_DONE) step = RunOnce(conn->db, "DELETE FROM express.messages", 0, 0, &in_memory);
    if (step == SQLITE_DONE) step = conn->Run(kCommit);
    if (step != SQLITE_DONE && sqlite3_get_autocommit(conn->db) == 0) conn->Run(kRollback);
    return step;
  });
  if (rc != SQLITE_DONE) return StatusOf(rc);
  *removed += in_memory;
  GiveBackFreePages(conn.get(), reserve());
  sqlite3_exec(conn->db, "PRAGMA express.incremental_vacuum", nullptr, nullptr, nullptr);
  return MQ_OK;
}

HRESULT Store::ListQueues(std::vector<QueueSummary>* out) {
  std::vector<int64_t> ids;
  out->clear();
  {
    ConnectionLease conn(pool_);
    if (conn.status() != MQ_OK) return conn.status();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn->db, "SELECT id, path, label FROM queues ORDER BY name_key", -1, &s, nullptr) !=
        SQLITE_OK) {
      return StatusOf(sqlite3_extended_errcode(conn->db));
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      QueueSummary q;
      ids.push_back(sqlite3_column_int64(s, 0));
      q.path = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      q.label = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      q.messages = q.bytes = 0;
      out->push_back(std::move(q));
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return StatusOf(rc);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    std::shared_ptr<QueueFile> file;
    std::string error;
    HRESULT hr = QueueFileOf(ids[i], &file, &error);
    if (hr == MQ_ERROR_QUEUE_DELETED) continue;  // deleted since: nothing in it
    if (hr != MQ_OK) return hr;
    ConnectionLease conn(file->pool);
    if (conn.status() == MQ_ERROR_QUEUE_DELETED) continue;
    if (conn.status() != MQ_OK) return conn.status();
    sqlite3_stmt* s = nullptr;
    // The queue's file and its express file (DESIGN.md note 16).
    if (sqlite3_prepare_v2(conn->db,
                           "SELECT count(*), coalesce(sum(length(body)), 0) FROM (SELECT body FROM main.messages"
                           " WHERE id BETWEEN ?1 AND ?2 UNION ALL SELECT body FROM express.messages"
                           " WHERE id BETWEEN ?1 AND ?2)",
                           -1, &s, nullptr) != SQLITE_OK) {
      return StatusOf(sqlite3_extended_errcode(conn->db));
    }
    // The queue's range of keys, as QueueLow and QueueHigh give it.
    sqlite3_bind_int64(s, 1, QueueLow(ids[i]));
    sqlite3_bind_int64(s, 2, QueueHigh(ids[i]));
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      (*out)[i].messages = sqlite3_column_int64(s, 0);
      (*out)[i].bytes = sqlite3_column_int64(s, 1);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return StatusOf(rc);
  }
  return MQ_OK;
}

}  // namespace mqlocal
