// Opening a store: its files, its wake-up area and write locks, the
// catalog's first connection, which makes or adopts the schema (and moves
// the messages of an earlier schema into the queue files), and the queue
// files, each opened and checked on first use.
#include "store/store.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <sqlite3.h>

#include "store/filename.h"
#include "store/key_layout.h"
#include "store/schema.h"
#include "store/sqlite_status.h"
#include "store/statements.h"
#include "store/store_dir.h"

namespace mqlocal {

uint32_t MsUntil(uint64_t deadline_ns) {
  uint64_t now = NowNs();
  if (now >= deadline_ns) return 0;
  uint64_t ms = (deadline_ns - now + 999999u) / 1000000u;
  return ms >= UINT32_MAX ? UINT32_MAX - 1 : uint32_t(ms);
}

Store::Store(const std::string& dir) : dir_(dir), db_path_(DatabasePath(dir)), pool_(db_path_, true) {}

Store::~Store() = default;

HRESULT Store::Open(const std::string& dir, std::unique_ptr<Store>* out, std::string* error) {
  std::unique_ptr<Store> store(new Store(dir));
  // The database file is made here, 0600. SQLite gives the -wal and -shm it
  // creates the database file's mode (set with fchmod, so the umask plays no
  // part); any already there are checked before SQLite opens them, and again
  // once it has (DESIGN.md note 11).
  int fd = OpenStoreFile(dir, kDatabaseFile, error);
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  if (!CheckDatabaseCompanions(dir, kDatabaseFile, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  fd = OpenStoreFile(dir, kLockFile, error);  // the receive locks open it by name later
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  store->wake_ = WakeArea::Open(dir, error);
  if (!store->wake_) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  // A write-lock file that cannot be used leaves the writers to SQLite's
  // own locking; one that is not the owner's is refused like every store
  // file.
  if (!CheckStoreFileIfPresent(dir, kWriteLockFile, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  std::string ignored;
  store->write_locks_ = WriteLocks::Open(dir, kWriteLockFile, &ignored);
  // As for the write locks: a reserve that cannot be made leaves the
  // receives on a full disk to the journal's own blocks.
  if (!CheckStoreFileIfPresent(dir, kReserveFile, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  store->reserve_ = SpaceReserve::Open(dir, &ignored);

  std::unique_ptr<Connection> conn;
  HRESULT hr = store->pool_.Connect(DefaultLockDeadline(), &conn, error);
  if (hr != MQ_OK) return hr;
  hr = AdoptSchema(conn->db, store->db_path_, DatabaseRole{}, error);
  if (hr != MQ_OK) return hr;
  hr = store->pool_.SetUp(conn.get(), error);
  if (hr != MQ_OK) return hr;
  if (!CheckDatabaseCompanions(dir, kDatabaseFile, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  if (SchemaVersionOf(conn->db) < kSchemaVersion) {
    hr = store->MigrateMessages(conn.get(), error);
    if (hr != MQ_OK) return hr;
  }
  store->RemoveLeftOverQueueFiles(conn.get());
  store->pool_.Release(std::move(conn));
  *out = std::move(store);
  return MQ_OK;
}

HRESULT Store::QueuePool(int64_t queue_id, std::shared_ptr<ConnectionPool>* out, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(queue_pools_mutex_);
    auto found = queue_pools_.find(queue_id);
    if (found != queue_pools_.end()) {
      *out = found->second;
      return MQ_OK;
    }
  }
  std::string name = QueueDatabaseName(queue_id);
  std::string path = StoreFilePath(dir_, name.c_str());
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return MQ_ERROR_QUEUE_DELETED;
    *error = "cannot look at the store file " + path + ": " + std::strerror(errno);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (!CheckStoreFile(path, st, error) || !CheckDatabaseCompanions(dir_, name, error)) {
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  auto pool = std::make_shared<ConnectionPool>(path, false);
  std::unique_ptr<Connection> conn;
  HRESULT hr = pool->Connect(DefaultLockDeadline(), &conn, error);
  if (hr != MQ_OK) {
    // Removed between the look and the opening: deleted.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return MQ_ERROR_QUEUE_DELETED;
    return hr;
  }
  // A file made by a migration that stopped half-way may still be empty.
  hr = AdoptSchema(conn->db, path, DatabaseRole{queue_id}, error);
  if (hr == MQ_OK) hr = pool->SetUp(conn.get(), error);
  if (hr != MQ_OK) return hr;
  if (!CheckDatabaseCompanions(dir_, name, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  pool->Release(std::move(conn));
  std::lock_guard<std::mutex> lock(queue_pools_mutex_);
  *out = queue_pools_.emplace(queue_id, pool).first->second;  // another thread's, if it got there first
  return MQ_OK;
}

void Store::ForgetQueue(int64_t queue_id) {
  std::shared_ptr<ConnectionPool> pool;
  {
    std::lock_guard<std::mutex> lock(queue_pools_mutex_);
    auto found = queue_pools_.find(queue_id);
    if (found == queue_pools_.end()) return;
    pool = std::move(found->second);
    queue_pools_.erase(found);
  }
  // Closed here, outside the map's mutex, unless an operation still uses it.
}

HRESULT Store::MakeQueueFile(int64_t queue_id, std::string* error) {
  std::string name = QueueDatabaseName(queue_id);
  std::string path = StoreFilePath(dir_, name.c_str());
  // A file of this id can only be a leftover of a creation that never
  // committed: a committed id is never given out again.
  ForgetQueue(queue_id);
  unlink(path.c_str());
  for (const char* suffix : kCompanionSuffixes) unlink((path + suffix).c_str());
  int fd = OpenStoreFile(dir_, name.c_str(), error);
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  ConnectionPool maker(path, false);
  std::unique_ptr<Connection> conn;
  HRESULT hr = maker.Connect(DefaultLockDeadline(), &conn, error);
  if (hr == MQ_OK) hr = AdoptSchema(conn->db, path, DatabaseRole{queue_id}, error);
  return hr;
}

void Store::RemoveQueueFile(int64_t queue_id) {
  std::shared_ptr<ConnectionPool> pool;
  std::string error;
  if (QueuePool(queue_id, &pool, &error) == MQ_OK) {
    // Connections still open on the removed file, in any process, see the
    // mark and write nothing more to it (DESIGN.md note 12).
    uint64_t deadline = DefaultLockDeadline();
    WriteLockScope lock(write_locks(), queue_id, MsUntil(deadline));
    ConnectionLease conn(*pool, deadline);
    if (conn.status() == MQ_OK) RunOnce(conn->db, "UPDATE queue SET deleted = 1 WHERE id = ?1", queue_id);
  }
  ForgetQueue(queue_id);
  std::string path = QueueDatabasePath(dir_, queue_id);
  unlink(path.c_str());
  for (const char* suffix : kCompanionSuffixes) unlink((path + suffix).c_str());
}

void Store::RemoveLeftOverQueueFiles(Connection* catalog) {
  int64_t last_id = 0;
  int rc;
  if (!QueryInt(catalog->db, "SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'queues'", &last_id,
                &rc)) {
    return;
  }
  std::set<int64_t> queues;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(catalog->db, "SELECT id FROM queues", -1, &s, nullptr) != SQLITE_OK) return;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) queues.insert(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return;
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  std::set<int64_t> left_over;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    for (const char* suffix : kCompanionSuffixes) {
      size_t len = std::strlen(suffix);
      if (name.size() > len && name.compare(name.size() - len, len, suffix) == 0) name.resize(name.size() - len);
    }
    int64_t id;
    // Ids above the last given out belong to a creation under way.
    if (ParseQueueDatabaseName(name, &id) && id <= last_id && queues.count(id) == 0) left_over.insert(id);
  }
  closedir(d);
  for (int64_t id : left_over) RemoveQueueFile(id);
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
    }
    std::shared_ptr<ConnectionPool> pool;
    HRESULT hr = QueuePool(id, &pool, error);  // checks the file, and makes its schema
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
  sqlite3_exec(db, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);  // a bonus, not part of the move
  return MQ_OK;
}

void Store::LockForFork() {
  pool_.LockForFork();
  queue_pools_mutex_.lock();
  for (auto& entry : queue_pools_) entry.second->LockForFork();
}

void Store::UnlockAfterFork() {
  for (auto& entry : queue_pools_) entry.second->UnlockAfterFork();
  queue_pools_mutex_.unlock();
  pool_.UnlockAfterFork();
}

void Store::CloseIdleConnections() {
  pool_.CloseIdle();
  std::lock_guard<std::mutex> lock(queue_pools_mutex_);
  for (auto& entry : queue_pools_) entry.second->CloseIdle();
}

}  // namespace mqlocal
