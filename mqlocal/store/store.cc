// Opening a store: its files, its wake-up area and write locks, the
// catalog's first connection, which makes or adopts the schema (and moves
// the messages of an earlier schema into the queue files), and the queue
// files, each opened and checked on first use.
#include "store/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <sqlite3.h>

#include "store/clock.h"
#include "store/express_dir.h"
#include "store/filename.h"
#include "store/key_layout.h"
#include "store/schema.h"
#include "store/sqlite_status.h"
#include "store/statements.h"
#include "store/store_dir.h"

namespace mqlocal {

Store::Store(const std::string& dir) : dir_(dir), db_path_(DatabasePath(dir)), pool_(db_path_, true) {}

Store::~Store() {
  if (express_in_use_ >= 0) close(express_in_use_);  // the memory directory is no longer in use here
}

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
  // Only once the catalog is known to be a store's: nothing is made beside
  // a database that is refused.
  int in_use = -1;
  hr = PrepareExpressDirectory(dir, &store->express_dir_, &in_use, error);
  if (hr != MQ_OK) return hr;
  store->express_in_use_ = in_use;
  if (!ExpressPageLimit(store->express_dir_, &store->express_pages_, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  if (SchemaVersionOf(conn->db) < kSchemaVersion) {
    hr = store->MigrateMessages(conn.get(), error);
    if (hr != MQ_OK) return hr;
  }
  store->MendQueueFiles(conn.get());
  store->RemoveLeftOverExpressFiles(conn.get());
  store->pool_.Release(std::move(conn));
  *out = std::move(store);
  return MQ_OK;
}

HRESULT Store::QueueFileOf(int64_t queue_id, std::shared_ptr<QueueFile>* out, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(queue_files_mutex_);
    auto found = queue_files_.find(queue_id);
    if (found != queue_files_.end()) {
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
  std::string express_path;
  HRESULT hr = PrepareExpressFile(queue_id, &express_path, error);
  if (hr != MQ_OK) {
    // Removed meanwhile, the express file after the queue's own (a delete).
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      RemoveExpressFile(queue_id);
      return MQ_ERROR_QUEUE_DELETED;
    }
    return hr;
  }
  auto file = std::make_shared<QueueFile>(path, express_path, express_pages_);
  ConnectionPool* pool = &file->pool;
  pool->set_express_maker([this, queue_id] {
    std::string made, ignored;
    return PrepareExpressFile(queue_id, &made, &ignored) == MQ_OK;
  });
  std::unique_ptr<Connection> conn;
  hr = pool->Connect(DefaultLockDeadline(), &conn, error);
  // A file made by a migration that stopped half-way may still be empty.
  if (hr == MQ_OK) hr = AdoptSchema(conn->db, path, DatabaseRole{queue_id}, error);
  if (hr == MQ_OK) hr = pool->SetUp(conn.get(), error);
  if (pool->FileRemoved()) {
    // Removed before the connection read it: deleted, and the journal it
    // may have made anew goes too (ConnectionPool::Acquire).
    conn.reset();
    RemoveCompanionsOfRemovedFile(queue_id);
    return MQ_ERROR_QUEUE_DELETED;
  }
  if (hr != MQ_OK) return hr;
  if (!CheckDatabaseCompanions(dir_, name, error) || !CheckDatabaseCompanions(express_dir_, name, error)) {
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  StampIdentity(queue_id, conn.get());
  pool->Release(std::move(conn));
  std::lock_guard<std::mutex> lock(queue_files_mutex_);
  *out = queue_files_.emplace(queue_id, file).first->second;  // another thread's, if it got there first
  return MQ_OK;
}

void Store::ForgetQueue(int64_t queue_id) {
  std::shared_ptr<QueueFile> file;
  {
    std::lock_guard<std::mutex> lock(queue_files_mutex_);
    auto found = queue_files_.find(queue_id);
    if (found == queue_files_.end()) return;
    file = std::move(found->second);
    queue_files_.erase(found);
  }
  // Closed here, outside the map's mutex, unless an operation still uses it.
}

HRESULT Store::PrepareExpressFile(int64_t queue_id, std::string* path, std::string* error) {
  std::string name = QueueDatabaseName(queue_id);
  *path = StoreFilePath(express_dir_, name.c_str());
  // A file already there is looked at, never opened: closing a descriptor
  // of it would drop every lock this process holds on it, those of the
  // SQLite connections of another pool of the queue among them (a second
  // store of the process, a thread that made the pool first). Made one at a
  // time, so that none of the process's connections opens a file made here
  // before its descriptor is closed.
  std::lock_guard<std::mutex> making(express_files_mutex_);
  struct stat st;
  if (lstat(path->c_str(), &st) == 0) {
    if (!CheckStoreFile(*path, st, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    return AdoptExpressSchema(queue_id, name, *path, error);
  }
  int fd = OpenStoreFile(express_dir_, name.c_str(), error);
  if (fd < 0 && errno == ENOENT) {
    // The memory directory went (a reboot, or its owner's doing): made anew,
    // as at the store's opening. What it held is lost, as MSMQ loses it.
    std::string dir;
    int in_use = -1;
    if (PrepareExpressDirectory(dir_, &dir, &in_use, error) != MQ_OK) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    // The directory's in-use mark now is the new one's.
    int before = express_in_use_.exchange(in_use);
    if (before >= 0) close(before);
    fd = OpenStoreFile(express_dir_, name.c_str(), error);
  }
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  return AdoptExpressSchema(queue_id, name, *path, error);
}

HRESULT Store::AdoptExpressSchema(int64_t queue_id, const std::string& name, const std::string& path,
                                  std::string* error) {
  if (!CheckDatabaseCompanions(express_dir_, name, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  // Given its schema before any connection attaches it: the statements of
  // the queue's connections name its table.
  ConnectionPool maker(path, false);
  std::unique_ptr<Connection> conn;
  HRESULT hr = maker.Connect(DefaultLockDeadline(), &conn, error);
  // In memory: neither its schema's commit nor its checkpoint when it closes,
  // as the file's last connection, syncs.
  if (hr == MQ_OK) sqlite3_exec(conn->db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  if (hr == MQ_OK) hr = AdoptSchema(conn->db, path, DatabaseRole{queue_id}, error);
  if (hr == MQ_OK && !CheckDatabaseCompanions(express_dir_, name, error)) hr = MQ_ERROR_SERVICE_NOT_AVAILABLE;
  return hr;
}

void Store::RemoveExpressFile(int64_t queue_id) {
  std::string path = StoreFilePath(express_dir_, QueueDatabaseName(queue_id).c_str());
  unlink(path.c_str());
  for (const char* suffix : kCompanionSuffixes) unlink(CompanionPath(path, suffix).c_str());
}

HRESULT Store::MakeQueueFile(const QueueIdentity& identity, std::string* error) {
  std::string name = QueueDatabaseName(identity.id);
  std::string path = StoreFilePath(dir_, name.c_str());
  // Ids are given out past every queue file present (RaiseIdsPastFiles), so
  // a file of this id is no leftover to make over: it may hold messages.
  struct stat st;
  for (const std::string& file :
       {path, CompanionPath(path, kCompanionSuffixes[0]), CompanionPath(path, kCompanionSuffixes[1])}) {
    if (lstat(file.c_str(), &st) == 0 || errno != ENOENT) {
      *error = "the store file " + file + " is there already; 'mqlocal check' reports on it";
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
  }
  // An express file of an id not given out yet can only be left by a
  // creation that failed.
  RemoveExpressFile(identity.id);
  int fd = OpenStoreFile(dir_, name.c_str(), error);
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  HRESULT hr;
  {
    // The schema and the identity are synced in one transaction; closing
    // the only connection moves them into the file itself, synced too.
    ConnectionPool maker(path, false);
    std::unique_ptr<Connection> conn;
    hr = maker.Connect(DefaultLockDeadline(), &conn, error);
    if (hr == MQ_OK && !SetDurable(conn.get(), true)) {
      *error = DescribeFailure(conn->db, sqlite3_extended_errcode(conn->db), path, "set up the queue file");
      hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    if (hr == MQ_OK) hr = AdoptSchema(conn->db, path, DatabaseRole{identity.id, &identity}, error);
  }
  // The names of the file and of its journal go to the disk before the
  // catalog's row does.
  if (hr == MQ_OK && !SyncDirectory(error)) hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  std::string express_path;
  if (hr == MQ_OK) hr = PrepareExpressFile(identity.id, &express_path, error);
  if (hr != MQ_OK) UnlinkQueueFile(identity.id);  // made here, and never the catalog's
  return hr;
}

bool Store::RemoveQueueFile(int64_t queue_id, bool only_if_empty) {
  std::shared_ptr<QueueFile> file;
  std::string error;
  bool marked = false;
  HRESULT found = QueueFileOf(queue_id, &file, &error);
  if (found == MQ_ERROR_QUEUE_DELETED) return true;  // gone already
  if (found == MQ_OK) {
    // Connections still open on the removed file, in any process, see the
    // mark and write nothing more to it; an opening that finds the file
    // left behind by a crash removes it (DESIGN.md note 12). Synced, so
    // that a power cut never leaves the file without it.
    uint64_t deadline = DefaultLockDeadline();
    WriteLockScope lock(write_locks(), queue_id, MsUntil(deadline));
    ConnectionLease conn(file->pool, deadline);
    if (!lock.timed_out() && conn.status() == MQ_OK && SetDurable(conn.get(), true)) {
      int64_t changed = 0;
      // Under the express file's write lock too, as every send looks at the
      // mark (BeginQueueWrite).
      marked =
          conn->Run(kBeginImmediate) == SQLITE_DONE &&
          RunOnce(conn->db,
                  only_if_empty ? "UPDATE queue SET deleted = 1 WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM messages)"
                                : "UPDATE queue SET deleted = 1 WHERE id = ?1",
                  queue_id, 0, &changed) == SQLITE_DONE &&
          changed == 1 && conn->Run(kCommit) == SQLITE_DONE;
      if (sqlite3_get_autocommit(conn->db) == 0) conn->Run(kRollback);
      if (!SetDurable(conn.get(), false)) conn.Discard();
    }
  }
  // A file left unmarked stays: a connection open on it elsewhere would go
  // on writing to a file no one reads again. The next opening removes it.
  // One that went meanwhile was marked by whoever removed it.
  if (!marked) {
    struct stat st;
    if (lstat(QueueDatabasePath(dir_, queue_id).c_str(), &st) != 0 && errno == ENOENT) {
      ForgetQueue(queue_id);
      return !only_if_empty;
    }
    return false;
  }
  ForgetQueue(queue_id);
  UnlinkQueueFile(queue_id);
  return true;
}

void Store::UnlinkQueueFile(int64_t queue_id) {
  // The file goes first, and its name is off the disk before its journal's
  // is removed: a journal, which may hold the deleted mark, is never lost
  // while its file stays (ConnectionPool::Acquire counts on the order too).
  std::string path = QueueDatabasePath(dir_, queue_id);
  unlink(path.c_str());
  std::string ignored;
  SyncDirectory(&ignored);
  for (const char* suffix : kCompanionSuffixes) unlink(CompanionPath(path, suffix).c_str());
  // Then the express file: one left by a removal stopped here goes at the
  // next opening (RemoveLeftOverExpressFiles).
  RemoveExpressFile(queue_id);
}

void Store::RemoveCompanionsOfRemovedFile(int64_t queue_id) {
  std::string path = QueueDatabasePath(dir_, queue_id);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  for (const char* suffix : kCompanionSuffixes) unlink(CompanionPath(path, suffix).c_str());
}

bool Store::SyncDirectory(std::string* error) {
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = fd >= 0 && fsync(fd) == 0;
  if (!synced) *error = "cannot sync the store directory " + dir_ + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return synced;
}

void Store::StampIdentity(int64_t queue_id, Connection* conn) {
  QueueIdentity identity;
  if (ReadIdentity(conn->db, &identity) != SQLITE_DONE) return;  // it has one, or cannot tell
  {
    ConnectionLease catalog(pool_);
    if (catalog.status() != MQ_OK) return;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(catalog->db, "SELECT name_key, path, label, created_time FROM queues WHERE id = ?1", -1,
                                &s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(s, 1, queue_id);
      rc = sqlite3_step(s);
    }
    if (rc == SQLITE_ROW) {
      identity.id = queue_id;
      identity.name_key = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      identity.path = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      identity.label = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      identity.created_time = sqlite3_column_int64(s, 3);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return;  // deleted, or not the catalog's: nothing to stamp
  }
  // A write to the queue's file like any other (DESIGN.md note 8); one that
  // fails is made at a later opening.
  uint64_t deadline = DefaultLockDeadline();
  WriteLockScope lock(write_locks(), queue_id, MsUntil(deadline));
  if (lock.timed_out()) return;
  conn->lock_wait.deadline_ns = deadline;
  if (conn->Run(kBeginImmediate) != SQLITE_DONE) return;
  if (WriteIdentity(conn->db, identity) != SQLITE_DONE || conn->Run(kCommit) != SQLITE_DONE) {
    if (sqlite3_get_autocommit(conn->db) == 0) conn->Run(kRollback);
  }
}

namespace {

// The ids of the queue files in `dir`: of each database, and of each
// companion whose database is not there.
void QueueFilesPresent(const std::string& dir, std::set<int64_t>* databases, std::set<int64_t>* companions) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::set<int64_t> all_companions;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    bool companion = false;
    for (const char* suffix : kCompanionSuffixes) {
      size_t len = std::strlen(suffix);
      if (name.size() > len && name.compare(name.size() - len, len, suffix) == 0) {
        name.resize(name.size() - len);
        companion = true;
      }
    }
    int64_t id;
    if (ParseQueueDatabaseName(name, &id)) (companion ? all_companions : *databases).insert(id);
  }
  closedir(d);
  for (int64_t id : all_companions) {
    if (databases->count(id) == 0) companions->insert(id);
  }
}

// The catalog's queues against the queue files present.
struct QueueFileScan {
  std::set<int64_t> rows;             // the catalog's ids
  std::set<std::string> names;        // and their name keys
  std::set<int64_t> files;            // queue-<id>.db present
  std::set<int64_t> lone_companions;  // -wal or -shm without their database
  int64_t last_id = 0;                // the last id given out
  int64_t highest_file = 0;           // the highest id of any queue file present

  bool Read(sqlite3* db, const std::string& dir) {
    int rc;
    if (!QueryInt(db, "SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'queues'", &last_id, &rc)) {
      return false;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, name_key FROM queues", -1, &s, nullptr) != SQLITE_OK) return false;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      rows.insert(sqlite3_column_int64(s, 0));
      names.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return false;
    QueueFilesPresent(dir, &files, &lone_companions);
    for (const std::set<int64_t>* ids : {&files, &lone_companions}) {
      if (!ids->empty()) highest_file = std::max(highest_file, *ids->rbegin());
    }
    return true;
  }
  bool Orphan(int64_t id) const { return rows.count(id) == 0; }
  bool NeedsMending() const {
    if (highest_file > last_id) return true;
    for (const std::set<int64_t>* ids : {&files, &lone_companions}) {
      for (int64_t id : *ids) {
        if (Orphan(id)) return true;
      }
    }
    return false;
  }
};

// What an orphan queue file holds, looked at without writing to it.
struct OrphanFile {
  enum { kUnreadable, kEmpty, kMarked, kNamed, kNameless } kind = kUnreadable;
  QueueIdentity identity;  // kNamed
  int64_t messages = 0;

  void Read(const std::string& dir, int64_t id) {
    std::string name = QueueDatabaseName(id);
    std::string path = StoreFilePath(dir, name.c_str());
    struct stat st;
    std::string error;
    if (lstat(path.c_str(), &st) != 0 || !CheckStoreFile(path, st, &error) ||
        !CheckDatabaseCompanions(dir, name, &error)) {
      return;
    }
    LockWait wait;
    wait.deadline_ns = DefaultLockDeadline();
    sqlite3* db = nullptr;
    if (OpenDatabase(path, &db, &wait) == SQLITE_OK) {
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      StoreKind what;
      int64_t marked = 0;
      int rc;
      if (Classify(db, path, DatabaseRole{id}, &what, &error) != MQ_OK) {
        kind = kUnreadable;
      } else if (what == StoreKind::kEmpty) {
        kind = kEmpty;
      } else if (QueryInt(db, "SELECT EXISTS (SELECT 1 FROM queue WHERE deleted)", &marked, &rc) &&
                 QueryInt(db, "SELECT count(*) FROM messages", &messages, &rc)) {
        rc = ReadIdentity(db, &identity);
        kind = marked                                  ? kMarked
               : rc == SQLITE_ROW && identity.id == id ? kNamed
               : rc == SQLITE_DONE || rc == SQLITE_ROW ? kNameless
                                                       : kUnreadable;
      }
    }
    sqlite3_close_v2(db);
  }
};

}  // namespace

bool Store::RaiseIdsPastFiles(sqlite3* catalog) {
  std::set<int64_t> files, companions;
  QueueFilesPresent(dir_, &files, &companions);
  int64_t highest = 0;
  for (const std::set<int64_t>* ids : {&files, &companions}) {
    if (!ids->empty()) highest = std::max(highest, *ids->rbegin());
  }
  if (highest == 0) return true;
  return RunOnce(catalog, "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'queues' AND seq < ?1", highest) ==
             SQLITE_DONE &&
         RunOnce(catalog,
                 "INSERT INTO sqlite_sequence(name, seq) SELECT 'queues', ?1"
                 " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'queues')",
                 highest) == SQLITE_DONE;
}

void Store::MendQueueFiles(Connection* catalog) {
  QueueFileScan scan;
  if (!scan.Read(catalog->db, dir_) || !scan.NeedsMending()) return;
  sqlite3* db = catalog->db;
  catalog->lock_wait.deadline_ns = DefaultLockDeadline();
  if (!SetDurable(catalog, true)) return;
  std::vector<int64_t> marked, nameless, empty;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    // Under the catalog's write lock no creation is under way elsewhere: a
    // queue file the catalog does not hold was left by a crash.
    scan = QueueFileScan();
    bool kept = scan.Read(db, dir_);
    for (int64_t id : scan.files) {
      if (!kept || !scan.Orphan(id)) continue;
      OrphanFile orphan;
      orphan.Read(dir_, id);
      if (orphan.kind == OrphanFile::kEmpty) empty.push_back(id);
      if (orphan.kind == OrphanFile::kMarked) marked.push_back(id);
      if (orphan.kind == OrphanFile::kNameless && orphan.messages == 0) nameless.push_back(id);
      if (orphan.kind != OrphanFile::kNamed || scan.names.count(orphan.identity.name_key) != 0) continue;
      // An id the catalog gave out and holds no more is a deleted queue's,
      // whose delete stopped before its file was marked (a crash, or a
      // delete still under way in another process): a create and a delete
      // commit synced, so no power cut takes a row of this release.
      if (id <= scan.last_id) {
        marked.push_back(id);
        continue;
      }
      // A queue whose creation never committed: taken back with its own id
      // and name, unless another queue has the name now (kept for 'mqlocal
      // check' to report).
      const QueueIdentity& q = orphan.identity;
      int rc = RunWithIdentity(
          db, "INSERT INTO queues(id, name_key, path, label, created_time) VALUES(?1, ?2, ?3, ?4, ?5)", q);
      kept = kept && rc == SQLITE_DONE;
      scan.names.insert(q.name_key);
    }
    // No id of a file present is given out again.
    kept = kept && RaiseIdsPastFiles(db);
    if (!kept || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      marked.clear(), nameless.clear(), empty.clear();
      scan.lone_companions.clear();
    }
  }
  SetDurable(catalog, false);
  // Outside the catalog's lock, as every write of a queue file: these ids
  // are below the last given out, and none of them will be again. A file
  // without an identity (an earlier release's) goes only when it holds no
  // message: one that holds some is kept for 'mqlocal check' to report.
  for (int64_t id : marked) RemoveQueueFile(id, false);
  for (int64_t id : nameless) RemoveQueueFile(id, true);
  for (int64_t id : empty) UnlinkQueueFile(id);
  for (int64_t id : scan.lone_companions) {
    if (scan.Orphan(id)) RemoveCompanionsOfRemovedFile(id);
  }
}

void Store::RemoveLeftOverExpressFiles(Connection* catalog) {
  std::set<int64_t> files, companions, rows;
  QueueFilesPresent(express_dir_, &files, &companions);
  files.insert(companions.begin(), companions.end());
  if (files.empty()) return;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(catalog->db, "SELECT id FROM queues", -1, &s, nullptr) != SQLITE_OK) return;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.insert(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return;
  // Of a queue deleted, or removed by MendQueueFiles: its own file is gone.
  // One whose file is there belongs to a creation under way.
  struct stat st;
  for (int64_t id : files) {
    if (rows.count(id) == 0 && lstat(QueueDatabasePath(dir_, id).c_str(), &st) != 0 && errno == ENOENT) {
      RemoveExpressFile(id);
    }
  }
}

void Store::LockForFork() {
  pool_.LockForFork();
  queue_files_mutex_.lock();
  for (auto& entry : queue_files_) entry.second->pool.LockForFork();
}

void Store::UnlockAfterFork() {
  for (auto& entry : queue_files_) entry.second->pool.UnlockAfterFork();
  queue_files_mutex_.unlock();
  pool_.UnlockAfterFork();
}

void Store::CloseIdleConnections() {
  pool_.CloseIdle();
  std::lock_guard<std::mutex> lock(queue_files_mutex_);
  for (auto& entry : queue_files_) entry.second->pool.CloseIdle();
}

}  // namespace mqlocal
