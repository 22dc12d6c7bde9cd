// The queues of the store: looking one up, and the administrative verbs
// (create, delete, purge, list), whose statements are prepared on each use.
#include <time.h>

#include <sqlite3.h>

#include "store/connection.h"
#include "store/key_layout.h"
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
  return rc == SQLITE_DONE ? MQ_ERROR_QUEUE_DELETED : StatusOf(rc);
}

HRESULT Store::CreateQueue(const QueueName& name, const std::string& label) {
  ConnectionLease conn(pool_);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn->db,
                         "INSERT INTO queues(name_key, path, label, created_time) VALUES(?1, ?2, ?3, ?4)"
                         " RETURNING id",
                         -1, &s, nullptr) != SQLITE_OK) {
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  sqlite3_bind_text(s, 1, name.key.data(), int(name.key.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, name.display.data(), int(name.display.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 3, label.data(), int(label.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 4, int64_t(time(nullptr)));
  int rc = sqlite3_step(s);
  int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  if (rc == SQLITE_ROW) rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc == SQLITE_CONSTRAINT_UNIQUE) return MQ_ERROR_QUEUE_EXISTS;
  if (rc != SQLITE_DONE) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  if (id > kMaxQueueId) {  // the order key has room for no more queue ids
    RunOnce(conn->db, "DELETE FROM queues WHERE id = ?1", id);
    return MQ_ERROR_INSUFFICIENT_RESOURCES;
  }
  return MQ_OK;
}

HRESULT Store::DeleteQueue(const QueueName& name) {
  ConnectionLease conn(pool_);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3* db = conn->db;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  HRESULT hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  sqlite3_stmt* s = conn->stmt[kFindQueue];
  sqlite3_bind_text(s, 1, name.key.data(), int(name.key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc == SQLITE_DONE) hr = MQ_ERROR_QUEUE_NOT_FOUND;
  if (id >= 0 && RunOnce(db, "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2", QueueLow(id), QueueHigh(id)) == SQLITE_DONE &&
      RunOnce(db, "DELETE FROM queues WHERE id = ?1", id) == SQLITE_DONE &&
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
    wake_->NoteDeletion(id);  // after the commit (DESIGN.md note 5)
    StepToEnd(conn->stmt[kIncrementalVacuum]);  // space given back is a bonus, not part of the delete
    return MQ_OK;
  }
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return hr;
}

HRESULT Store::PurgeQueue(const QueueName& name, int64_t* removed) {
  int64_t id;
  HRESULT hr = FindQueue(name.key, &id);
  if (hr != MQ_OK) return hr;
  ConnectionLease conn(pool_);
  if (conn.status() != MQ_OK) return conn.status();
  int rc = RunOnce(conn->db, "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2", QueueLow(id), QueueHigh(id),
                   removed);
  if (rc != SQLITE_DONE) return StatusOf(rc);
  StepToEnd(conn->stmt[kIncrementalVacuum]);
  return MQ_OK;
}

HRESULT Store::ListQueues(std::vector<QueueSummary>* out) {
  ConnectionLease conn(pool_);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn->db,
                         "SELECT q.path, q.label, count(m.id), coalesce(sum(length(m.body)), 0)"
                         " FROM queues q LEFT JOIN messages m"
                         " ON m.id BETWEEN (q.id << ?1) AND ((q.id << ?1) | ?2)"
                         " GROUP BY q.id ORDER BY q.name_key",
                         -1, &s, nullptr) != SQLITE_OK) {
    return StatusOf(sqlite3_extended_errcode(conn->db));
  }
  // Each queue's range of keys, as QueueLow and QueueHigh give it.
  sqlite3_bind_int(s, 1, kQueueShift);
  sqlite3_bind_int64(s, 2, kQueueKeyMask);
  out->clear();
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    QueueSummary q;
    q.path = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    q.label = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    q.messages = sqlite3_column_int64(s, 2);
    q.bytes = sqlite3_column_int64(s, 3);
    out->push_back(std::move(q));
  }
  sqlite3_finalize(s);
  return rc == SQLITE_DONE ? MQ_OK : StatusOf(rc);
}

}  // namespace mqlocal
