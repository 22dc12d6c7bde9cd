// Opening a store: its files, its wake-up area and its first connection,
// which makes or adopts the schema.
#include "store/store.h"

#include <unistd.h>

#include "store/filename.h"
#include "store/schema.h"
#include "store/store_dir.h"

namespace mqlocal {

Store::Store(const std::string& dir) : dir_(dir), db_path_(DatabasePath(dir)), pool_(db_path_) {}

Store::~Store() = default;

HRESULT Store::Open(const std::string& dir, std::unique_ptr<Store>* out, std::string* error) {
  std::unique_ptr<Store> store(new Store(dir));
  // The database file is made here, 0600. SQLite gives the -wal and -shm it
  // creates the database file's mode (set with fchmod, so the umask plays no
  // part); any already there are checked before SQLite opens them, and again
  // once it has (DESIGN.md note 11).
  int fd = OpenStoreFile(dir, kDatabaseFile, error);
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  if (!CheckDatabaseCompanions(dir, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  fd = OpenStoreFile(dir, kLockFile, error);  // the receive locks open it by name later
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  close(fd);
  store->wake_ = WakeArea::Open(dir, error);
  if (!store->wake_) return MQ_ERROR_SERVICE_NOT_AVAILABLE;

  std::unique_ptr<Connection> conn;
  HRESULT hr = store->pool_.Connect(DefaultLockDeadline(), &conn, error);
  if (hr != MQ_OK) return hr;
  hr = AdoptSchema(conn->db, store->db_path_, error);
  if (hr != MQ_OK) return hr;
  hr = store->pool_.SetUp(conn.get(), error);
  if (hr != MQ_OK) return hr;
  if (!CheckDatabaseCompanions(dir, error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  store->pool_.Release(std::move(conn));
  *out = std::move(store);
  return MQ_OK;
}

}  // namespace mqlocal
