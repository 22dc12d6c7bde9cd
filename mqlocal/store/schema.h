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

// Which of the store's databases a connection is to.
struct DatabaseRole {
  int64_t queue_id = 0;  // 0: the catalog; else the queue file of this id
  bool catalog() const { return queue_id == 0; }
};

// Decides what the database at `path`, open as `db`, is, without writing to
// it. MQ_OK and *kind (and *version, when given, the schema version), or
// MQ_ERROR_SERVICE_NOT_AVAILABLE (a database this build must not use) or the
// failure's status, with *error saying why and what to do.
HRESULT Classify(sqlite3* db, const std::string& path, DatabaseRole role, StoreKind* kind, std::string* error,
                 int64_t* version = nullptr);

// Makes the schema in an empty database, or marks a catalog of the earliest
// release; refuses anything else, changing nothing. MQ_OK once `db` is a
// database this build knows, or the status with *error.
HRESULT AdoptSchema(sqlite3* db, const std::string& path, DatabaseRole role, std::string* error);

// The schema version of a database this build knows (after AdoptSchema);
// 0 when it cannot be read.
int64_t SchemaVersionOf(sqlite3* db);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_SCHEMA_H
