#include "store/schema.h"

#include <time.h>

#include <cassert>
#include <cstdio>

#include <sqlite3.h>

#include "store/clock.h"
#include "store/connection.h"
#include "store/sqlite_status.h"
#include "store/statements.h"

namespace mqlocal {

#define MQLOCAL_QUEUES_TABLE                                                           \
  "CREATE TABLE IF NOT EXISTS queues("                                                 \
  "  id INTEGER PRIMARY KEY AUTOINCREMENT," /* never reused: a stale id stays stale */ \
  "  name_key TEXT NOT NULL UNIQUE,"                                                   \
  "  path TEXT NOT NULL,"                                                              \
  "  label TEXT NOT NULL DEFAULT '',"                                                  \
  "  created_time INTEGER NOT NULL);"
#define MQLOCAL_MESSAGES_TABLE                                           \
  "CREATE TABLE IF NOT EXISTS messages("                                 \
  "  id INTEGER PRIMARY KEY," /* the order key of store/key_layout.h */  \
  "  priority INTEGER NOT NULL,"                                         \
  "  delivery INTEGER NOT NULL,"                                         \
  "  app_specific INTEGER NOT NULL,"                                     \
  "  body_type INTEGER NOT NULL,"                                        \
  "  sent_time INTEGER NOT NULL,"                                        \
  "  msg_id BLOB NOT NULL,"                                              \
  "  correlation_id BLOB NOT NULL,"                                      \
  "  label BLOB NOT NULL," /* UTF-16 units, host order, no terminator */ \
  "  body BLOB NOT NULL);"

const char* const kCatalogSchemaVersion1 = MQLOCAL_QUEUES_TABLE MQLOCAL_MESSAGES_TABLE;

namespace {

// The catalog of this version.
const char* const kCatalogSchema = MQLOCAL_QUEUES_TABLE;
// The queue's own catalog row (QueueIdentity). A table of its own, which
// the earlier releases of schema version 2 never look at: they check a
// queue file's application id and version only.
#define MQLOCAL_IDENTITY_TABLE           \
  "CREATE TABLE IF NOT EXISTS identity(" \
  "  id INTEGER PRIMARY KEY,"            \
  "  name_key TEXT NOT NULL,"            \
  "  path TEXT NOT NULL,"                \
  "  label TEXT NOT NULL,"               \
  "  created_time INTEGER NOT NULL);"

// A queue's file: its messages, its identity, and one row naming the queue,
// which a delete marks before the file is removed, so that a connection
// still open on the removed file writes and takes nothing, and an opening
// that finds the file left behind removes it (DESIGN.md note 12).
const char* const kQueueSchema = MQLOCAL_MESSAGES_TABLE MQLOCAL_IDENTITY_TABLE
    "CREATE TABLE IF NOT EXISTS queue("
    "  id INTEGER PRIMARY KEY,"
    "  deleted INTEGER NOT NULL DEFAULT 0);";
const char* const kIdentityTable = MQLOCAL_IDENTITY_TABLE;
#undef MQLOCAL_QUEUES_TABLE
#undef MQLOCAL_MESSAGES_TABLE
#undef MQLOCAL_IDENTITY_TABLE

// What the first page of a database says about it.
struct Header {
  int64_t page_count = 0;
  int64_t application_id = 0;
  int64_t user_version = 0;
  int64_t schema_objects = 0;
};

// Reads the header fields and the number of schema objects, without writing.
int ReadHeader(sqlite3* db, Header* h) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT (SELECT page_count FROM pragma_page_count),"
                              " (SELECT application_id FROM pragma_application_id),"
                              " (SELECT user_version FROM pragma_user_version),"
                              " (SELECT count(*) FROM sqlite_master)",
                              -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    h->page_count = sqlite3_column_int64(s, 0);
    h->application_id = sqlite3_column_int64(s, 1);
    h->user_version = sqlite3_column_int64(s, 2);
    h->schema_objects = sqlite3_column_int64(s, 3);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(s);
  return rc;
}

// What a database of `role` is called in messages.
const char* WhatIs(DatabaseRole role) { return role.catalog() ? "queue store" : "queue file"; }

}  // namespace

HRESULT Classify(sqlite3* db, const std::string& path, DatabaseRole role, StoreKind* kind, std::string* error,
                 int64_t* version) {
  Header h;
  int rc = ReadHeader(db, &h);
  if (rc != SQLITE_OK) {
    *error = DescribeFailure(db, rc, path, "read the queue store");
    return (rc & 0xFF) == SQLITE_NOTADB ? MQ_ERROR_SERVICE_NOT_AVAILABLE : StatusOf(rc);
  }
  // No pages, or a first page and nothing else (as a journal mode set on a
  // new file leaves it): nothing is lost by making a store in it.
  if (h.page_count == 0 || (h.schema_objects == 0 && h.application_id == 0 && h.user_version == 0)) {
    *kind = StoreKind::kEmpty;
    return MQ_OK;
  }
  if (version != nullptr) *version = h.user_version;
  if (h.application_id == kStoreApplicationId) {
    if (h.user_version > kSchemaVersion) {
      *error = "the queue store " + path + " was written by a newer release (schema " + std::to_string(h.user_version) +
               "); use that release, or set MQLOCAL_STORE to another directory for this one";
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
    // Queue files exist from schema version 2 on.
    if (h.user_version < (role.catalog() ? 1 : 2)) {
      *error = std::string("the ") + WhatIs(role) + " " + path + " has schema version " +
               std::to_string(h.user_version) +
               ", which no release writes: it is damaged; 'mqlocal check' reports on it";
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
    *kind = StoreKind::kOurs;
    return MQ_OK;
  }
  if (role.catalog() && h.application_id == 0 && h.user_version == 1 && IsEarliestReleaseCatalog(db)) {
    *kind = StoreKind::kEarlierRelease;
    return MQ_OK;
  }
  char id[16];
  std::snprintf(id, sizeof id, "0x%08llX", (unsigned long long)(uint32_t)h.application_id);
  *error = "the store file " + path + " is a SQLite database but not a queue store (application_id " + id +
           ", user_version " + std::to_string(h.user_version) + ", " + std::to_string(h.schema_objects) +
           " schema objects); the runtime leaves it as it is: move it out of the store directory, or set "
           "MQLOCAL_STORE to another directory";
  return MQ_ERROR_SERVICE_NOT_AVAILABLE;
}

HRESULT AdoptSchema(sqlite3* db, const std::string& path, DatabaseRole role, std::string* error) {
  // Each pass ends but for a race with another process making or marking
  // the store at the same time, after which the second pass sees its work.
  // Switching a new file to WAL needs its exclusive lock, which SQLite
  // refuses without waiting while another opener holds a shared one (to
  // avoid a deadlock); such a refusal is waited out, up to the usual bound,
  // and counts as no pass (DESIGN.md notes 8 and 10).
  uint64_t deadline = DefaultLockDeadline();
  for (int pass = 0; pass < 3;) {
    StoreKind kind;
    HRESULT hr = Classify(db, path, role, &kind, error);
    if (hr != MQ_OK) return hr;
    if (kind == StoreKind::kOurs) return MQ_OK;
    std::string script;
    if (kind == StoreKind::kEmpty) {
      // 8 KiB pages keep a message of a few KB on one page with its header
      // fields. Page size and incremental vacuum take effect only before the
      // first table is made.
      if (sqlite3_exec(db, "PRAGMA page_size=8192; PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL;", nullptr,
                       nullptr, nullptr) != SQLITE_OK) {
        int rc = sqlite3_extended_errcode(db);
        if ((rc & 0xff) == SQLITE_BUSY && NowNs() < deadline) {
          struct timespec pause = {0, 1000000};
          nanosleep(&pause, nullptr);
          continue;
        }
        *error = DescribeFailure(db, rc, path, "set up the queue store");
        return StatusOf(rc);
      }
      script = role.catalog() ? std::string(kCatalogSchema)
                              : std::string(kQueueSchema) + "INSERT OR IGNORE INTO queue(id) VALUES(" +
                                    std::to_string(role.queue_id) + ");";
      script += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    }
    script += "PRAGMA application_id=" + std::to_string(kStoreApplicationId) + ";";
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *error = DescribeFailure(db, rc, path, "write the queue store");
      return StatusOf(rc);
    }
    assert(sqlite3_get_autocommit(db) == 0);
    StoreKind now;
    // Under the write lock: still what it was, or someone else got there first.
    if (Classify(db, path, role, &now, error) != MQ_OK || now != kind) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      ++pass;
      continue;
    }
    // A new queue file's identity is part of its schema: no file of this
    // release is ever without one (DESIGN.md note 12).
    rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && kind == StoreKind::kEmpty && role.identity != nullptr) {
      rc = WriteIdentity(db, *role.identity) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *error = DescribeFailure(db, sqlite3_extended_errcode(db), path,
                               kind == StoreKind::kEmpty ? "create the queue store" : "mark the queue store");
      hr = StatusOf(sqlite3_extended_errcode(db));
      if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return hr;
    }
    ++pass;
  }
  *error = std::string("the ") + WhatIs(role) + " " + path + " kept changing while it was being opened; try again";
  return MQ_ERROR_SERVICE_NOT_AVAILABLE;
}

int WriteIdentity(sqlite3* db, const QueueIdentity& identity) {
  int rc = sqlite3_exec(db, kIdentityTable, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite3_extended_errcode(db);
  return RunWithIdentity(db,
                         "INSERT INTO identity(id, name_key, path, label, created_time)"
                         " SELECT ?1, ?2, ?3, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM identity)",
                         identity);
}

int RunWithIdentity(sqlite3* db, const char* sql, const QueueIdentity& identity) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(s, 1, identity.id);
    sqlite3_bind_text(s, 2, identity.name_key.data(), int(identity.name_key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 3, identity.path.data(), int(identity.path.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 4, identity.label.data(), int(identity.label.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, identity.created_time);
    rc = sqlite3_step(s);
  }
  sqlite3_finalize(s);
  return rc;
}

int ReadIdentity(sqlite3* db, QueueIdentity* identity) {
  int64_t tables = 0;
  int rc;
  if (!QueryInt(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'identity'", &tables, &rc)) {
    return rc;
  }
  if (tables == 0) return SQLITE_DONE;
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT id, name_key, path, label, created_time FROM identity LIMIT 1", -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    auto text = [&](int column) {
      const unsigned char* t = sqlite3_column_text(s, column);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    identity->id = sqlite3_column_int64(s, 0);
    identity->name_key = text(1);
    identity->path = text(2);
    identity->label = text(3);
    identity->created_time = sqlite3_column_int64(s, 4);
  }
  sqlite3_finalize(s);
  return rc;
}

int64_t SchemaVersionOf(sqlite3* db) {
  int64_t version = 0;
  int rc;
  return QueryInt(db, "PRAGMA user_version", &version, &rc) ? version : 0;
}

}  // namespace mqlocal
