#include "store/diagnosis.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>

#include <sqlite3.h>

#include "store/connection.h"
#include "store/filename.h"
#include "store/schema.h"
#include "store/sqlite_status.h"
#include "store/statements.h"
#include "store/store.h"
#include "store/store_dir.h"

namespace mqlocal {
namespace {

// Below this much free space a write of a message and its journal fails.
constexpr unsigned long long kFullBelowBytes = 64 * 1024;

// The first answer of PRAGMA quick_check on a read-only connection, or
// SQLite's error when the file cannot be read as a database at all. Sets
// *not_a_database when SQLite finds no database there.
std::string QuickCheck(const std::string& db_path, bool* not_a_database) {
  *not_a_database = false;
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    answer = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return answer;
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s, 0);
    answer = text ? reinterpret_cast<const char*>(text) : "";
  } else {
    *not_a_database = sqlite3_extended_errcode(db) == SQLITE_NOTADB;
    answer = sqlite3_errmsg(db);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return answer;
}

}  // namespace

std::string DiagnoseStore(const std::string& dir) {
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) == 0) {
    if (fs.f_flag & ST_RDONLY) {
      return "the store directory " + dir + " is on a read-only file system; remount it writable or set MQLOCAL_STORE to a writable directory.";
    }
    // A file system without blocks (such as /proc) is not full: it holds no files.
    if (fs.f_blocks != 0 && (unsigned long long)fs.f_bavail * fs.f_frsize < kFullBelowBytes) {
      return "the file system holding the store directory " + dir + " is full; free some space there and try again (the messages already stored are kept).";
    }
  }
  std::string db_path = DatabasePath(dir);
  struct stat st;
  if (lstat(db_path.c_str(), &st) != 0) return "";
  std::string problem;
  if (!CheckStoreFile(db_path, st, &problem)) return problem + ".";
  if (st.st_size == 0) return "";
  bool not_a_database;
  std::string answer = QuickCheck(db_path, &not_a_database);
  if (answer == "ok") return "";
  for (char& c : answer) {
    if (c == '\n') c = ' ';  // quick_check reports on several lines
  }
  if (not_a_database) {
    return "the store file " + db_path + " is not a queue store database: it is no SQLite database at all (" + answer +
           "); move it out of the store directory to start an empty store.";
  }
  return "the store file " + db_path + " is damaged (" + answer +
         "); 'mqlocal check' reports the damage, and mqlocal/README.md says how to save the messages.";
}

HRESULT Store::Check(const std::string& dir, Report* report, std::string* error) {
  HRESULT hr = CheckStoreDirectory(dir, error);
  if (hr != MQ_OK) return hr;
  std::string path = DatabasePath(dir);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *error = errno == ENOENT ? "there is no store in " + dir + " (no " + kDatabaseFile + ")"
                             : "cannot look at " + path + ": " + std::strerror(errno);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (!CheckStoreFile(path, st, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  for (const char* name : kStoreFiles) {
    if (name != kDatabaseFile && !CheckStoreFileIfPresent(dir, name, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  sqlite3* db = nullptr;
  LockWait wait;
  wait.deadline_ns = DefaultLockDeadline();
  int rc = OpenDatabase(path, &db, &wait);
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  if (rc != SQLITE_OK) {
    *error = DescribeFailure(db, rc, path, "open the queue store");
    return StatusOf(rc);
  }
  // A checkpoint at close would write the WAL's pages into the file checked.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  StoreKind kind;
  hr = Classify(db, path, &kind, error);
  if (hr != MQ_OK) return hr;
  *report = Report();
  if (kind == StoreKind::kEmpty) return MQ_OK;
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(100)", -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const unsigned char* line = sqlite3_column_text(s, 0);
      std::string text = line ? reinterpret_cast<const char*>(line) : "";
      if (text != "ok") report->problems.push_back(text);
    }
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    // The check itself stopped on the damage: that is a finding too.
    report->problems.push_back(sqlite3_errmsg(db));
  }
  int64_t auto_vacuum = 0;
  QueryInt(db, "PRAGMA page_size", &report->page_size, &rc);
  QueryInt(db, "PRAGMA page_count", &report->pages, &rc);
  QueryInt(db, "PRAGMA freelist_count", &report->free_pages, &rc);
  QueryInt(db, "PRAGMA auto_vacuum", &auto_vacuum, &rc);
  report->incremental_vacuum = auto_vacuum == 2;
  if (report->problems.empty()) {
    QueryInt(db, "SELECT count(*) FROM queues", &report->queues, &rc);
    QueryInt(db, "SELECT count(*) FROM messages", &report->messages, &rc);
  }
  return MQ_OK;
}

}  // namespace mqlocal
