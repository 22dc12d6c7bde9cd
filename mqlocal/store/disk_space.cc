#include "store/disk_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cassert>
#include <string>

#include <sqlite3.h>

#include "store/connection.h"
#include "store/filename.h"
#include "store/store_dir.h"
#include "store/tuning.h"

namespace mqlocal {

std::unique_ptr<SpaceReserve> SpaceReserve::Open(const std::string& dir, std::string* error) {
  int fd = OpenStoreFile(dir, kReserveFile, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<SpaceReserve> reserve(new SpaceReserve(fd));
  reserve->Refill();  // a store opened on a full disk goes without until there is room
  return reserve;
}

SpaceReserve::~SpaceReserve() { close(fd_); }

bool SpaceReserve::Release() {
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_blocks == 0) return false;
  return ftruncate(fd_, 0) == 0;
}

void SpaceReserve::TakeBackFreeSpace() {
  struct statvfs fs;
  if (fstatvfs(fd_, &fs) != 0) return;
  // Root may use the blocks a file system keeps back from other users.
  int64_t room = int64_t(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * int64_t(fs.f_frsize);
  if (room > kBytes) room = kBytes;
  if (room > 0) posix_fallocate(fd_, 0, room);
}

bool SpaceReserve::Refill() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  // Whole: its size, with every block allocated (no hole a write could need).
  if (st.st_size == kBytes && int64_t(st.st_blocks) * 512 >= kBytes) return true;
  return posix_fallocate(fd_, 0, kBytes) == 0;
}

namespace {

// Whether the queue's file has its blocks for its first `pages` pages, as
// the file system tells (SQLite's own file, written whole, has no holes).
bool FileHasBlocksFor(Connection* conn, int64_t pages) {
  const char* path = sqlite3_db_filename(conn->db, "main");
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && int64_t(st.st_blocks) * 512 >= pages * conn->page_size;
}

}  // namespace

int SetQueueFileChunk(Connection* conn) {
  int chunk = int(conn->page_size);
  return sqlite3_file_control(conn->db, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);
}

int MakeRoomForPages(Connection* conn, SpaceReserve* keep_whole) {
  assert(sqlite3_get_autocommit(conn->db) == 0);
  sqlite3_stmt* s = conn->stmt[kPageCount];
  int64_t pages = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_reset(s);
  if (pages < 0) return SQLITE_ERROR;
  KnownQueueFile& known = conn->known;
  if (known.valid && known.room_pages >= pages) return SQLITE_OK;
  if (keep_whole != nullptr && !keep_whole->Refill()) return SQLITE_FULL;
  // Without the cache (store/tuning.h) nothing tells whether the file grew
  // since the reserve was last made whole: every send has made it whole
  // (one fstat when it is), and the file's blocks are looked at.
  if (!TuningOn(Tuning::kKnownFile) && FileHasBlocksFor(conn, pages)) return SQLITE_OK;
  // SQLite's unix file allocates the blocks from the file's end up to the
  // hint; a file already that long is only looked at (fstat).
  auto allocate = [conn](int64_t up_to_pages) {
    sqlite3_int64 bytes = up_to_pages * conn->page_size;
    int rc = sqlite3_file_control(conn->db, "main", SQLITE_FCNTL_SIZE_HINT, &bytes);
    return rc == SQLITE_OK || rc == SQLITE_NOTFOUND;
  };
  if (!allocate(pages + kRoomAheadPages) && !allocate(pages)) return SQLITE_FULL;
  // The pages ahead may be cut off by the next checkpoint; these stay.
  if (known.valid) known.room_pages = pages;
  return SQLITE_OK;
}

int RestartJournal(Connection* conn) {
  assert(sqlite3_get_autocommit(conn->db) != 0);
  return sqlite3_wal_checkpoint_v2(conn->db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
}

bool IsDiskFull(int rc) { return (rc & 0xff) == SQLITE_FULL; }

int MakeAgainWhenFull(Connection* conn, SpaceReserve* reserve, const std::function<int()>& attempt) {
  int rc = attempt();
  if (!IsDiskFull(rc)) return rc;
  conn->short_of_space = true;
  // Made again without zeros written over the pages it frees (secure_delete
  // FAST still clears the content of the pages it writes anyway): each
  // would go to the journal, which has no room for them. The pages are cut
  // off when the space is given back.
  int64_t secure_delete = 1;
  int ignored;
  QueryInt(conn->db, "PRAGMA secure_delete", &secure_delete, &ignored);
  sqlite3_exec(conn->db, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr);
  if (RestartJournal(conn) == SQLITE_OK) rc = attempt();
  if (IsDiskFull(rc) && reserve != nullptr && reserve->Release()) {
    rc = attempt();
    reserve->TakeBackFreeSpace();
  }
  std::string restore = "PRAGMA secure_delete=" + std::to_string(secure_delete);
  sqlite3_exec(conn->db, restore.c_str(), nullptr, nullptr, nullptr);
  conn->short_of_space = false;
  return rc;
}

int GiveBackFreePages(Connection* conn, SpaceReserve* reserve) {
  int rc;
  int64_t free_pages = INT64_MAX, left = 0;
  // Until none is left, or a step gives none back (a file without
  // incremental vacuum).
  for (;;) {
    rc = MakeAgainWhenFull(conn, reserve, [&] { return StepToEnd(conn->stmt[kIncrementalVacuumStep]); });
    if (rc != SQLITE_DONE) return rc;
    if (!QueryInt(conn->db, "PRAGMA freelist_count", &left, &rc)) return rc;
    if (left == 0 || left >= free_pages) return SQLITE_DONE;
    free_pages = left;
  }
}

}  // namespace mqlocal
