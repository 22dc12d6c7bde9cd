// The durable queue store: SQLite databases (WAL mode) in the store
// directory, shared by every process and thread that uses the directory: a
// catalog of the queues (store.db) and one database per queue, named by the
// queue's id, holding its messages (DESIGN.md note 12).
//
// The store is built of one concept per file: the files of a store
// (filename.h) and their ownership checks (store_dir.h), the schema and
// what a database is to the runtime (schema.h), the clock and the deadlines
// (clock.h), a connection's waits for another's lock (lock_wait.h) and what
// it knows of its queue file (known_queue_file.h), the connections and
// their pool (connection.h), the key of a message
// row (key_layout.h), message ids (message_id.h), the statements each
// connection prepares (statements.h), the per-queue message operations
// (messages.cc), the queues and the administrative verbs (queues.cc,
// compact.cc), the integrity check and the diagnosis (diagnosis.h), and the
// cross-process wake-up (wake_area.h), write locks (write_locks.h), the
// process's writes to one queue made together (write_batch.h) and the disk
// space held for the receives (disk_space.h).
// mqlocal/DESIGN.md gives the rules
// the processes sharing a store keep between them.
#ifndef MQLOCAL_STORE_STORE_H
#define MQLOCAL_STORE_STORE_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqrt/mqrt.h"
#include "store/connection.h"
#include "store/disk_space.h"
#include "store/names.h"
#include "store/schema.h"
#include "store/wake_area.h"
#include "store/write_batch.h"
#include "store/write_locks.h"

namespace mqlocal {

// Longest queue label, in UTF-16 units (MSMQ's limit).
constexpr size_t kMaxQueueLabelUnits = 124;

// A queue's file as this process uses it: the pool of its connections, and
// the process's writes to it that wait together.
struct QueueFile {
  // The file at `db_path`, with its express file at `express_path`, let
  // grow to `express_pages` pages (ConnectionPool).
  QueueFile(std::string db_path, std::string express_path, int64_t express_pages)
      : pool(std::move(db_path), false, std::move(express_path), express_pages) {}
  QueueFile(const QueueFile&) = delete;
  QueueFile& operator=(const QueueFile&) = delete;

  ConnectionPool pool;
  WriteBatch writes;
};

// A message as a sender hands it to the store. Pointers are borrowed for the
// duration of the call.
struct OutgoingMessage {
  const uint8_t* body = nullptr;
  uint32_t body_size = 0;
  const char16_t* label = nullptr;  // label_units units, no terminator
  uint32_t label_units = 0;
  uint8_t correlation_id[PROPID_M_CORRELATIONID_SIZE] = {0};
  uint8_t priority = MQ_DEFAULT_PRIORITY;
  uint8_t delivery = MQMSG_DELIVERY_EXPRESS;
  uint32_t app_specific = 0;
  uint32_t body_type = 0;
};

// A stored message, valid only during the callback that receives it. The
// label's bytes are UTF-16 units in host order and may be unaligned.
struct MessageView {
  const uint8_t* body;
  uint32_t body_size;
  const uint8_t* label_bytes;
  uint32_t label_units;
  const uint8_t* message_id;      // PROPID_M_MSGID_SIZE bytes
  const uint8_t* correlation_id;  // PROPID_M_CORRELATIONID_SIZE bytes
  uint8_t priority;
  uint8_t delivery;
  uint32_t app_specific;
  uint32_t body_type;
  uint32_t sent_time;
  uint32_t arrived_time;
};

struct QueueSummary {
  std::string path;
  std::string label;
  int64_t messages;
  int64_t bytes;
};

class Store {
 public:
  // Opens the store in `dir` (which must exist and have passed
  // PrepareStoreDirectory), creating the database and its schema on first
  // use. Every store file must pass the ownership checks of store_dir.h, and
  // the database must be empty or a queue store this build knows; anything
  // else is left untouched. MQ_OK; MQ_ERROR_SERVICE_NOT_AVAILABLE for a store
  // that must not be used; MQ_ERROR_MESSAGE_STORAGE_FAILED for one that
  // cannot be read (damaged); each with *error in plain words and the mend.
  static HRESULT Open(const std::string& dir, std::unique_ptr<Store>* out, std::string* error);

  // What `mqlocal check` reports. Never creates or changes a file.
  struct Report {
    std::vector<std::string> problems;  // integrity check findings; empty when sound
    std::string damaged;                // the file the problems were found in
    // The catalog against the queue files: a queue file it does not hold, a
    // row whose file is gone. Empty when they agree.
    std::vector<std::string> mismatches;
    int64_t queues = 0;
    int64_t messages = 0;
    int64_t page_size = 0;
    int64_t pages = 0;
    int64_t free_pages = 0;
    bool incremental_vacuum = false;  // gives back free pages by itself
  };
  // Checks the store in `dir` as Open would, then runs SQLite's integrity
  // check on it. MQ_OK with *report filled (problems listed when damaged),
  // or the status and *error when it cannot be checked at all.
  static HRESULT Check(const std::string& dir, Report* report, std::string* error);

  // Gives every free page back to the file system (turning on incremental
  // vacuum first, by a full VACUUM, for a store that lacks it) and
  // checkpoints the WAL, in the catalog and every queue file. *bytes_before
  // and *bytes_after get the databases' total size. *busy is set when other connections kept the WAL from being
  // emptied. MQ_OK, or MQ_ERROR_MESSAGE_STORAGE_FAILED with *error.
  HRESULT Compact(int64_t* bytes_before, int64_t* bytes_after, bool* busy, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& directory() const { return dir_; }
  WakeArea& wake() { return *wake_; }

  // MQ_OK, or MQ_ERROR_QUEUE_EXISTS.
  HRESULT CreateQueue(const QueueName& name, const std::string& label);
  // Deletes the queue and its messages. MQ_OK, or MQ_ERROR_QUEUE_NOT_FOUND.
  HRESULT DeleteQueue(const QueueName& name);
  // Removes every message of the queue; *removed gets how many.
  HRESULT PurgeQueue(const QueueName& name, int64_t* removed);
  HRESULT ListQueues(std::vector<QueueSummary>* out);

  // The queue's id. MQ_OK, or MQ_ERROR_QUEUE_NOT_FOUND.
  HRESULT FindQueue(const std::string& key, int64_t* id);
  // MQ_OK when the queue with this id exists, MQ_ERROR_QUEUE_DELETED if not.
  HRESULT CheckQueue(int64_t id);

  // Appends a message; synced to disk before returning when its delivery is
  // recoverable, kept in memory when it is express (DESIGN.md note 16).
  // MQ_ERROR_QUEUE_DELETED when the queue is gone,
  // MQ_ERROR_INSUFFICIENT_RESOURCES when an express message finds the
  // queue's express file at its bound or the memory full,
  // MQ_ERROR_MESSAGE_STORAGE_FAILED when it cannot be written (among other
  // causes, when the write lock stayed taken for kLockWaitMs).
  HRESULT Append(int64_t queue_id, const OutgoingMessage& message);

  // Limits of what a taker can hold: body bytes, and label units without
  // the terminator. A message over either limit is not removed.
  struct TakeLimits {
    uint64_t max_body_bytes = UINT64_MAX;
    uint64_t max_label_units = UINT64_MAX;
  };

  // Hands the queue's first message (highest priority, then oldest) to
  // `take`. With `remove`, the message is read and deleted in one write
  // transaction, so that each message goes to exactly one taker across all
  // processes, and it is deleted only if it is within `limits` and `take`
  // returned MQ_OK; otherwise it stays and `take`'s result is returned.
  // Without `remove` the message is only looked at. MQ_ERROR_MESSAGE_NOT_FOUND
  // when the queue is empty; MQ_ERROR_IO_TIMEOUT when the store stayed locked
  // until `lock_deadline_ns` (CLOCK_MONOTONIC), which may be now. DESIGN.md
  // note 1.
  HRESULT TakeFirst(int64_t queue_id, bool remove, const TakeLimits& limits,
                    const std::function<HRESULT(const MessageView&)>& take, uint64_t lock_deadline_ns);

  // fork() support: the pools' (see ConnectionPool), the catalog's first.
  void LockForFork();
  void UnlockAfterFork();
  void CloseIdleConnections();
  // In a forked child: the write locks' description goes (DESIGN.md note 9).
  void CloseWriteLocksInChild() {
    if (write_locks_) write_locks_->CloseInChild();
  }

 private:
  explicit Store(const std::string& dir);

  // The queue's file, opened and checked on first use.
  // MQ_ERROR_QUEUE_DELETED when the file is gone; else MQ_OK, or the status
  // with *error.
  HRESULT QueueFileOf(int64_t queue_id, std::shared_ptr<QueueFile>* out, std::string* error);
  // Drops the file of a queue found deleted, its pool with it, closing its idle connections
  // (the space of a removed file goes back once no connection holds it).
  void ForgetQueue(int64_t queue_id);
  // Makes the queue's express file in the memory directory when absent
  // (the directory too, when it went, as on a reboot), gives it its schema,
  // and checks it (DESIGN.md note 16). MQ_OK and *path, or the status with
  // *error.
  HRESULT PrepareExpressFile(int64_t queue_id, std::string* path, std::string* error);
  // PrepareExpressFile's last step, for the file `path` (`name` in the
  // memory directory): checks its companions and gives it its schema.
  HRESULT AdoptExpressSchema(int64_t queue_id, const std::string& name, const std::string& path, std::string* error);
  // Removes the queue's express file with its companions.
  void RemoveExpressFile(int64_t queue_id);
  // Makes the file of a queue whose catalog row is being written, with its
  // identity, and syncs it and its name; never over a file already there.
  // A file it made and could not finish is removed.
  HRESULT MakeQueueFile(const QueueIdentity& identity, std::string* error);
  // Marks the queue's file deleted, synced, under its write lock, and
  // removes it with its companions; with `only_if_empty`, only a file that
  // holds no message. True when it was removed or was gone already; a file
  // that could not be marked is never removed.
  bool RemoveQueueFile(int64_t queue_id, bool only_if_empty = false);
  // Removes the queue's file, syncs the directory, then removes its
  // companions.
  void UnlinkQueueFile(int64_t queue_id);
  // Removes the companions of a queue file that is gone.
  void RemoveCompanionsOfRemovedFile(int64_t queue_id);
  // Syncs the store directory's entries. False, with *error, when it failed.
  bool SyncDirectory(std::string* error);
  // Writes the identity of a queue file of an earlier release, which has
  // none, from the catalog (DESIGN.md note 12).
  void StampIdentity(int64_t queue_id, Connection* conn);
  // Within a write transaction on the catalog: raises its last id given
  // out past every queue file present. False when it failed.
  bool RaiseIdsPastFiles(sqlite3* catalog);
  // Moves the messages of a catalog of schema version 1 into the queue
  // files, then drops them from the catalog (DESIGN.md note 12;
  // store/schema_migration.cc).
  HRESULT MigrateMessages(Connection* catalog, std::string* error);
  // Mends the queue files against the catalog after a crash: takes back a
  // queue file the catalog lacks, by its identity; removes one marked
  // deleted, an empty one, and companions without their file; raises the
  // last id given out past every file. Never removes a file that holds
  // messages and is not marked deleted (DESIGN.md note 12).
  void MendQueueFiles(Connection* catalog);
  // Removes the express files of queues the catalog no longer holds whose
  // own files are gone (DESIGN.md note 16).
  void RemoveLeftOverExpressFiles(Connection* catalog);
  // The queues' write locks; null when the file could not be used.
  WriteLocks* write_locks() const { return write_locks_.get(); }
  // The reserve of disk space for the takers of messages; null when the
  // file could not be made.
  SpaceReserve* reserve() const { return reserve_.get(); }

  const std::string dir_;
  const std::string db_path_;
  std::string express_dir_;              // the store's memory directory (store/express_dir.h)
  std::atomic<int> express_in_use_{-1};  // marks it in use while open
  int64_t express_pages_ = 0;            // the bound of each express file
  std::unique_ptr<WakeArea> wake_;
  std::unique_ptr<WriteLocks> write_locks_;  // null: SQLite's own locking alone
  std::unique_ptr<SpaceReserve> reserve_;
  ConnectionPool pool_;  // the catalog's
  std::mutex queue_files_mutex_;
  std::mutex express_files_mutex_;  // PrepareExpressFile, one at a time
  std::unordered_map<int64_t, std::shared_ptr<QueueFile>> queue_files_;
};

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_STORE_H
