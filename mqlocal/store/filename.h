// The files of a queue store, named in one place. A store directory holds
// the database with the two companions SQLite keeps beside it, the wake-up
// area and the receive-lock file; every other part of the runtime and of
// mqlocal names them through this header.
#ifndef MQLOCAL_STORE_FILENAME_H
#define MQLOCAL_STORE_FILENAME_H

#include <string>

namespace mqlocal {

// SQLite names a database's companions by appending "-wal" and "-shm" to
// its file name.
#define MQLOCAL_DATABASE_FILE_NAME "store.db"
inline constexpr char kDatabaseFile[] = MQLOCAL_DATABASE_FILE_NAME;
inline constexpr char kWalFile[] = MQLOCAL_DATABASE_FILE_NAME "-wal";
inline constexpr char kShmFile[] = MQLOCAL_DATABASE_FILE_NAME "-shm";
#undef MQLOCAL_DATABASE_FILE_NAME
inline constexpr char kWakeFile[] = "wake";   // store/wake_area.h
inline constexpr char kLockFile[] = "locks";  // runtime/receive_lock.h

// Every store file; the ownership checks of store_dir.h apply to each.
inline constexpr const char* kStoreFiles[] = {kDatabaseFile, kWalFile, kShmFile, kWakeFile, kLockFile};

// True when `name` is one of kStoreFiles.
bool IsStoreFile(const char* name);

// <dir>/<name>, for one of kStoreFiles.
std::string StoreFilePath(const std::string& dir, const char* name);

// <dir>/store.db.
inline std::string DatabasePath(const std::string& dir) { return StoreFilePath(dir, kDatabaseFile); }

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_FILENAME_H
