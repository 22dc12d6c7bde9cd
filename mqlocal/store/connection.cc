#include "store/connection.h"

#include <errno.h>
#include <sys/stat.h>

#include <cassert>
#include <cstring>

#include <sqlite3.h>

#include "store/clock.h"
#include "store/disk_space.h"
#include "store/sqlite_status.h"

namespace mqlocal {
namespace {

constexpr size_t kMaxIdleConnections = 16;

// Runs after every commit to a queue's file, in place of SQLite's automatic
// checkpoint (a commit hook of one's own replaces SQLite's): checkpoints as
// SQLite's would, once the journal holds kCheckpointPages frames. The
// express file's journal is in memory: checkpointed the same way, at
// kExpressCheckpointPages (DESIGN.md note 16).
int AfterQueueFileCommit(void*, sqlite3* db, const char* name, int frames) {
  const bool disk = std::strcmp(name, "main") == 0;
  if (frames >= (disk ? kCheckpointPages : kExpressCheckpointPages)) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace

int OpenDatabase(const std::string& path, sqlite3** db, LockWait* wait) {
  // NOMUTEX: a connection is used by one thread at a time, the pool hands it over.
  int rc =
      sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (*db != nullptr) {
    sqlite3_extended_result_codes(*db, 1);
    // Even the first look at the database waits for another process that
    // is making, marking or recovering it.
    WaitForLocksUntil(*db, wait);
  }
  return rc;
}

Connection::~Connection() {
  for (sqlite3_stmt* s : stmt) sqlite3_finalize(s);
  sqlite3_close_v2(db);
}

int BeginQueueWrite(Connection* conn) {
  conn->express_alone = false;
  conn->wrote_disk = false;
  int rc = conn->Run(kBeginImmediate);
  if (rc == SQLITE_DONE) KnowOnBegin(conn->db, &conn->known);
  return rc;
}

bool BeginExpressWrite(Connection* conn) {
  conn->express_alone = false;
  conn->wrote_disk = false;
  // The first statement of the transaction writes the express file, so that
  // SQLite takes its write lock as a begin does, through the busy handler; a
  // lock taken by a later statement, once the file is read, would not wait.
  if (conn->Run(kBeginDeferred) != SQLITE_DONE) return false;
  if (conn->Run(kLockExpressForWriting) != SQLITE_DONE || !DiskFileUnchanged(conn->db, conn->known)) {
    if (sqlite3_get_autocommit(conn->db) == 0) conn->Run(kRollback);
    return false;
  }
  conn->express_alone = true;
  KnowOnExpressBegin(conn->db, &conn->known);
  return true;
}

bool SetDurable(Connection* conn, bool durable) {
  // The pragma acts when it is compiled, so it is run afresh each time (a
  // statement prepared once would keep the level of its first compilation).
  return sqlite3_exec(conn->db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr,
                      nullptr) == SQLITE_OK;
}

int Connection::Run(Statement which) {
  sqlite3_stmt* s = stmt[which];
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

int Connection::Note(int rc) {
  if (IsDiskFull(rc)) found_disk_full = true;
  return rc;
}

HRESULT ConnectionPool::Connect(uint64_t lock_deadline_ns, std::unique_ptr<Connection>* out, std::string* error) {
  auto conn = std::make_unique<Connection>();
  conn->lock_wait.deadline_ns = lock_deadline_ns;
  int rc = OpenDatabase(db_path_, &conn->db, &conn->lock_wait);
  if (rc != SQLITE_OK) {
    *error = DescribeFailure(conn->db, rc, db_path_, "open the queue store");
    return StatusOf(rc);
  }
  if (!catalog_) {
    // A queue file's journal and shared-memory index stay when its last
    // connection closes (cut back to kJournalSizeLimit), so that a queue
    // used again needs no new file or block: a receive on a full disk
    // still finds its queue empty rather than failing.
    int persist = 1;
    sqlite3_file_control(conn->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  if (!express_path_.empty()) {
    // Attached with the connection's own open flags (no creation, no link
    // followed): Store::QueueFileOf made the file and its schema.
    for (int attempt = 0; attempt < 2; ++attempt) {
      sqlite3_stmt* attach = nullptr;
      rc = sqlite3_prepare_v2(conn->db, "ATTACH DATABASE ?1 AS express", -1, &attach, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_bind_text(attach, 1, express_path_.c_str(), -1, SQLITE_STATIC);
        rc = sqlite3_step(attach);
      }
      sqlite3_finalize(attach);
      // Gone with the memory directory (a reboot while this process lived
      // on, as at a logout): made anew once.
      if (rc == SQLITE_DONE || (sqlite3_extended_errcode(conn->db) & 0xff) != SQLITE_CANTOPEN || !make_express_ ||
          !make_express_()) {
        break;
      }
    }
    if (rc != SQLITE_DONE) {
      rc = sqlite3_extended_errcode(conn->db);
      *error = DescribeFailure(conn->db, rc, express_path_, "open the queue's express file");
      return StatusOf(rc);
    }
    int persist = 1;
    sqlite3_file_control(conn->db, "express", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  *out = std::move(conn);
  return MQ_OK;
}

HRESULT ConnectionPool::SetUp(Connection* conn, std::string* error) {
  auto fail = [&](const char* doing) {
    int rc = sqlite3_extended_errcode(conn->db);
    *error = DescribeFailure(conn->db, rc, db_path_, doing);
    return StatusOf(rc);
  };
  std::string settings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=" +
                         std::to_string(kCheckpointPages) +
                         "; PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit) + ";";
  if (!express_path_.empty()) {
    // The express file lives in memory: its commits and checkpoints never
    // sync, and it takes no more than its bound (DESIGN.md note 16).
    settings +=
        "PRAGMA express.synchronous=OFF; PRAGMA express.journal_size_limit=" + std::to_string(kJournalSizeLimit) +
        "; PRAGMA express.max_page_count=" + std::to_string(express_pages_) + ";";
  }
  if (sqlite3_exec(conn->db, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("set up the queue store");
  }
  if (!catalog_) {
    sqlite3_wal_hook(conn->db, AfterQueueFileCommit, nullptr);
    int rc;
    if (!QueryInt(conn->db, "PRAGMA page_size", &conn->page_size, &rc) || SetQueueFileChunk(conn) != SQLITE_OK) {
      return fail("set up the queue store");
    }
  }
  for (int i = 0; i < kStatementCount; ++i) {
    if (kStatementUse[i] == (catalog_ ? kOnQueueFile : kOnCatalog)) continue;
    if (sqlite3_prepare_v3(conn->db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT, &conn->stmt[i], nullptr) !=
        SQLITE_OK) {
      return fail("prepare queries on the queue store");
    }
  }
  return MQ_OK;
}

HRESULT ConnectionPool::Acquire(uint64_t lock_deadline_ns, std::unique_ptr<Connection>* out, std::string* error) {
  // Every wait for the write lock has an end (DESIGN.md note 8).
  assert(lock_deadline_ns != 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      *out = std::move(idle_.back());
      idle_.pop_back();
      (*out)->lock_wait.deadline_ns = lock_deadline_ns;
      return MQ_OK;
    }
  }
  std::unique_ptr<Connection> conn;
  HRESULT hr = Connect(lock_deadline_ns, &conn, error);
  if (hr == MQ_OK) hr = SetUp(conn.get(), error);
  // A deleted queue's file goes before its journal (Store::UnlinkQueueFile),
  // so a file still there once the set-up has read it was read with its
  // own journal and shows its mark, if any.
  if (!catalog_ && FileRemoved()) return MQ_ERROR_QUEUE_DELETED;
  if (hr != MQ_OK) return hr;
  *out = std::move(conn);
  return MQ_OK;
}

bool ConnectionPool::FileRemoved() const {
  struct stat st;
  return lstat(db_path_.c_str(), &st) != 0 && errno == ENOENT;
}

void ConnectionPool::Release(std::unique_ptr<Connection> conn) {
  // The write lock never outlives the operation that took it (DESIGN.md
  // note 8): a pooled connection holds no transaction.
  assert(sqlite3_get_autocommit(conn->db) != 0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
  // else: destroyed here, closing the connection
}

void ConnectionPool::CloseIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.clear();
}

ConnectionLease::ConnectionLease(ConnectionPool& pool, uint64_t lock_deadline_ns) : pool_(pool) {
  status_ = pool.Acquire(lock_deadline_ns, &conn_, &error_);
}

ConnectionLease::~ConnectionLease() {
  if (conn_) pool_.Release(std::move(conn_));
}

}  // namespace mqlocal
