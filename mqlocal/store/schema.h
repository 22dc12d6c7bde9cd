// The store's schemas, and what a database is to the runtime. The catalog
// (store.db) holds the queues; each queue's messages live in a database of
// its own (queue-<id>.db). A database is empty (a store or queue file is
// made in it), one this build knows, an unmarked catalog of the earliest
// release (marked on first use), or anything else (refused and left exactly
// as it was). A catalog of schema version 1 kept every message in itself;
// Store::Open moves them into the queue files (MigrateMessages). DESIGN.md
// note 10 says how concurrent openers make one store between them.
#ifndef MQLOCAL_STORE_SCHEMA_H
#define MQLOCAL_STORE_SCHEMA_H

#include <stdint.h>

#include <string>

#include "mqrt/mqrt.h"

struct sqlite3;

namespace mqlocal {

// Schema version written to PRAGMA user_version of the catalog and of each
// queue file. Version 1: the messages in the catalog. Version 2: one file
// per queue.
constexpr int kSchemaVersion = 2;

// PRAGMA application_id of every queue store database ("MQLS"): the runtime
// uses no database without it, but for the unmarked catalogs of the earliest
// release (schema version 1 and exactly its schema), which it marks.
constexpr int32_t kStoreApplicationId = 0x4D514C53;

enum class StoreKind {
  kEmpty,           // holds nothing yet: a new store is made in it
  kOurs,            // carries our application id and a schema version this build knows
  kEarlierRelease,  // our tables and schema version 1, made before stores were marked
};

// What a queue file says of its own queue: the catalog row it was made
// with, so that the row can be rebuilt from the file (DESIGN.md note 12).
// Files of releases before it was written get it from the catalog on their
// first use.
struct QueueIdentity {
  int64_t id = 0;
  std::string name_key;  // names.h's key
  std::string path;      // as the queue was created
  std::string label;
  int64_t created_time = 0;
};

// Which of the store's databases a connection is to.
struct DatabaseRole {
  int64_t queue_id = 0;  // 0: the catalog; else the queue file of this id
  // A queue file's identity, written with its schema when the file is made;
  // null where the file's queue is not known (a schema 1 store's move).
  const QueueIdentity* identity = nullptr;
  bool catalog() const { return queue_id == 0; }
};

// Decides what the database at `path`, open as `db`, is, without writing to
// it. MQ_OK and *kind (and *version, when given, the schema version), or
// MQ_ERROR_SERVICE_NOT_AVAILABLE (a database this build must not use) or the
// failure's status, with *error saying why and what to do.
HRESULT Classify(sqlite3* db, const std::string& path, DatabaseRole role, StoreKind* kind, std::string* error,
                 int64_t* version = nullptr);

// The catalog of schema version 1, which also held every message; the
// earliest release wrote exactly this.
extern const char* const kCatalogSchemaVersion1;

// Whether `db`, a catalog without the application id and of schema version
// 1, holds exactly the schema the earliest release made; writes nothing
// (store/schema_migration.cc).
bool IsEarliestReleaseCatalog(sqlite3* db);

// Makes the schema in an empty database, or marks a catalog of the earliest
// release; refuses anything else, changing nothing. MQ_OK once `db` is a
// database this build knows, or the status with *error.
HRESULT AdoptSchema(sqlite3* db, const std::string& path, DatabaseRole role, std::string* error);

// The schema version of a database this build knows (after AdoptSchema);
// 0 when it cannot be read.
int64_t SchemaVersionOf(sqlite3* db);

// Within a write transaction on a queue file: writes its identity, making
// its table first in a file of an earlier release, unless it has one.
// SQLITE_DONE, or the failure.
int WriteIdentity(sqlite3* db, const QueueIdentity& identity);

// Runs `sql` once with the identity bound as ?1 to ?5 (id, name key, path,
// label, created time), in the order of both tables that hold it; SQLite's
// result of the step, or the failure.
int RunWithIdentity(sqlite3* db, const char* sql, const QueueIdentity& identity);

// A queue file's identity: SQLITE_ROW with *identity, SQLITE_DONE when the
// file has none (an earlier release's), or the failure.
int ReadIdentity(sqlite3* db, QueueIdentity* identity);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_SCHEMA_H
