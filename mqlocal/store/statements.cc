#include "store/statements.h"

#include <sqlite3.h>

namespace mqlocal {

const char* const kStatementText[kStatementCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "DELETE FROM messages WHERE id = ?1",
    // Within the send's write transaction: the last key of the message's
    // band, and whether its queue still exists (its file is not marked
    // deleted).
    "SELECT (SELECT id FROM messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC LIMIT 1),"
    " EXISTS (SELECT 1 FROM queue WHERE id = ?3 AND deleted = 0)",
    "INSERT INTO messages(id, priority, delivery, app_specific, body_type, sent_time, msg_id,"
    " correlation_id, label, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
    "SELECT priority, delivery, app_specific, body_type, sent_time, msg_id, correlation_id, label, body, id"
    " FROM messages WHERE id BETWEEN ?1 AND ?2 AND NOT EXISTS (SELECT 1 FROM queue WHERE deleted)"
    " ORDER BY id LIMIT 1",
    // kPeekHead where the connection knows that the file is not marked
    // deleted (KnownQueueFile).
    "SELECT priority, delivery, app_specific, body_type, sent_time, msg_id, correlation_id, label, body, id"
    " FROM messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id LIMIT 1",
    "SELECT id FROM queues WHERE name_key = ?1",
    "SELECT 1 FROM queues WHERE id = ?1",
    "PRAGMA freelist_count",
    "SELECT 1 FROM messages WHERE id BETWEEN ?1 AND ?2 LIMIT 1",
    "PRAGMA incremental_vacuum",
    // At most this many pages at once: fewer than the page cache holds, so
    // that no page of the file's end goes to the journal before it is cut.
    "PRAGMA incremental_vacuum(128)",
    "PRAGMA page_count",
    // A receive's give-back of free pages: a bounded step, so that its
    // journal frames, and its cost, stay within a few times a plain
    // receive's; a drained queue's whole file given back at once rewrote
    // every page moved in one transaction (bench/run-drain: a 345 ms
    // receive and an 82 MB journal after 20,000 messages).
    "PRAGMA incremental_vacuum(16)",
};

const StatementUse kStatementUse[kStatementCount] = {
    kOnEither,  kOnEither,  kOnEither, kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile,
    kOnCatalog, kOnCatalog, kOnEither, kOnQueueFile, kOnEither,    kOnEither,    kOnQueueFile, kOnQueueFile,
};

int StepToEnd(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  return rc;
}

int QueryPrepared(sqlite3_stmt* s, int64_t* value) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) *value = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return rc;
}

int RunOnce(sqlite3* db, const char* sql, int64_t a, int64_t b, int64_t* changes) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return rc;
  int count = sqlite3_bind_parameter_count(s);
  if (count >= 1) sqlite3_bind_int64(s, 1, a);
  if (count >= 2) sqlite3_bind_int64(s, 2, b);
  rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (changes != nullptr) *changes = sqlite3_changes64(db);
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

bool QueryInt(sqlite3* db, const char* sql, int64_t* value, int* rc) {
  sqlite3_stmt* s = nullptr;
  *rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (*rc == SQLITE_OK) *rc = sqlite3_step(s);
  bool ok = *rc == SQLITE_ROW;
  if (ok) *value = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return ok;
}

}  // namespace mqlocal
