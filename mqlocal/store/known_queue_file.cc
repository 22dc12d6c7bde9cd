#include "store/known_queue_file.h"

#include <sqlite3.h>

namespace mqlocal {
namespace {

// The data version of `db`'s database `schema` ("main" or "express");
// false when SQLite cannot tell.
bool DataVersion(sqlite3* db, const char* schema, uint32_t* version) {
  return sqlite3_file_control(db, schema, SQLITE_FCNTL_DATA_VERSION, version) == SQLITE_OK;
}

// The size of a region of SQLite's shared memory for a journal's index,
// whose first region begins with the index's header.
constexpr int kIndexRegionBytes = 32768;

}  // namespace

bool ReadDiskIndexHeader(sqlite3* db, uint32_t* header) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return false;
  }
  // Not extended: a region that is not mapped yet is not mapped here either.
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK || region == nullptr) return false;
  // Read as SQLite's own readers read it, word by word, without a lock.
  const volatile uint32_t* words = static_cast<const volatile uint32_t*>(region);
  for (int i = 0; i < KnownQueueFile::kIndexHeaderWords; ++i) {
    header[i] = __atomic_load_n(const_cast<const uint32_t*>(&words[i]), __ATOMIC_ACQUIRE);
  }
  return true;
}

bool DiskFileUnchanged(sqlite3* db, const KnownQueueFile& known) {
  uint32_t header[KnownQueueFile::kIndexHeaderWords];
  if (!known.disk_seen || !ReadDiskIndexHeader(db, header)) return false;
  for (int i = 0; i < KnownQueueFile::kIndexHeaderWords; ++i) {
    if (header[i] != known.disk_index_header[i]) return false;
  }
  return true;
}

void KnowOnBegin(sqlite3* db, KnownQueueFile* known) {
  uint32_t version, express_version;
  if (!known->valid || !DataVersion(db, "main", &version) || version != known->version ||
      !DataVersion(db, "express", &express_version) || express_version != known->express_version) {
    known->Forget();
  }
}

void KnowOnExpressBegin(sqlite3* db, KnownQueueFile* known) {
  uint32_t express_version;
  if (!known->valid || !DataVersion(db, "express", &express_version) || express_version != known->express_version) {
    known->valid = false;
    for (int64_t& last : known->last_in_band) last = KnownQueueFile::kUnknown;
  }
}

void KnowAfterCommit(sqlite3* db, KnownQueueFile* known) {
  if (known->valid &&
      (!DataVersion(db, "main", &known->version) || !DataVersion(db, "express", &known->express_version))) {
    known->Forget();
  }
}

}  // namespace mqlocal
