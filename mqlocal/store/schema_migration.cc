// A store of the earliest releases, and its move to the current schema: a
// catalog of schema version 1 held every message in itself, and the
// earliest release left it without the store's application id. Store::Open
// moves its messages into the queue files (DESIGN.md note 12); all of this
// goes once no store of schema version 1 is left to open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "store/clock.h"
#include "store/filename.h"
#include "store/key_layout.h"
#include "store/schema.h"
#include "store/sqlite_status.h"
#include "store/statements.h"
#include "store/store.h"
#include "store/store_dir.h"

namespace mqlocal {
namespace {

// The schema objects of a database, one "type name table sql" line each, sorted.
bool SchemaOf(sqlite3* db, std::string* out) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '')"
                         " FROM sqlite_master ORDER BY type, name",
                         -1, &s, nullptr) != SQLITE_OK) {
    return false;
  }
  out->clear();
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    out->append(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    out->push_back('\n');
  }
  sqlite3_finalize(s);
  return rc == SQLITE_DONE;
}

// The schema objects the earliest release made, as SchemaOf lists them.
const std::string& EarliestReleaseSchema() {
  static const std::string schema = [] {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, kCatalogSchemaVersion1, nullptr, nullptr, nullptr) == SQLITE_OK) {
      SchemaOf(db, &text);
    }
    sqlite3_close(db);
    return text;
  }();
  return schema;
}

}  // namespace

bool IsEarliestReleaseCatalog(sqlite3* db) {
  std::string schema;
  return SchemaOf(db, &schema) && schema == EarliestReleaseSchema();
}

HRESULT Store::MigrateMessages(Connection* catalog, std::string* error) {
  sqlite3* db = catalog->db;
  auto fail = [&](const char* doing) {
    int rc = sqlite3_extended_errcode(db);
    *error = DescribeFailure(db, rc, db_path_, doing);
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DETACH DATABASE q", nullptr, nullptr, nullptr);
    return StatusOf(rc);
  };
  // Synced, each step: a copy into a queue file is on the disk, under a
  // name that is too, before its rows leave the catalog, whoever else has
  // the store open.
  if (!SetDurable(catalog, true)) return fail("set up the queue store");
  std::vector<int64_t> ids;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id FROM queues ORDER BY id", -1, &s, nullptr) != SQLITE_OK) {
    return fail("read the queue store");
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return fail("read the queue store");
  // Each queue's rows are copied into its file and committed there, then
  // deleted from the catalog: a copy that stops half-way is done again, and
  // the rows already copied are ignored by their key (the order key of
  // store/key_layout.h, the same in both). Nothing is lost or repeated
  // whichever step a crash ends.
  for (int64_t id : ids) {
    std::string path = QueueDatabasePath(dir_, id);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      int fd = OpenStoreFile(dir_, QueueDatabaseName(id).c_str(), error);
      if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
      close(fd);
      if (!SyncDirectory(error)) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    std::shared_ptr<QueueFile> file;
    HRESULT hr = QueueFileOf(id, &file, error);  // checks the file, and makes its schema
    if (hr != MQ_OK) return hr;
    uint64_t deadline = DefaultLockDeadline();
    WriteLockScope lock(write_locks(), id, MsUntil(deadline));
    if (lock.timed_out()) {
      *error = "the queue store " + db_path_ + " stayed locked while its messages were being moved; try again";
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    catalog->lock_wait.deadline_ns = deadline;
    sqlite3_stmt* attach = nullptr;
    rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS q", -1, &attach, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(attach, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(attach);
    }
    sqlite3_finalize(attach);
    if (rc != SQLITE_DONE) return fail("open a queue file");
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        RunOnce(db, "INSERT OR IGNORE INTO q.messages SELECT * FROM main.messages WHERE id BETWEEN ?1 AND ?2",
                QueueLow(id), QueueHigh(id)) != SQLITE_DONE ||
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail("move messages into their queue file");
    }
    if (RunOnce(db, "DELETE FROM main.messages WHERE id BETWEEN ?1 AND ?2", QueueLow(id), QueueHigh(id)) !=
        SQLITE_DONE) {
      return fail("move messages into their queue file");
    }
    if (sqlite3_exec(db, "DETACH DATABASE q", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail("close a queue file");
    }
  }
  // Rows of no queue (none is ever written) go with the table.
  catalog->lock_wait.deadline_ns = DefaultLockDeadline();
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("write the queue store");
  }
  if (SchemaVersionOf(db) < kSchemaVersion) {  // else another process finished first
    std::string script = "DROP TABLE messages; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail("write the queue store");
    }
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("write the queue store");
  if (!SetDurable(catalog, false)) return fail("set up the queue store");
  sqlite3_exec(db, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);  // a bonus, not part of the move
  return MQ_OK;
}

}  // namespace mqlocal
