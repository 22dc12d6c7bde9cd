// Connections to the store's database: how each is opened and set up, and
// the pool that lends them out,
// so that a queue operation costs one short transaction and no connection
// set-up. DESIGN.md note 8 says who holds which lock, and for how long.
#ifndef MQLOCAL_STORE_CONNECTION_H
#define MQLOCAL_STORE_CONNECTION_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mqrt/mqrt.h"
#include "store/clock.h"
#include "store/filename.h"
#include "store/known_queue_file.h"
#include "store/lock_wait.h"
#include "store/statements.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mqlocal {

// Opens a connection to the database file at `path`; never creates it
// (Store::Open makes the file, with its mode) and never follows a symbolic
// link. Its waits for the write lock, the first look at the file included,
// end at wait->deadline_ns; `wait` must outlive the connection. SQLite's
// result code; *db may be set even on failure, for its message.
int OpenDatabase(const std::string& path, sqlite3** db, LockWait* wait);

// One connection with its prepared statements, used by one thread at a time.
struct Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt[kStatementCount] = {nullptr};
  LockWait lock_wait;    // the busy handler's argument
  KnownQueueFile known;  // a queue file's connections only
  int64_t page_size = 0;
  // A statement of the current write transaction found the disk full
  // (store/disk_space.h); cleared when the transaction begins.
  bool found_disk_full = false;
  // Set while a write that found the disk full is made again: space is
  // given back in small steps then (store/disk_space.h).
  bool short_of_space = false;
  // Set while the write transaction holds SQLite's write lock on the express
  // file alone (BeginExpressWrite): its writes look at that file only.
  bool express_alone = false;
  // A statement of the current write transaction changed the disk file;
  // cleared when the transaction begins.
  bool wrote_disk = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Steps a prepared statement that returns no rows, then resets it.
  int Run(Statement which);
  // Notes a full disk in `rc`, a statement's result code, and returns it.
  int Note(int rc);
};

// Begins a write transaction on a queue's file and its express file: SQLite's
// write lock on both at once (BEGIN IMMEDIATE), so that its wait for another
// holder of either goes through the busy handler until the connection's
// deadline; then KnowOnBegin. A lock taken later, by the first statement that
// writes a file, would fail at once when another holds it, with no wait.
// SQLITE_DONE, or the failure, with no transaction left open.
int BeginQueueWrite(Connection* conn);
// Begins a write transaction that takes SQLite's write lock on the express
// file alone, waiting for another holder through the busy handler as
// BeginQueueWrite does, for writes that change that file only (express
// sends, and takes while the disk file holds no message): false, with no
// transaction left open, unless the disk file is still as conn->known last
// saw it under its write lock once the express file's lock is held. Every
// writer of the disk file of this release holds the express file's lock
// too, so none can change the disk file until the commit; a writer of an
// earlier release, which never looks at the express file, goes before or
// after as it would with any lock. Sets conn->express_alone, then
// KnowOnExpressBegin.
bool BeginExpressWrite(Connection* conn);

// Sets the sync level of the commits that follow on `conn`: durable ones
// sync the journal before they return (synchronous=FULL), others leave it
// to the checkpoint (NORMAL, every pool's level). Outside a transaction
// only, where SQLite accepts the change. False when it failed.
bool SetDurable(Connection* conn, bool durable);

// How long a queue database's journal may grow before the committing writer
// copies it back into the database (the automatic checkpoint); with the
// queue's writers passing one at a time, the checkpoint finds no writer in
// its way and completes, so each journal stays near this size
// (mqlocal/README.md gives the bound). What the checkpoint costs is its
// syncs, whatever it copies: a shorter cycle makes the stall more often
// (bench/run-drain, 20,000 recoverable messages: receives over ten times
// the median 334 at 256 pages, 1,337 at 64, 2,642 at 32; DESIGN.md note 14).
constexpr int kCheckpointPages = 256;  // 2 MiB of 8 KiB pages
// The same for a queue's express file, whose checkpoint syncs nothing: a
// shorter one, made more often, spares the send that makes it a stall of a
// whole cycle (bench/run-drain, 20,000 express messages: sends over ten
// times the median 197 in both runs at 256 pages, 7 and 1 at 32, the
// median unchanged). At 200,000 messages 16 and 64 pages do no better: the
// stalls left are the kernel's, growing and cutting the file in memory
// (DESIGN.md note 16).
constexpr int kExpressCheckpointPages = 32;
// The size a journal is cut back to when it grew past it. A whole cycle of
// kCheckpointPages frames (2,103,328 bytes with their headers) stays under
// it, so the journal is not cut and grown again on every checkpoint.
constexpr int64_t kJournalSizeLimit = 3 * 1024 * 1024;

// The idle connections to one database, shared by the threads of a process.
class ConnectionPool {
 public:
  // `catalog`: the pool's database is the catalog (store.db), whose
  // statements it prepares; else a queue's file, and `express_path` its
  // express file, attached to each connection as "express" and let grow to
  // `express_pages` pages (DESIGN.md note 16); empty for a connection that
  // only makes the queue's file.
  ConnectionPool(std::string db_path, bool catalog, std::string express_path = std::string(), int64_t express_pages = 0)
      : db_path_(std::move(db_path)),
        catalog_(catalog),
        express_path_(std::move(express_path)),
        express_pages_(express_pages) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::string& db_path() const { return db_path_; }
  // Makes the express file anew when a connection finds it gone; true when
  // it did. Set before the pool is shared.
  void set_express_maker(std::function<bool()> make) { make_express_ = std::move(make); }

  // A new connection, not yet set up, whose waits end at `lock_deadline_ns`.
  // MQ_OK, or the status with *error.
  HRESULT Connect(uint64_t lock_deadline_ns, std::unique_ptr<Connection>* out, std::string* error);
  // The per-connection settings (WAL, synchronous=NORMAL, the journal's
  // bound; a queue file's commit hook, and its express file's settings) and
  // the prepared statements of the pool's database. MQ_OK, or the status
  // with *error.
  HRESULT SetUp(Connection* conn, std::string* error);
  // An idle connection, or a new one set up, whose waits for the write lock
  // end at `lock_deadline_ns`. For a queue file, MQ_ERROR_QUEUE_DELETED
  // when the file was removed before the new connection had read it: its
  // journal may then be one SQLite made anew, without the file's deleted
  // mark (DESIGN.md note 12).
  HRESULT Acquire(uint64_t lock_deadline_ns, std::unique_ptr<Connection>* out, std::string* error);
  // Takes back a connection that holds no transaction.
  void Release(std::unique_ptr<Connection> conn);
  // Whether the pool's database file is gone from the store directory.
  bool FileRemoved() const;

  // fork() support (DESIGN.md note 9). The runtime holds the pool steady
  // around fork(); a child then closes the idle connections it inherited,
  // before it opens its own, so that SQLite's per-process lock accounting
  // matches the locks the child really holds (none: POSIX locks are not
  // inherited). Closing them in the child leaves the parent's locks alone.
  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }
  void CloseIdle();

 private:
  const std::string db_path_;
  const bool catalog_;
  const std::string express_path_;
  const int64_t express_pages_;
  std::function<bool()> make_express_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Borrows a pooled connection for one operation and returns it on every path.
class ConnectionLease {
 public:
  explicit ConnectionLease(ConnectionPool& pool, uint64_t lock_deadline_ns = DefaultLockDeadline());
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  // MQ_OK when a connection was had.
  HRESULT status() const { return status_; }
  Connection* operator->() const { return conn_.get(); }
  Connection* get() const { return conn_.get(); }
  // Drops a connection that may be in a bad state rather than pooling it.
  void Discard() { conn_.reset(); }

 private:
  ConnectionPool& pool_;
  std::unique_ptr<Connection> conn_;
  HRESULT status_;
  std::string error_;
};

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_CONNECTION_H
