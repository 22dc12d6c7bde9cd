// Where the local queue store lives, and making that place ready for use.
//
// Only the store's owner gets in: the directory must belong to the effective
// user and be writable by nobody else, and every file in it must be a
// regular file of that user's, readable and writable by that user alone.
// Nothing there is reached through a symbolic link (DESIGN.md note 11).
#ifndef MQLOCAL_STORE_STORE_DIR_H
#define MQLOCAL_STORE_STORE_DIR_H

#include <sys/stat.h>

#include <string>

#include "mqrt/mqrt.h"

namespace mqlocal {

// The store directory: $MQLOCAL_STORE if set and not empty, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/mqlocal, made absolute against the
// working directory. False, with *error in plain words, when none can be
// named (no MQLOCAL_STORE, XDG_DATA_HOME or HOME).
bool ResolveStoreDirectory(std::string* dir, std::string* error);

// Creates `dir` (and missing parents) readable by its owner only, or checks
// that an existing one is a directory owned by the effective user, which
// that user may write and no one else may. MQ_OK, or
// MQ_ERROR_SERVICE_NOT_AVAILABLE with *error naming the directory, what is
// wrong and how to mend it.
HRESULT PrepareStoreDirectory(const std::string& dir, std::string* error);

// Checks the store directory as PrepareStoreDirectory does, without
// creating it. MQ_OK, or MQ_ERROR_SERVICE_NOT_AVAILABLE with *error (which
// says so when the directory does not exist).
HRESULT CheckStoreDirectory(const std::string& dir, std::string* error);

// Opens (creating it when absent) the store file `name` (one of
// store/filename.h) inside the store directory, without following a symbolic link. A file it creates gets mode
// 0600 whatever the umask; an existing one must pass CheckStoreFile. -1 and
// *error on failure. The descriptor is close-on-exec.
int OpenStoreFile(const std::string& dir, const char* name, std::string* error);

// Checks an existing store file, given its lstat(): a regular file (not a
// symbolic link), owned by the effective user, mode rw for the owner and
// nothing for group and others. True, or false with *error naming the file,
// what is wrong and how to mend it.
bool CheckStoreFile(const std::string& path, const struct stat& st, std::string* error);

// CheckStoreFile for <dir>/<name> when it exists; true when it does not.
bool CheckStoreFileIfPresent(const std::string& dir, const char* name, std::string* error);

// CheckStoreFileIfPresent for the companions SQLite keeps beside the
// database `database` (one of store/filename.h; "-wal" and "-shm").
bool CheckDatabaseCompanions(const std::string& dir, const std::string& database, std::string* error);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_STORE_DIR_H
