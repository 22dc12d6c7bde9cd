#include "store/known_queue_file.h"

#include <sqlite3.h>

namespace mqlocal {
namespace {

// The data version of `db`'s database `schema` ("main" or "express");
// false when SQLite cannot tell.
bool DataVersion(sqlite3* db, const char* schema, uint32_t* version) {
  return sqlite3_file_control(db, schema, SQLITE_FCNTL_DATA_VERSION, version) == SQLITE_OK;
}

}  // namespace

void KnowOnBegin(sqlite3* db, KnownQueueFile* known) {
  uint32_t version, express_version;
  if (!known->valid || !DataVersion(db, "main", &version) || version != known->version ||
      !DataVersion(db, "express", &express_version) || express_version != known->express_version) {
    known->Forget();
  }
}

void KnowAfterCommit(sqlite3* db, KnownQueueFile* known) {
  if (known->valid &&
      (!DataVersion(db, "main", &known->version) || !DataVersion(db, "express", &known->express_version))) {
    known->Forget();
  }
}

}  // namespace mqlocal
