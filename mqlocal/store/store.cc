#include "store/store.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <sqlite3.h>

#include "store/store_dir.h"

namespace mqlocal {
namespace {

constexpr size_t kMaxIdleConnections = 16;

// Messages live in one table whose integer key is their delivery order:
//   bits 40..62  queue id
//   bits 37..39  7 - priority (so that higher priorities sort first)
//   bits  0..36  arrival within the queue and priority
// The head of a queue is the smallest key in its range, found by one seek,
// and a send or receive writes a single b-tree, as a bare insert or delete
// would: no secondary index is kept up to date.
constexpr int kQueueShift = 40;
constexpr int kPriorityShift = 37;
constexpr int64_t kMaxQueueId = (int64_t(1) << (63 - kQueueShift)) - 1;

int64_t QueueLow(int64_t queue_id) { return queue_id << kQueueShift; }
int64_t QueueHigh(int64_t queue_id) { return QueueLow(queue_id) | ((int64_t(1) << kQueueShift) - 1); }
int64_t BandLow(int64_t queue_id, uint8_t priority) {
  return QueueLow(queue_id) | (int64_t(MQ_MAX_PRIORITY - priority) << kPriorityShift);
}
int64_t BandHigh(int64_t queue_id, uint8_t priority) {
  return BandLow(queue_id, priority) | ((int64_t(1) << kPriorityShift) - 1);
}

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS queues("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: a stale id stays stale
    "  name_key TEXT NOT NULL UNIQUE,"
    "  path TEXT NOT NULL,"
    "  label TEXT NOT NULL DEFAULT '',"
    "  created_time INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages("
    "  id INTEGER PRIMARY KEY,"  // the order key above
    "  priority INTEGER NOT NULL,"
    "  delivery INTEGER NOT NULL,"
    "  app_specific INTEGER NOT NULL,"
    "  body_type INTEGER NOT NULL,"
    "  sent_time INTEGER NOT NULL,"
    "  msg_id BLOB NOT NULL,"
    "  correlation_id BLOB NOT NULL,"
    "  label BLOB NOT NULL,"  // UTF-16 units, host order, no terminator
    "  body BLOB NOT NULL);";

enum Statement {
  kBeginImmediate,
  kCommit,
  kRollback,
  kDeleteRow,
  kLastInBand,
  kInsert,
  kPeekHead,
  kFindQueue,
  kQueueExists,
  kFreePages,
  kQueueHasMessage,
  kIncrementalVacuum,
  kStatementCount
};

const char* const kStatementText[kStatementCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "DELETE FROM messages WHERE id = ?1",
    // Within the send's write transaction: the last key of the message's
    // band, and whether its queue still exists.
    "SELECT (SELECT id FROM messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id DESC LIMIT 1),"
    " EXISTS (SELECT 1 FROM queues WHERE id = ?3)",
    "INSERT INTO messages(id, priority, delivery, app_specific, body_type, sent_time, msg_id,"
    " correlation_id, label, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
    "SELECT priority, delivery, app_specific, body_type, sent_time, msg_id, correlation_id, label, body, id"
    " FROM messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id LIMIT 1",
    "SELECT id FROM queues WHERE name_key = ?1",
    "SELECT 1 FROM queues WHERE id = ?1",
    "PRAGMA freelist_count",
    "SELECT 1 FROM messages WHERE id BETWEEN ?1 AND ?2 LIMIT 1",
    "PRAGMA incremental_vacuum",
};

// A receive that leaves its queue empty gives the store's free pages back
// to the file system once at least this many are free; fewer are left for
// the next sends to reuse.
constexpr int64_t kReclaimAtFreePages = 8;

uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t DefaultLockDeadline() { return NowNs() + uint64_t(kLockWaitMs) * 1000000u; }

// When a connection's current operation stops waiting for the write lock.
struct LockWait {
  uint64_t deadline_ns = 0;
};

// Writers wait for each other's short transactions; SQLite's own busy
// handler sleeps in steps of milliseconds, far longer than a transaction
// here lasts, so back off from 10 microseconds up to 1 ms instead, until
// the operation's deadline.
int BusyBackoff(void* arg, int attempt) {
  uint64_t deadline = static_cast<const LockWait*>(arg)->deadline_ns;
  uint64_t now = NowNs();
  if (now >= deadline) return 0;
  uint64_t delay_ns = uint64_t(attempt < 7 ? (10u << attempt) : 1000u) * 1000u;
  if (delay_ns > deadline - now) delay_ns = deadline - now;
  struct timespec ts = {time_t(delay_ns / 1000000000u), long(delay_ns % 1000000000u)};
  nanosleep(&ts, nullptr);
  return 1;
}

// Message ids: 16 bytes drawn per process, then a 32-bit counter, as MSMQ's
// ids are a source GUID and a sequence number.
uint8_t g_id_prefix[16];
std::atomic<uint32_t> g_id_counter{0};

void DrawIdPrefix() {
  if (getrandom(g_id_prefix, sizeof g_id_prefix, GRND_NONBLOCK) != ssize_t(sizeof g_id_prefix)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    pid_t pid = getpid();
    std::memcpy(g_id_prefix, &ts, sizeof ts < 12 ? sizeof ts : 12);
    std::memcpy(g_id_prefix + 12, &pid, sizeof pid);
  }
}

void NewMessageId(uint8_t out[PROPID_M_MSGID_SIZE]) {
  static std::once_flag once;
  std::call_once(once, [] {
    DrawIdPrefix();
    // A child of fork() draws its own prefix, or it would repeat its parent's ids.
    pthread_atfork(nullptr, nullptr, DrawIdPrefix);
  });
  uint32_t n = g_id_counter.fetch_add(1) + 1;
  std::memcpy(out, g_id_prefix, 16);
  std::memcpy(out + 16, &n, 4);
}

}  // namespace

struct Store::Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt[kStatementCount] = {nullptr};
  LockWait lock_wait;  // the busy handler's argument

  ~Connection() {
    for (sqlite3_stmt* s : stmt) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }

  // Steps a prepared statement that returns no rows, then resets it.
  int Run(Statement which) {
    sqlite3_stmt* s = stmt[which];
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_ROW ? SQLITE_DONE : rc;
  }
};

// Borrows a pooled connection for one operation and returns it on every path.
class Store::Lease {
 public:
  explicit Lease(Store* store, uint64_t lock_deadline_ns = DefaultLockDeadline()) : store_(store) {
    status_ = store->Acquire(&conn_, &error_, lock_deadline_ns);
  }
  ~Lease() {
    if (conn_) store_->Release(std::move(conn_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  HRESULT status() const { return status_; }
  Connection* operator->() const { return conn_.get(); }
  Connection* get() const { return conn_.get(); }
  // Drops a connection that may be in a bad state rather than pooling it.
  void Discard() { conn_.reset(); }

 private:
  Store* store_;
  std::unique_ptr<Connection> conn_;
  HRESULT status_;
  std::string error_;
};

namespace {

// The status for a SQLite failure met by a queue operation. Damage, I/O
// errors, a full disk, a read-only file and lock time-outs are failures of
// the store, never "no message".
HRESULT StatusOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_NOMEM:
      return MQ_ERROR_INSUFFICIENT_RESOURCES;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    default:
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
}

// Plain words for a SQLite failure on the store file, with the mend.
std::string DescribeFailure(sqlite3* db, int rc, const std::string& path, const char* doing) {
  std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xFF) {
    case SQLITE_NOTADB:
      return "the store file " + path + " is not a queue store database: it is no SQLite database at all (" + why +
             "); the runtime leaves it as it is: move it out of the store directory to start an empty store";
    case SQLITE_CORRUPT:
      return "the store file " + path + " is damaged (" + why +
             "); 'mqlocal check' reports the damage, and mqlocal/README.md says how to save the messages";
    case SQLITE_FULL:
      return "the file system holding " + path + " is full; free some space there and try again";
    case SQLITE_READONLY:
      return "cannot write the store file " + path + " (" + why +
             "); make it and its directory writable, or set MQLOCAL_STORE to a writable directory";
    case SQLITE_NOMEM:
      return std::string("out of memory ") + doing + " " + path;
    default:
      return std::string("cannot ") + doing + " " + path + ": " + why;
  }
}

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

// The schema objects kSchema makes, as SchemaOf lists them.
const std::string& OurSchema() {
  static const std::string schema = [] {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK) {
      SchemaOf(db, &text);
    }
    sqlite3_close(db);
    return text;
  }();
  return schema;
}

enum class StoreKind {
  kEmpty,           // holds nothing yet: a new store is made in it
  kOurs,            // carries our application id and a schema version this build knows
  kEarlierRelease,  // our tables and schema version 1, made before stores were marked
};

// Decides what the database is, without writing to it. MQ_OK and *kind, or
// MQ_ERROR_SERVICE_NOT_AVAILABLE (a database this build must not use) or
// the failure's status, with *error saying why and what to do.
HRESULT Classify(sqlite3* db, const std::string& path, StoreKind* kind, std::string* error) {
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
  if (h.application_id == kStoreApplicationId) {
    if (h.user_version > kSchemaVersion) {
      *error = "the queue store " + path + " was written by a newer release (schema " +
               std::to_string(h.user_version) +
               "); use that release, or set MQLOCAL_STORE to another directory for this one";
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
    if (h.user_version < 1) {
      *error = "the queue store " + path + " has schema version " + std::to_string(h.user_version) +
               ", which no release writes: it is damaged; 'mqlocal check' reports on it";
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    }
    *kind = StoreKind::kOurs;
    return MQ_OK;
  }
  std::string schema;
  if (h.application_id == 0 && h.user_version == 1 && SchemaOf(db, &schema) && schema == OurSchema()) {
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

// The companions SQLite keeps beside the database.
const char* const kCompanions[] = {"store.db-wal", "store.db-shm"};

bool CheckCompanions(const std::string& dir, std::string* error) {
  for (const char* name : kCompanions) {
    if (!CheckStoreFileIfPresent(dir, name, error)) return false;
  }
  return true;
}

// Opens a connection to the database file; never creates it (Store::Open
// makes the file, with its mode) and never follows a symbolic link. Its
// waits for the write lock end at wait->deadline_ns; `wait` must outlive
// the connection.
int OpenDatabase(const std::string& path, sqlite3** db, LockWait* wait) {
  // NOMUTEX: a connection is used by one thread at a time, the pool hands it over.
  int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (*db != nullptr) {
    sqlite3_extended_result_codes(*db, 1);
    // Even the first look at the database waits for another process that
    // is making, marking or recovering it.
    sqlite3_busy_handler(*db, BusyBackoff, wait);
  }
  return rc;
}

}  // namespace

HRESULT Store::Open(const std::string& dir, std::unique_ptr<Store>* out, std::string* error) {
  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  store->db_path_ = dir + "/store.db";
  // The database file is made here, 0600. SQLite gives the -wal and -shm it
  // creates the database file's mode (set with fchmod, so the umask plays no
  // part); any already there are checked before SQLite opens them, and again
  // once it has.
  int fd = OpenStoreFile(dir, "store.db", error);
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  if (!CheckCompanions(dir, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  fd = OpenStoreFile(dir, "locks", error);  // the receive locks open it by name later
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  store->wake_ = WakeArea::Open(dir, error);
  if (!store->wake_) return MQ_ERROR_SERVICE_NOT_AVAILABLE;

  auto conn = std::make_unique<Connection>();
  conn->lock_wait.deadline_ns = DefaultLockDeadline();
  int rc = OpenDatabase(store->db_path_, &conn->db, &conn->lock_wait);
  if (rc != SQLITE_OK) {
    *error = DescribeFailure(conn->db, rc, store->db_path_, "open the queue store");
    return StatusOf(rc);
  }
  HRESULT hr = store->AdoptSchema(conn->db, error);
  if (hr != MQ_OK) return hr;
  hr = store->SetUp(conn.get(), error);
  if (hr != MQ_OK) return hr;
  if (!CheckCompanions(dir, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  store->Release(std::move(conn));
  *out = std::move(store);
  return MQ_OK;
}

Store::~Store() = default;

HRESULT Store::AdoptSchema(sqlite3* db, std::string* error) {
  // Each pass ends but for a race with another process making or marking
  // the store at the same time, after which the second pass sees its work.
  // Switching a new file to WAL needs its exclusive lock, which SQLite
  // refuses without waiting while another opener holds a shared one (to
  // avoid a deadlock); such a refusal is waited out, up to the usual bound,
  // and counts as no pass.
  uint64_t deadline = DefaultLockDeadline();
  for (int pass = 0; pass < 3;) {
    StoreKind kind;
    HRESULT hr = Classify(db, db_path_, &kind, error);
    if (hr != MQ_OK) return hr;
    if (kind == StoreKind::kOurs) return MQ_OK;
    std::string script;
    if (kind == StoreKind::kEmpty) {
      // 8 KiB pages keep a message of a few KB on one page with its header
      // fields. Page size and incremental vacuum take effect only before the
      // first table is made.
      if (sqlite3_exec(db, "PRAGMA page_size=8192; PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL;",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
        int rc = sqlite3_extended_errcode(db);
        if ((rc & 0xff) == SQLITE_BUSY && NowNs() < deadline) {
          struct timespec pause = {0, 1000000};
          nanosleep(&pause, nullptr);
          continue;
        }
        *error = DescribeFailure(db, rc, db_path_, "set up the queue store");
        return StatusOf(rc);
      }
      script = std::string(kSchema) + "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    }
    script += "PRAGMA application_id=" + std::to_string(kStoreApplicationId) + ";";
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *error = DescribeFailure(db, rc, db_path_, "write the queue store");
      return StatusOf(rc);
    }
    StoreKind now;
    // Under the write lock: still what it was, or someone else got there first.
    if (Classify(db, db_path_, &now, error) != MQ_OK || now != kind) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      ++pass;
      continue;
    }
    script += "COMMIT;";
    rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *error = DescribeFailure(db, sqlite3_extended_errcode(db), db_path_,
                               kind == StoreKind::kEmpty ? "create the queue store" : "mark the queue store");
      hr = StatusOf(sqlite3_extended_errcode(db));
      if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return hr;
    }
    ++pass;
  }
  *error = "the queue store " + db_path_ + " kept changing while it was being opened; try again";
  return MQ_ERROR_SERVICE_NOT_AVAILABLE;
}

HRESULT Store::SetUp(Connection* conn, std::string* error) {
  auto fail = [&](const char* doing) {
    int rc = sqlite3_extended_errcode(conn->db);
    *error = DescribeFailure(conn->db, rc, db_path_, doing);
    return StatusOf(rc);
  };
  if (sqlite3_exec(conn->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return fail("set up the queue store");
  }
  for (int i = 0; i < kStatementCount; ++i) {
    if (sqlite3_prepare_v3(conn->db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT, &conn->stmt[i], nullptr) !=
        SQLITE_OK) {
      return fail("prepare queries on the queue store");
    }
  }
  return MQ_OK;
}

HRESULT Store::Acquire(std::unique_ptr<Connection>* out, std::string* error, uint64_t lock_deadline_ns) {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!idle_.empty()) {
      *out = std::move(idle_.back());
      idle_.pop_back();
      (*out)->lock_wait.deadline_ns = lock_deadline_ns;
      return MQ_OK;
    }
  }
  auto conn = std::make_unique<Connection>();
  conn->lock_wait.deadline_ns = lock_deadline_ns;
  int rc = OpenDatabase(db_path_, &conn->db, &conn->lock_wait);
  if (rc != SQLITE_OK) {
    *error = DescribeFailure(conn->db, rc, db_path_, "open the queue store");
    return StatusOf(rc);
  }
  HRESULT hr = SetUp(conn.get(), error);
  if (hr != MQ_OK) return hr;
  *out = std::move(conn);
  return MQ_OK;
}

void Store::CloseIdleConnections() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  idle_.clear();
}

void Store::Release(std::unique_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
  // else: destroyed here, closing the connection
}

HRESULT Store::FindQueue(const std::string& key, int64_t* id) {
  Lease conn(this);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = conn->stmt[kFindQueue];
  sqlite3_bind_text(s, 1, key.data(), int(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) *id = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc == SQLITE_ROW) return MQ_OK;
  return rc == SQLITE_DONE ? MQ_ERROR_QUEUE_NOT_FOUND : StatusOf(rc);
}

HRESULT Store::CheckQueue(int64_t id) {
  Lease conn(this);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = conn->stmt[kQueueExists];
  sqlite3_bind_int64(s, 1, id);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_ROW) return MQ_OK;
  return rc == SQLITE_DONE ? MQ_ERROR_QUEUE_DELETED : StatusOf(rc);
}

HRESULT Store::Append(int64_t queue_id, const OutgoingMessage& m) {
  Lease conn(this);
  if (conn.status() != MQ_OK) return conn.status();
  uint8_t message_id[PROPID_M_MSGID_SIZE];
  NewMessageId(message_id);
  // With synchronous=FULL a WAL commit syncs the log before it returns. The
  // pragma acts when it is compiled, not when it is stepped: a statement
  // prepared once would leave the level where its last compilation put it
  // (its first step after preparing changes nothing), so it is compiled
  // afresh on every recoverable send.
  bool durable = m.delivery == MQMSG_DELIVERY_RECOVERABLE;
  if (durable && sqlite3_exec(conn->db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  HRESULT hr = AppendInTransaction(conn.get(), queue_id, m, message_id);
  if (durable && sqlite3_exec(conn->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    conn.Discard();  // never pool a connection left at the wrong sync level
  }
  return hr;
}

// The key is chosen and the row written under one write lock, so that
// concurrent senders to a band get distinct, increasing keys, and a queue
// deleted meanwhile receives nothing.
HRESULT Store::AppendInTransaction(Connection* conn, int64_t queue_id, const OutgoingMessage& m,
                                   const uint8_t* message_id) {
  if (conn->Run(kBeginImmediate) != SQLITE_DONE) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  int64_t low = BandLow(queue_id, m.priority), high = BandHigh(queue_id, m.priority);
  sqlite3_stmt* last = conn->stmt[kLastInBand];
  sqlite3_bind_int64(last, 1, low);
  sqlite3_bind_int64(last, 2, high);
  sqlite3_bind_int64(last, 3, queue_id);
  int rc = sqlite3_step(last);
  bool exists = rc == SQLITE_ROW && sqlite3_column_int(last, 1) != 0;
  int64_t next = rc == SQLITE_ROW && sqlite3_column_type(last, 0) != SQLITE_NULL ? sqlite3_column_int64(last, 0) + 1
                                                                                 : low;
  sqlite3_reset(last);
  HRESULT hr = MQ_OK;
  if (rc != SQLITE_ROW) {
    hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  } else if (!exists) {
    hr = MQ_ERROR_QUEUE_DELETED;
  } else if (next > high) {
    hr = MQ_ERROR_INSUFFICIENT_RESOURCES;  // 2^37 messages of one priority on one queue
  }
  if (hr == MQ_OK) {
    sqlite3_stmt* s = conn->stmt[kInsert];
    sqlite3_bind_int64(s, 1, next);
    sqlite3_bind_int(s, 2, m.priority);
    sqlite3_bind_int(s, 3, m.delivery);
    sqlite3_bind_int64(s, 4, m.app_specific);
    sqlite3_bind_int64(s, 5, m.body_type);
    sqlite3_bind_int64(s, 6, int64_t(uint32_t(time(nullptr))));
    sqlite3_bind_blob(s, 7, message_id, PROPID_M_MSGID_SIZE, SQLITE_STATIC);
    sqlite3_bind_blob(s, 8, m.correlation_id, sizeof m.correlation_id, SQLITE_STATIC);
    // A null pointer would bind SQL NULL; empty values are bound as empty blobs.
    if (m.label_units > 0) {
      sqlite3_bind_blob(s, 9, m.label, int(m.label_units * sizeof(char16_t)), SQLITE_STATIC);
    } else {
      sqlite3_bind_zeroblob(s, 9, 0);
    }
    if (m.body_size > 0) {
      sqlite3_bind_blob(s, 10, m.body, int(m.body_size), SQLITE_STATIC);
    } else {
      sqlite3_bind_zeroblob(s, 10, 0);
    }
    rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);  // the borrowed buffers must not outlive the call
    if (rc != SQLITE_DONE || conn->Run(kCommit) != SQLITE_DONE) hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  if (sqlite3_get_autocommit(conn->db) == 0) conn->Run(kRollback);
  return hr;
}

namespace {

// Reads a message row of kPeekHead.
bool ReadMessage(sqlite3_stmt* s, MessageView* v) {
  static const uint8_t kZeros[PROPID_M_MSGID_SIZE] = {0};
  v->priority = uint8_t(sqlite3_column_int(s, 0));
  v->delivery = uint8_t(sqlite3_column_int(s, 1));
  v->app_specific = uint32_t(sqlite3_column_int64(s, 2));
  v->body_type = uint32_t(sqlite3_column_int64(s, 3));
  v->sent_time = uint32_t(sqlite3_column_int64(s, 4));
  v->arrived_time = v->sent_time;  // one computer: sent and arrived at once
  v->message_id = sqlite3_column_bytes(s, 5) == PROPID_M_MSGID_SIZE
                      ? static_cast<const uint8_t*>(sqlite3_column_blob(s, 5))
                      : kZeros;
  v->correlation_id = sqlite3_column_bytes(s, 6) == PROPID_M_CORRELATIONID_SIZE
                          ? static_cast<const uint8_t*>(sqlite3_column_blob(s, 6))
                          : kZeros;
  v->label_bytes = static_cast<const uint8_t*>(sqlite3_column_blob(s, 7));
  v->label_units = uint32_t(sqlite3_column_bytes(s, 7)) / sizeof(char16_t);
  v->body = static_cast<const uint8_t*>(sqlite3_column_blob(s, 8));
  v->body_size = uint32_t(sqlite3_column_bytes(s, 8));
  // A null pointer with a size means SQLite could not load the value.
  return !((v->body == nullptr && v->body_size != 0) || (v->label_bytes == nullptr && v->label_units != 0));
}

}  // namespace

namespace {

// Steps a statement to its end; SQLITE_DONE, or the failure.
int StepToEnd(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  return rc;
}

}  // namespace

// Within a receive's write transaction, after its delete: when the queue is
// now empty and enough pages are free, gives them back to the file system
// (the file shrinks at the next checkpoint). A queue that is not drained
// costs one look at the free-page count. SQLITE_DONE, or the failure.
int Store::GiveBackSpaceIfDrained(Connection* conn, int64_t queue_id) {
  sqlite3_stmt* free_pages = conn->stmt[kFreePages];
  int rc = sqlite3_step(free_pages);
  int64_t count = rc == SQLITE_ROW ? sqlite3_column_int64(free_pages, 0) : 0;
  sqlite3_reset(free_pages);
  if (rc != SQLITE_ROW) return rc;
  if (count < kReclaimAtFreePages) return SQLITE_DONE;
  sqlite3_stmt* any = conn->stmt[kQueueHasMessage];
  sqlite3_bind_int64(any, 1, QueueLow(queue_id));
  sqlite3_bind_int64(any, 2, QueueHigh(queue_id));
  rc = sqlite3_step(any);
  sqlite3_reset(any);
  if (rc != SQLITE_DONE) return rc == SQLITE_ROW ? SQLITE_DONE : rc;
  return StepToEnd(conn->stmt[kIncrementalVacuum]);
}

HRESULT Store::TakeFirst(int64_t queue_id, bool remove, const TakeLimits& limits,
                         const std::function<HRESULT(const MessageView&)>& take, uint64_t lock_deadline_ns) {
  Lease conn(this, lock_deadline_ns);
  if (conn.status() != MQ_OK) return conn.status();
  // The write lock is taken before looking, so two takers never see the same head.
  if (remove) {
    int rc = conn->Run(kBeginImmediate);
    if (rc != SQLITE_DONE) return (rc & 0xff) == SQLITE_BUSY ? MQ_ERROR_IO_TIMEOUT : MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  sqlite3_stmt* s = conn->stmt[kPeekHead];
  sqlite3_bind_int64(s, 1, QueueLow(queue_id));
  sqlite3_bind_int64(s, 2, QueueHigh(queue_id));
  int rc = sqlite3_step(s);
  HRESULT hr;
  int64_t id = 0;
  bool fits = false;
  if (rc == SQLITE_ROW) {
    MessageView v;
    id = sqlite3_column_int64(s, 9);
    if (!ReadMessage(s, &v)) {
      hr = MQ_ERROR_INSUFFICIENT_RESOURCES;
    } else {
      fits = v.body_size <= limits.max_body_bytes && v.label_units <= limits.max_label_units;
      hr = take(v);
    }
  } else {
    // Only a clean end of the search means the queue is empty.
    hr = rc == SQLITE_DONE ? MQ_ERROR_MESSAGE_NOT_FOUND : StatusOf(rc);
  }
  sqlite3_reset(s);
  if (!remove) return hr;
  if (hr == MQ_OK && fits) {
    sqlite3_stmt* d = conn->stmt[kDeleteRow];
    sqlite3_bind_int64(d, 1, id);
    rc = sqlite3_step(d);
    sqlite3_reset(d);
    if (rc == SQLITE_DONE) rc = GiveBackSpaceIfDrained(conn.get(), queue_id);
    if (rc == SQLITE_DONE) rc = conn->Run(kCommit);
    if (rc == SQLITE_DONE) return MQ_OK;
    hr = StatusOf(rc);
  }
  if (sqlite3_get_autocommit(conn->db) == 0 && conn->Run(kRollback) != SQLITE_DONE) conn.Discard();
  return hr;
}

namespace {

// Runs one ad-hoc statement with up to two integer parameters. The
// administrative verbs are rare, so their statements are prepared on each use.
int RunOnce(sqlite3* db, const char* sql, int64_t a, int64_t b = 0, int64_t* changes = nullptr) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return rc;
  int count = sqlite3_bind_parameter_count(s);
  if (count >= 1) sqlite3_bind_int64(s, 1, a);
  if (count >= 2) sqlite3_bind_int64(s, 2, b);
  rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (changes != nullptr) *changes = sqlite3_changes64(db);
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

}  // namespace

HRESULT Store::CreateQueue(const QueueName& name, const std::string& label) {
  Lease conn(this);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn->db,
                         "INSERT INTO queues(name_key, path, label, created_time) VALUES(?1, ?2, ?3, ?4)"
                         " RETURNING id",
                         -1, &s, nullptr) != SQLITE_OK) {
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  sqlite3_bind_text(s, 1, name.key.data(), int(name.key.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, name.display.data(), int(name.display.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 3, label.data(), int(label.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 4, int64_t(time(nullptr)));
  int rc = sqlite3_step(s);
  int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  if (rc == SQLITE_ROW) rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc == SQLITE_CONSTRAINT_UNIQUE) return MQ_ERROR_QUEUE_EXISTS;
  if (rc != SQLITE_DONE) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  if (id > kMaxQueueId) {  // the order key has room for no more queue ids
    RunOnce(conn->db, "DELETE FROM queues WHERE id = ?1", id);
    return MQ_ERROR_INSUFFICIENT_RESOURCES;
  }
  return MQ_OK;
}

HRESULT Store::DeleteQueue(const QueueName& name) {
  Lease conn(this);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3* db = conn->db;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  HRESULT hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  sqlite3_stmt* s = conn->stmt[kFindQueue];
  sqlite3_bind_text(s, 1, name.key.data(), int(name.key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc == SQLITE_DONE) hr = MQ_ERROR_QUEUE_NOT_FOUND;
  if (id >= 0 && RunOnce(db, "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2", QueueLow(id), QueueHigh(id)) == SQLITE_DONE &&
      RunOnce(db, "DELETE FROM queues WHERE id = ?1", id) == SQLITE_DONE &&
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
    wake_->NoteDeletion(id);
    StepToEnd(conn->stmt[kIncrementalVacuum]);  // space given back is a bonus, not part of the delete
    return MQ_OK;
  }
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return hr;
}

HRESULT Store::PurgeQueue(const QueueName& name, int64_t* removed) {
  int64_t id;
  HRESULT hr = FindQueue(name.key, &id);
  if (hr != MQ_OK) return hr;
  Lease conn(this);
  if (conn.status() != MQ_OK) return conn.status();
  int rc = RunOnce(conn->db, "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2", QueueLow(id), QueueHigh(id),
                   removed);
  if (rc != SQLITE_DONE) return StatusOf(rc);
  StepToEnd(conn->stmt[kIncrementalVacuum]);
  return MQ_OK;
}

HRESULT Store::ListQueues(std::vector<QueueSummary>* out) {
  Lease conn(this);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn->db,
                         "SELECT q.path, q.label, count(m.id), coalesce(sum(length(m.body)), 0)"
                         " FROM queues q LEFT JOIN messages m"
                         " ON m.id BETWEEN (q.id << 40) AND ((q.id << 40) | 1099511627775)"
                         " GROUP BY q.id ORDER BY q.name_key",
                         -1, &s, nullptr) != SQLITE_OK) {
    return StatusOf(sqlite3_extended_errcode(conn->db));
  }
  out->clear();
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    QueueSummary q;
    q.path = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    q.label = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    q.messages = sqlite3_column_int64(s, 2);
    q.bytes = sqlite3_column_int64(s, 3);
    out->push_back(std::move(q));
  }
  sqlite3_finalize(s);
  return rc == SQLITE_DONE ? MQ_OK : StatusOf(rc);
}

namespace {

// One integer from a single-row query; false (and the failure in *rc) if none.
bool QueryInt(sqlite3* db, const char* sql, int64_t* value, int* rc) {
  sqlite3_stmt* s = nullptr;
  *rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (*rc == SQLITE_OK) *rc = sqlite3_step(s);
  bool ok = *rc == SQLITE_ROW;
  if (ok) *value = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return ok;
}

}  // namespace

HRESULT Store::Compact(int64_t* bytes_before, int64_t* bytes_after, bool* busy, std::string* error) {
  Lease conn(this);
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

HRESULT Store::Check(const std::string& dir, Report* report, std::string* error) {
  HRESULT hr = CheckStoreDirectory(dir, error);
  if (hr != MQ_OK) return hr;
  std::string path = dir + "/store.db";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *error = errno == ENOENT ? "there is no store in " + dir + " (no store.db)"
                             : "cannot look at " + path + ": " + std::strerror(errno);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (!CheckStoreFile(path, st, error) || !CheckCompanions(dir, error) ||
      !CheckStoreFileIfPresent(dir, "wake", error) || !CheckStoreFileIfPresent(dir, "locks", error)) {
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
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
