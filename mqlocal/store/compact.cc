// Giving a store's free space back at once (mqlocal compact).
#include <sqlite3.h>

#include "store/connection.h"
#include "store/sqlite_status.h"
#include "store/statements.h"
#include "store/store.h"

namespace mqlocal {

HRESULT Store::Compact(int64_t* bytes_before, int64_t* bytes_after, bool* busy, std::string* error) {
  ConnectionLease conn(pool_);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3* db = conn->db;
  int rc;
  int64_t page_size = 0, pages = 0, auto_vacuum = 0;
  auto fail = [&](const char* doing) {
    int code = sqlite3_extended_errcode(db);
    *error = DescribeFailure(db, code, db_path_, doing);
    return StatusOf(code);
  };
  if (!QueryInt(db, "PRAGMA page_size", &page_size, &rc) || !QueryInt(db, "PRAGMA page_count", &pages, &rc) ||
      !QueryInt(db, "PRAGMA auto_vacuum", &auto_vacuum, &rc)) {
    return fail("read the queue store");
  }
  *bytes_before = page_size * pages;
  // A store without incremental vacuum (made by the earliest release) gets
  // it by a full VACUUM, which rewrites the database once.
  const char* sql = auto_vacuum == 2 ? "PRAGMA incremental_vacuum" : "PRAGMA auto_vacuum=INCREMENTAL; VACUUM";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("compact the queue store");
  int64_t checkpoint_busy = 0;
  if (!QueryInt(db, "PRAGMA wal_checkpoint(TRUNCATE)", &checkpoint_busy, &rc)) return fail("checkpoint the queue store");
  *busy = checkpoint_busy != 0;
  if (!QueryInt(db, "PRAGMA page_count", &pages, &rc)) return fail("read the queue store");
  *bytes_after = page_size * pages;
  return MQ_OK;
}

}  // namespace mqlocal
