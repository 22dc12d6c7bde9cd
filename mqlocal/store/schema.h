// The store's schema, and what a database is to the runtime: empty (a new
// store is made in it), a queue store this build knows, an unmarked store of
// the earliest release (marked on first use), or anything else (refused and
// left exactly as it was). DESIGN.md note 10 says how concurrent openers
// make one store between them.
#ifndef MQLOCAL_STORE_SCHEMA_H
#define MQLOCAL_STORE_SCHEMA_H

#include <stdint.h>

#include <string>

#include "mqrt/mqrt.h"

struct sqlite3;

namespace mqlocal {

// Schema version written to PRAGMA user_version; a later release migrates
// from it.
constexpr int kSchemaVersion = 1;

// PRAGMA application_id of every queue store ("MQLS"): the runtime uses no
// database without it, but for the unmarked stores of the earliest release
// (schema version 1 and exactly this schema), which it marks.
constexpr int32_t kStoreApplicationId = 0x4D514C53;

enum class StoreKind {
  kEmpty,           // holds nothing yet: a new store is made in it
  kOurs,            // carries our application id and a schema version this build knows
  kEarlierRelease,  // our tables and schema version 1, made before stores were marked
};

// Decides what the database at `path`, open as `db`, is, without writing to
// it. MQ_OK and *kind, or MQ_ERROR_SERVICE_NOT_AVAILABLE (a database this
// build must not use) or the failure's status, with *error saying why and
// what to do.
HRESULT Classify(sqlite3* db, const std::string& path, StoreKind* kind, std::string* error);

// Makes the schema in an empty database, or marks a store of the earliest
// release; refuses anything else, changing nothing. MQ_OK once `db` is a
// store this build knows, or the status with *error.
HRESULT AdoptSchema(sqlite3* db, const std::string& path, std::string* error);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_SCHEMA_H
