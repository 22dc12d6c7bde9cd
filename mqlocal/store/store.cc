#include "store/store.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
};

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

HRESULT Store::Open(const std::string& dir, std::unique_ptr<Store>* out, std::string* error) {
  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  store->db_path_ = dir + "/store.db";
  // SQLite gives the -wal and -shm files the database file's mode, so
  // creating it 0600 here keeps all three private to their owner.
  int fd = OpenStoreFile(dir, "store.db", error);
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  store->wake_ = WakeArea::Open(dir, error);
  if (!store->wake_) return MQ_ERROR_SERVICE_NOT_AVAILABLE;

  std::unique_ptr<Connection> conn;
  HRESULT hr = store->Acquire(&conn, error, DefaultLockDeadline());
  if (hr != MQ_OK) return hr;
  store->Release(std::move(conn));
  *out = std::move(store);
  return MQ_OK;
}

Store::~Store() = default;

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
  auto fail = [&](const char* what) {
    *error = std::string(what) + " " + db_path_ + ": " +
             (conn->db ? sqlite3_errmsg(conn->db) : "out of memory");
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  };
  // NOMUTEX: a connection is used by one thread at a time, the pool hands it over.
  if (sqlite3_open_v2(db_path_.c_str(), &conn->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return fail("cannot open the queue store");
  }
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_handler(conn->db, BusyBackoff, &conn->lock_wait);
  // 8 KiB pages keep a message of a few KB on one page with its header
  // fields; page_size takes effect only while the database is still empty.
  if (sqlite3_exec(conn->db, "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
                   nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    return fail("cannot set up the queue store");
  }

  // Schema: created once, by whichever process gets the write lock first.
  sqlite3_stmt* version = nullptr;
  int user_version = -1;
  if (sqlite3_prepare_v2(conn->db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
      sqlite3_step(version) == SQLITE_ROW) {
    user_version = sqlite3_column_int(version, 0);
  }
  sqlite3_finalize(version);
  if (user_version < 0) return fail("cannot read the queue store");
  if (user_version > kSchemaVersion) {
    *error = "the queue store " + db_path_ + " was written by a newer release (schema " +
             std::to_string(user_version) + ")";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (user_version < kSchemaVersion) {
    std::string script = std::string("BEGIN IMMEDIATE;") + kSchema + "PRAGMA user_version=" +
                         std::to_string(kSchemaVersion) + "; COMMIT;";
    if (sqlite3_exec(conn->db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      HRESULT hr = fail("cannot create the queue store");
      sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
      return hr;
    }
  }

  for (int i = 0; i < kStatementCount; ++i) {
    if (sqlite3_prepare_v3(conn->db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT,
                           &conn->stmt[i], nullptr) != SQLITE_OK) {
      return fail("cannot prepare queries on the queue store");
    }
  }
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
  return rc == SQLITE_DONE ? MQ_ERROR_QUEUE_NOT_FOUND : MQ_ERROR_SERVICE_NOT_AVAILABLE;
}

HRESULT Store::CheckQueue(int64_t id) {
  Lease conn(this);
  if (conn.status() != MQ_OK) return conn.status();
  sqlite3_stmt* s = conn->stmt[kQueueExists];
  sqlite3_bind_int64(s, 1, id);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_ROW) return MQ_OK;
  return rc == SQLITE_DONE ? MQ_ERROR_QUEUE_DELETED : MQ_ERROR_SERVICE_NOT_AVAILABLE;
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
    hr = rc == SQLITE_DONE ? MQ_ERROR_MESSAGE_NOT_FOUND : MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
  sqlite3_reset(s);
  if (!remove) return hr;
  if (hr == MQ_OK && fits) {
    sqlite3_stmt* d = conn->stmt[kDeleteRow];
    sqlite3_bind_int64(d, 1, id);
    rc = sqlite3_step(d);
    sqlite3_reset(d);
    if (rc == SQLITE_DONE && conn->Run(kCommit) == SQLITE_DONE) return MQ_OK;
    hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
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
  if (RunOnce(conn->db, "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2", QueueLow(id), QueueHigh(id),
              removed) !=
      SQLITE_DONE) {
    return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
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
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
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
  return rc == SQLITE_DONE ? MQ_OK : MQ_ERROR_SERVICE_NOT_AVAILABLE;
}

}  // namespace mqlocal
