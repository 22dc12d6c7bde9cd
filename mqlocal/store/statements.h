// The statements every pooled connection prepares once, and helpers for
// running statements. Queue names and message contents reach SQL only as
// bound parameters; message keys are bound as the bounds of
// store/key_layout.h.
#ifndef MQLOCAL_STORE_STATEMENTS_H
#define MQLOCAL_STORE_STATEMENTS_H

#include <stdint.h>

struct sqlite3;
struct sqlite3_stmt;

namespace mqlocal {

enum Statement {
  kBeginImmediate,
  kCommit,
  kRollback,
  kDeleteRow,
  kLastInBand,
  kInsert,
  kPeekHead,
  kPeekHeadKnown,
  kFindQueue,
  kQueueExists,
  kFreePages,
  kQueueHasMessage,
  kIncrementalVacuum,
  kIncrementalVacuumStep,
  kPageCount,
  kReceiveReclaimStep,
  // The same, on a queue's express file (DESIGN.md note 16).
  kInsertExpress,
  kDeleteExpressRow,
  kExpressFreePages,
  kExpressHasMessage,
  kExpressPageCount,
  kExpressReceiveReclaimStep,
  // A write transaction on the express file alone (BeginExpressWrite), the
  // head of the queue in that file, and whether the disk file holds any
  // message, and its deleted mark.
  kBeginDeferred,
  kLockExpressForWriting,
  kExpressHead,
  kDiskHasMessage,
  kStatementCount
};

// The SQL of each Statement.
extern const char* const kStatementText[kStatementCount];

// Which databases each Statement is prepared on: the catalog's (queues),
// a queue file's (messages), or both.
enum StatementUse { kOnEither, kOnCatalog, kOnQueueFile };
extern const StatementUse kStatementUse[kStatementCount];

// Steps a statement to its end, then resets it; SQLITE_DONE, or the failure.
int StepToEnd(sqlite3_stmt* s);

// The first column of a prepared single-row query into *value, then resets
// it; SQLITE_ROW, or the failure (*value untouched).
int QueryPrepared(sqlite3_stmt* s, int64_t* value);

// Runs one ad-hoc statement with up to two integer parameters; SQLITE_DONE
// (also when it returned a row), or the failure. *changes, when given, gets
// the rows it changed. The administrative verbs are rare, so their
// statements are prepared on each use.
int RunOnce(sqlite3* db, const char* sql, int64_t a, int64_t b = 0, int64_t* changes = nullptr);

// One integer from a single-row query; false (and the failure in *rc) if
// none.
bool QueryInt(sqlite3* db, const char* sql, int64_t* value, int* rc);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_STATEMENTS_H
