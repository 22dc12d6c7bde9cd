#include "store/statements.h"

#include <sqlite3.h>

namespace mqlocal {

// A queue's messages are in its file (main) and its express file (express),
// with keys from one sequence: the head is the smaller of the two files'
// first keys, and a band's last key the larger of their last ones
// (DESIGN.md note 16). The values bound are the bounds of key_layout.h.
#define MQLOCAL_FIRST_KEY_IN(file) "(SELECT id FROM " file ".messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id LIMIT 1)"
#define MQLOCAL_LAST_KEY_IN(file) \
  "(SELECT id FROM " file ".messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC LIMIT 1)"
#define MQLOCAL_HEAD_KEY                                                                                      \
  "(SELECT min(k) FROM (SELECT " MQLOCAL_FIRST_KEY_IN("main") " AS k UNION ALL SELECT " MQLOCAL_FIRST_KEY_IN( \
      "express") "))"
// The head's row from one file, and which file it is in (column 10: 1 for
// the express file).
#define MQLOCAL_MESSAGE_COLUMNS \
  "priority, delivery, app_specific, body_type, sent_time, msg_id, correlation_id, label, body, id, "
#define MQLOCAL_HEAD_ROW_IN(file, in_express, condition) \
  "SELECT " MQLOCAL_MESSAGE_COLUMNS in_express " FROM " file ".messages WHERE id = " MQLOCAL_HEAD_KEY condition
#define MQLOCAL_HEAD(condition) \
  MQLOCAL_HEAD_ROW_IN("main", "0", condition) " UNION ALL " MQLOCAL_HEAD_ROW_IN("express", "1", condition) " LIMIT 1"
#define MQLOCAL_INSERT_INTO(file)                                                 \
  "INSERT INTO " file                                                             \
  ".messages(id, priority, delivery, app_specific, body_type, sent_time, msg_id," \
  " correlation_id, label, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"

const char* const kStatementText[kStatementCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "DELETE FROM main.messages WHERE id = ?1",
    // Within the send's write transaction: the last key of the message's
    // band in either file, and whether its queue still exists (its file is
    // not marked deleted).
    "SELECT coalesce(max(a, b), a, b), EXISTS (SELECT 1 FROM main.queue WHERE id = ?3 AND deleted = 0)"
    " FROM (SELECT " MQLOCAL_LAST_KEY_IN("main") " AS a, " MQLOCAL_LAST_KEY_IN("express") " AS b)",
    MQLOCAL_INSERT_INTO("main"),
    MQLOCAL_HEAD(" AND NOT EXISTS (SELECT 1 FROM main.queue WHERE deleted)"),
    // kPeekHead where the connection knows that the file is not marked
    // deleted (KnownQueueFile).
    MQLOCAL_HEAD(""),
    "SELECT id FROM queues WHERE name_key = ?1",
    "SELECT 1 FROM queues WHERE id = ?1",
    "PRAGMA freelist_count",
    "SELECT 1 FROM main.messages WHERE id BETWEEN ?1 AND ?2 LIMIT 1",
    "PRAGMA incremental_vacuum",
    // At most this many pages at once: fewer than the page cache holds, so
    // that no page of the file's end goes to the journal before it is cut.
    "PRAGMA incremental_vacuum(128)",
    "PRAGMA page_count",
    // A receive's give-back of free pages: a bounded step, so that its
    // journal frames, and its cost, stay within a few times a plain
    // receive's; a drained queue's whole file given back at once rewrote
    // every page moved in one transaction (bench/run-drain: a 345 ms
    // receive and an 82 MB journal after 20,000 messages). Four pages, not
    // 16: the same pages move, in steps made by more receives, each a
    // quarter as dear (bench/run-drain, 200,000 messages, receives over ten
    // times the median: express 567 at 16 pages, 79 at 4, the median
    // unchanged; recoverable 3,916 and 3,731, of which away from a
    // checkpoint 465 and 33; DESIGN.md note 14).
    "PRAGMA incremental_vacuum(4)",
    MQLOCAL_INSERT_INTO("express"),
    "DELETE FROM express.messages WHERE id = ?1",
    "PRAGMA express.freelist_count",
    "SELECT 1 FROM express.messages WHERE id BETWEEN ?1 AND ?2 LIMIT 1",
    "PRAGMA express.page_count",
    // The same step as the disk file's.
    "PRAGMA express.incremental_vacuum(4)",
    "BEGIN",
    // Writes nothing (the condition is false), but begins the express
    // file's write transaction, and no transaction on the disk file.
    "UPDATE express.queue SET deleted = deleted WHERE 0",
    // The columns of kPeekHead.
    "SELECT " MQLOCAL_MESSAGE_COLUMNS "1 FROM express.messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id LIMIT 1",
    "SELECT EXISTS (SELECT 1 FROM main.messages), EXISTS (SELECT 1 FROM main.queue WHERE deleted)",
};
#undef MQLOCAL_FIRST_KEY_IN
#undef MQLOCAL_LAST_KEY_IN
#undef MQLOCAL_HEAD_KEY
#undef MQLOCAL_MESSAGE_COLUMNS
#undef MQLOCAL_HEAD_ROW_IN
#undef MQLOCAL_HEAD
#undef MQLOCAL_INSERT_INTO

const StatementUse kStatementUse[kStatementCount] = {
    kOnEither,    kOnEither,    kOnEither,    kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile,
    kOnQueueFile, kOnCatalog,   kOnCatalog,   kOnEither,    kOnQueueFile, kOnEither,    kOnEither,
    kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile,
    kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile, kOnQueueFile,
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
