// The files of a queue store, named in one place. A store directory holds
// the catalog database (the queues, their names and labels), one database
// per queue named by the queue's id, the two companions SQLite keeps beside
// each database, the wake-up area, the receive-lock file, the write-lock
// file, the reserve of disk space and the store's identity; its memory
// directory holds the queues' express files (named as their disk files)
// and its origin. Every other part of the runtime and of mqlocal names them
// through this header. No path is ever built from a queue's name.
#ifndef MQLOCAL_STORE_FILENAME_H
#define MQLOCAL_STORE_FILENAME_H

#include <stdint.h>

#include <string>

namespace mqlocal {

// SQLite names a database's companions by appending "-wal" and "-shm" to
// its file name.
#define MQLOCAL_DATABASE_FILE_NAME "store.db"
inline constexpr char kDatabaseFile[] = MQLOCAL_DATABASE_FILE_NAME;
inline constexpr char kWalFile[] = MQLOCAL_DATABASE_FILE_NAME "-wal";
inline constexpr char kShmFile[] = MQLOCAL_DATABASE_FILE_NAME "-shm";
#undef MQLOCAL_DATABASE_FILE_NAME
inline constexpr char kWakeFile[] = "wake";             // store/wake_area.h
inline constexpr char kLockFile[] = "locks";            // runtime/receive_lock.h
inline constexpr char kWriteLockFile[] = "writelocks";  // store/write_locks.h
inline constexpr char kReserveFile[] = "reserve";       // store/disk_space.h
inline constexpr char kIdentityFile[] = "identity";     // store/express_dir.h
// In a store's memory directory, beside the queues' express files: the
// store directory it belongs to (store/express_dir.h).
inline constexpr char kOriginFile[] = "origin";

// The companions' suffixes, as SQLite appends them to a database's name.
inline constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm"};

// Every store file of a fixed name; the ownership checks of store_dir.h
// apply to each, and to every queue database and its companions.
inline constexpr const char* kStoreFiles[] = {kDatabaseFile, kWalFile,       kShmFile,     kWakeFile,
                                              kLockFile,     kWriteLockFile, kReserveFile, kIdentityFile};

// The file name of the database of the queue with this id: "queue-<id>.db".
std::string QueueDatabaseName(int64_t queue_id);

// True when `name` is a queue database's name; *queue_id gets its id.
bool ParseQueueDatabaseName(const std::string& name, int64_t* queue_id);

// True when `name` is one of kStoreFiles, kOriginFile, a queue database or
// a queue database's companion.
bool IsStoreFile(const char* name);

// <dir>/<name>, for a store file (IsStoreFile).
std::string StoreFilePath(const std::string& dir, const char* name);

// <dir>/<database><suffix>, the companion `suffix` (one of
// kCompanionSuffixes) of the database at `database_path` (<dir>/<database>,
// as StoreFilePath makes it).
std::string CompanionPath(const std::string& database_path, const char* suffix);

// <dir>/store.db.
inline std::string DatabasePath(const std::string& dir) { return StoreFilePath(dir, kDatabaseFile); }

// <dir>/queue-<id>.db.
inline std::string QueueDatabasePath(const std::string& dir, int64_t queue_id) {
  return StoreFilePath(dir, QueueDatabaseName(queue_id).c_str());
}

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_FILENAME_H
