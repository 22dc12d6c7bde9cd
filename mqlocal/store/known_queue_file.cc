#include "store/known_queue_file.h"

#include <cstring>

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
  // Read as SQLite's own readers read it, without a lock: the first of its
  // two copies, then the second, which a commit writes before the first. A
  // header whose copies differ (a commit under way, or a writer killed
  // between the two) or that is not yet made (isInit 0, at byte 12) is
  // SQLite's sign to rebuild the index from the journal, which may hold a
  // commit this header does not tell: it is never taken for one seen.
  constexpr int kWords = KnownQueueFile::kIndexHeaderWords;
  const volatile uint32_t* words = static_cast<const volatile uint32_t*>(region);
  uint32_t copies[2 * kWords];
  for (int i = 0; i < 2 * kWords; ++i)
    copies[i] = __atomic_load_n(const_cast<const uint32_t*>(&words[i]), __ATOMIC_ACQUIRE);
  std::memcpy(header, copies, kWords * sizeof *header);
  const unsigned char is_init = reinterpret_cast<const unsigned char*>(copies)[12];
  return is_init != 0 && std::memcmp(copies, copies + kWords, kWords * sizeof *copies) == 0;
}

bool DiskFileUnchanged(sqlite3* db, const KnownQueueFile& known) {
  uint32_t header[KnownQueueFile::kIndexHeaderWords];
  return known.disk_seen && ReadDiskIndexHeader(db, header) &&
         std::memcmp(header, known.disk_index_header, sizeof header) == 0;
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
