/*
 * Maps SQLite result codes to an MSMQ status and to a message for the user, in two independent
 * switches on the same primary code.
 */
#include "store/sqlite_status.h"

#include <sqlite3.h>

namespace mqlocal {

HRESULT StatusOf(int rc) {
  // The low byte is the primary code, so extended codes need no cases of their own:
  // SQLITE_BUSY_SNAPSHOT (517) becomes SQLITE_BUSY (5).
  switch (rc & 0xFF) {
    case SQLITE_NOMEM:
      return MQ_ERROR_INSUFFICIENT_RESOURCES;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    // SQLITE_OK would land here too, so call this only after a failure.
    default:
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
  }
}

std::string DescribeFailure(sqlite3* db, int rc, const std::string& path, const char* doing) {
  // SQLite's text describes the connection's latest call, so callers must come here before a
  // ROLLBACK replaces it.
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

}  // namespace mqlocal
