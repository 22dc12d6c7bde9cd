// Giving a store's free space back at once (mqlocal compact), in the
// catalog and in every queue file and express file.
#include <sqlite3.h>

#include "store/clock.h"
#include "store/connection.h"
#include "store/filename.h"
#include "store/disk_space.h"
#include "store/sqlite_status.h"
#include "store/statements.h"
#include "store/store.h"

namespace mqlocal {
namespace {

// Compacts one database and checkpoints its journal; adds its sizes to
// *before and *after, and sets *busy when the journal could not be emptied.
// On a full disk giving pages back may use `reserve` (DESIGN.md note 15).
HRESULT CompactDatabase(Connection* conn, SpaceReserve* reserve, const std::string& path, int64_t* before,
                        int64_t* after, bool* busy, std::string* error) {
  sqlite3* db = conn->db;
  int rc;
  int64_t page_size = 0, pages = 0, auto_vacuum = 0;
  auto fail = [&](const char* doing) {
    int code = sqlite3_extended_errcode(db);
    *error = DescribeFailure(db, code, path, doing);
    return StatusOf(code);
  };
  if (!QueryInt(db, "PRAGMA page_size", &page_size, &rc) || !QueryInt(db, "PRAGMA page_count", &pages, &rc) ||
      !QueryInt(db, "PRAGMA auto_vacuum", &auto_vacuum, &rc)) {
    return fail("read the queue store");
  }
  *before += page_size * pages;
  // A store without incremental vacuum (made by the earliest release) gets
  // it by a full VACUUM, which rewrites the database once.
  if (auto_vacuum == 2) {
    if (GiveBackFreePages(conn, reserve) != SQLITE_DONE) return fail("compact the queue store");
  } else if (sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL; VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("compact the queue store");
  }
  int64_t checkpoint_busy = 0;
  if (!QueryInt(db, "PRAGMA wal_checkpoint(TRUNCATE)", &checkpoint_busy, &rc))
    return fail("checkpoint the queue store");
  if (checkpoint_busy != 0) *busy = true;
  if (!QueryInt(db, "PRAGMA page_count", &pages, &rc)) return fail("read the queue store");
  *after += page_size * pages;
  return MQ_OK;
}

}  // namespace

HRESULT Store::Compact(int64_t* bytes_before, int64_t* bytes_after, bool* busy, std::string* error) {
  *bytes_before = *bytes_after = 0;
  *busy = false;
  std::vector<int64_t> ids;
  {
    ConnectionLease conn(pool_);
    if (conn.status() != MQ_OK) return conn.status();
    HRESULT hr = CompactDatabase(conn.get(), reserve(), db_path_, bytes_before, bytes_after, busy, error);
    if (hr != MQ_OK) return hr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn->db, "SELECT id FROM queues ORDER BY id", -1, &s, nullptr) != SQLITE_OK) {
      return StatusOf(sqlite3_extended_errcode(conn->db));
    }
    while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  }
  for (int64_t id : ids) {
    std::shared_ptr<QueueFile> file;
    HRESULT hr = QueueFileOf(id, &file, error);
    if (hr == MQ_ERROR_QUEUE_DELETED) continue;
    if (hr != MQ_OK) return hr;
    // Giving pages back writes the file: under the queue's write lock.
    uint64_t deadline = DefaultLockDeadline();
    WriteLockScope lock(write_locks(), id, MsUntil(deadline));
    if (lock.timed_out()) {
      *error = "the queue file " + file->pool.db_path() + " stayed locked; try again";
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    ConnectionLease conn(file->pool, deadline);
    if (conn.status() != MQ_OK) return conn.status();
    hr = CompactDatabase(conn.get(), reserve(), file->pool.db_path(), bytes_before, bytes_after, busy, error);
    if (hr != MQ_OK) return hr;
    // The express file too, attached to the same connection; in memory, it
    // needs no reserve and syncs nothing (DESIGN.md note 16).
    sqlite3* db = conn->db;
    int rc;
    int64_t page_size = 0, pages = 0, checkpoint_busy = 0;
    bool compacted = QueryInt(db, "PRAGMA express.page_size", &page_size, &rc) &&
                     QueryInt(db, "PRAGMA express.page_count", &pages, &rc);
    *bytes_before += page_size * pages;
    compacted = compacted &&
                sqlite3_exec(db, "PRAGMA express.incremental_vacuum", nullptr, nullptr, nullptr) == SQLITE_OK &&
                QueryInt(db, "PRAGMA express.wal_checkpoint(TRUNCATE)", &checkpoint_busy, &rc) &&
                QueryInt(db, "PRAGMA express.page_count", &pages, &rc);
    if (!compacted) {
      int code = sqlite3_extended_errcode(db);
      *error = DescribeFailure(db, code, StoreFilePath(express_dir_, QueueDatabaseName(id).c_str()),
                               "compact the queue's express file");
      return StatusOf(code);
    }
    if (checkpoint_busy != 0) *busy = true;
    *bytes_after += page_size * pages;
  }
  return MQ_OK;
}

}  // namespace mqlocal
