#include "store/diagnosis.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <sqlite3.h>

#include "store/clock.h"
#include "store/connection.h"
#include "store/express_dir.h"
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
      return "the store directory " + dir +
             " is on a read-only file system; remount it writable or set MQLOCAL_STORE to a writable directory.";
    }
    // A file system without blocks (such as /proc) is not full: it holds no files.
    if (fs.f_blocks != 0 && (unsigned long long)fs.f_bavail * fs.f_frsize < kFullBelowBytes) {
      return "the file system holding the store directory " + dir +
             " is full; free some space there and try again (the messages already stored are kept).";
    }
  }
  for (const std::string& name : DatabaseFiles(dir)) {
    std::string db_path = StoreFilePath(dir, name.c_str());
    struct stat st;
    if (lstat(db_path.c_str(), &st) != 0) continue;
    std::string problem;
    if (!CheckStoreFile(db_path, st, &problem) || !CheckDatabaseCompanions(dir, name, &problem)) {
      return problem + ".";
    }
    if (st.st_size == 0) continue;
    bool not_a_database;
    std::string answer = QuickCheck(db_path, &not_a_database);
    if (answer == "ok") continue;
    for (char& c : answer) {
      if (c == '\n') c = ' ';  // quick_check reports on several lines
    }
    if (not_a_database) {
      return "the store file " + db_path + " is not a queue store database: it is no SQLite database at all (" +
             answer + "); move it out of the store directory to start an empty store.";
    }
    return "the store file " + db_path + " is damaged (" + answer +
           "); 'mqlocal check' reports the damage, and mqlocal/README.md says how to save the messages.";
  }
  return "";
}

std::vector<std::string> DatabaseFiles(const std::string& dir) {
  std::vector<std::string> names = {kDatabaseFile};
  std::vector<int64_t> ids;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      int64_t id;
      if (ParseQueueDatabaseName(e->d_name, &id)) ids.push_back(id);
    }
    closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  for (int64_t id : ids) names.push_back(QueueDatabaseName(id));
  return names;
}

namespace {

// Opens `path` for a look that writes nothing, and classifies it.
HRESULT OpenForCheck(const std::string& path, DatabaseRole role, sqlite3** db, StoreKind* kind, int64_t* version,
                     std::string* error) {
  LockWait wait;
  wait.deadline_ns = DefaultLockDeadline();
  int rc = OpenDatabase(path, db, &wait);
  if (rc != SQLITE_OK) {
    *error = DescribeFailure(*db, rc, path, "open the queue store");
    return StatusOf(rc);
  }
  // A checkpoint at close would write the WAL's pages into the file checked.
  sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The wait's end is only needed while opening; a connection that waits no
  // more once its deadline is past is no worse for the checks.
  sqlite3_busy_timeout(*db, int(kLockWaitMs));
  return Classify(*db, path, role, kind, error, version);
}

// Runs the integrity check on `db`; the findings go to report->problems.
void IntegrityCheck(sqlite3* db, Store::Report* report) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(100)", -1, &s, nullptr);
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
}

// The catalog's queues: id to path, and every name key.
void ReadQueues(sqlite3* db, std::map<int64_t, std::string>* rows, std::set<std::string>* names) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, path, name_key FROM queues", -1, &s, nullptr) != SQLITE_OK) return;
  while (sqlite3_step(s) == SQLITE_ROW) {
    (*rows)[sqlite3_column_int64(s, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    names->insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
  }
  sqlite3_finalize(s);
}

// What a queue file that the catalog does not list holds, and what the next
// opening of the store does with it (Store::MendQueueFiles).
std::string DescribeOrphan(sqlite3* db, const std::string& path, int64_t id, int64_t messages,
                           const std::set<std::string>& names, int64_t last_id) {
  std::string held = " (" + std::to_string(messages) + " messages)";
  std::string unlisted = std::string(", which ") + kDatabaseFile + " does not list; ";
  int64_t marked = 0;
  int rc;
  if (QueryInt(db, "SELECT EXISTS (SELECT 1 FROM queue WHERE deleted)", &marked, &rc) && marked != 0) {
    return path + " is the file of a deleted queue" + unlisted + "the next program to open the store removes it";
  }
  QueueIdentity identity;
  rc = ReadIdentity(db, &identity);
  if (rc == SQLITE_ROW && identity.id == id) {
    if (names.count(identity.name_key) == 0 && id <= last_id) {
      return path + " holds the deleted queue " + identity.path + held + unlisted +
             "its delete stopped before the file was marked, and the next program to open the store removes it";
    }
    if (names.count(identity.name_key) == 0) {
      return path + " holds the queue " + identity.path + held + unlisted +
             "the next program to open the store takes it back";
    }
    return path + " holds the queue " + identity.path + held + unlisted +
           "another queue has that name now, so it is kept as it is: move it out of the store directory "
           "to keep its messages aside, or delete the other queue and open the store again";
  }
  if (messages == 0) {
    return path + " is a queue file without a name of its own" + unlisted +
           "it holds no message, and the next program to open the store removes it";
  }
  return path + " holds " + std::to_string(messages) + " messages of a queue" + unlisted +
         "the file has no name of its own (an earlier release made it), so it is kept as it is: add its row to " +
         kDatabaseFile + " by hand to take it back (mqlocal/README.md, \"A damaged store\")";
}

struct Closer {
  sqlite3* db = nullptr;
  ~Closer() { sqlite3_close_v2(db); }
};

}  // namespace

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
  std::vector<std::string> databases = DatabaseFiles(dir);
  for (const char* name : kStoreFiles) {
    if (name != kDatabaseFile && !CheckStoreFileIfPresent(dir, name, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  for (size_t i = 1; i < databases.size(); ++i) {
    if (!CheckStoreFileIfPresent(dir, databases[i].c_str(), error) ||
        !CheckDatabaseCompanions(dir, databases[i], error)) {
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
  }
  // The queues' express files, in the store's memory directory (DESIGN.md
  // note 16), pass the same checks.
  std::string express_dir;
  hr = FindExpressDirectory(dir, &express_dir, error);
  if (hr != MQ_OK) return hr;
  for (size_t i = 1; i < databases.size() && !express_dir.empty(); ++i) {
    if (!CheckStoreFileIfPresent(express_dir, databases[i].c_str(), error) ||
        !CheckDatabaseCompanions(express_dir, databases[i], error)) {
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
  }
  *report = Report();
  bool all_incremental = true;
  // The catalog's queues, by id, and their name keys; and the queue files
  // present that it lacks, by what they hold.
  std::map<int64_t, std::string> rows;
  std::set<std::string> names;
  std::set<int64_t> files;
  int64_t last_id = 0;           // the last queue id the catalog gave out
  bool catalog_damaged = false;  // then it cannot be held against the files
  for (size_t i = 0; i < databases.size(); ++i) {
    std::string db_path = StoreFilePath(dir, databases[i].c_str());
    DatabaseRole role;
    if (i > 0) {
      ParseQueueDatabaseName(databases[i], &role.queue_id);
      files.insert(role.queue_id);
    }
    Closer closer;
    StoreKind kind;
    int64_t version = 0;
    hr = OpenForCheck(db_path, role, &closer.db, &kind, &version, error);
    if (hr != MQ_OK) return hr;
    bool orphan = i > 0 && !catalog_damaged && rows.count(role.queue_id) == 0;
    if (kind == StoreKind::kEmpty) {
      if (orphan) {
        report->mismatches.push_back(db_path + " is an empty queue file that " + kDatabaseFile +
                                     " does not list; the next program to open the store removes it");
      }
      continue;  // at i == 0: no queue was ever made
    }
    sqlite3* db = closer.db;
    size_t found = report->problems.size();
    IntegrityCheck(db, report);
    if (report->problems.size() != found) {
      if (report->damaged.empty()) report->damaged = db_path;
      catalog_damaged = catalog_damaged || i == 0;
      continue;
    }
    int rc;
    int64_t page_size = 0, pages = 0, free_pages = 0, auto_vacuum = 0, count = 0;
    QueryInt(db, "PRAGMA page_size", &page_size, &rc);
    QueryInt(db, "PRAGMA page_count", &pages, &rc);
    QueryInt(db, "PRAGMA freelist_count", &free_pages, &rc);
    QueryInt(db, "PRAGMA auto_vacuum", &auto_vacuum, &rc);
    if (i == 0) report->page_size = page_size;
    report->pages += pages;
    report->free_pages += free_pages;
    all_incremental = all_incremental && auto_vacuum == 2;
    if (i == 0) {
      QueryInt(db, "SELECT count(*) FROM queues", &report->queues, &rc);
      // Schema version 1 kept the messages in the catalog.
      if (version < kSchemaVersion && QueryInt(db, "SELECT count(*) FROM messages", &count, &rc)) {
        report->messages += count;
      }
      ReadQueues(db, &rows, &names);
      QueryInt(db, "SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'queues'", &last_id, &rc);
    } else if (QueryInt(db, "SELECT count(*) FROM messages", &count, &rc)) {
      report->messages += count;
    }
    if (orphan) report->mismatches.push_back(DescribeOrphan(db, db_path, role.queue_id, count, names, last_id));
  }
  // Their integrity and their messages; their pages are memory, not counted
  // with the files'.
  for (size_t i = 1; i < databases.size() && !express_dir.empty(); ++i) {
    std::string express_path = StoreFilePath(express_dir, databases[i].c_str());
    if (lstat(express_path.c_str(), &st) != 0) continue;
    DatabaseRole role;
    ParseQueueDatabaseName(databases[i], &role.queue_id);
    Closer closer;
    StoreKind kind;
    int64_t version = 0;
    hr = OpenForCheck(express_path, role, &closer.db, &kind, &version, error);
    if (hr != MQ_OK) return hr;
    if (kind == StoreKind::kEmpty) continue;
    size_t found = report->problems.size();
    IntegrityCheck(closer.db, report);
    if (report->problems.size() != found) {
      if (report->damaged.empty()) report->damaged = express_path;
      continue;
    }
    int rc;
    int64_t count = 0;
    if (QueryInt(closer.db, "SELECT count(*) FROM messages", &count, &rc)) report->messages += count;
  }
  for (const auto& row : rows) {
    if (files.count(row.first) != 0) continue;
    report->mismatches.push_back(std::string(kDatabaseFile) + " lists the queue " + row.second + " (id " +
                                 std::to_string(row.first) + "), whose file " + QueueDatabasePath(dir, row.first) +
                                 " is gone: its messages are lost unless the file is put back; 'mqlocal delete " +
                                 row.second + "' removes the queue");
  }
  report->incremental_vacuum = all_incremental;
  return MQ_OK;
}

}  // namespace mqlocal
