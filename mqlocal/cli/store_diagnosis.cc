#include "cli/store_diagnosis.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <sqlite3.h>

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
  std::string db_path = dir + "/store.db";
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

}  // namespace mqlocal
