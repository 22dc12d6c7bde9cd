// The disk space a queue file's writes need, held so that a full disk stops
// the sends and never the receives, purges or compactions (DESIGN.md note
// 15): a send that adds pages to a queue file allocates their blocks in the
// file before it commits, so that the checkpoint that later copies them from
// the journal into the file needs no new block; a write that finds the disk
// full has the journal checkpointed and begun again from its start, in
// blocks the journal already has; and the store's reserve file holds a few
// blocks more for the takers, for a journal that has too few of its own.
#ifndef MQLOCAL_STORE_DISK_SPACE_H
#define MQLOCAL_STORE_DISK_SPACE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace mqlocal {

struct Connection;

// A queue file that grows is allocated this many pages beyond its end where
// the disk has room, so that a growing queue allocates once for several
// pages; a checkpoint that empties the journal cuts them off again.
constexpr int64_t kRoomAheadPages = 8;

// The store's reserve file: blocks that only the takers of messages (a
// receive, a purge, a compaction) may use, given back to the file system
// when such a write still finds the disk full after its journal was begun
// again from its start, and taken back at once as far as that write left
// them free; made whole again by the first send that adds pages once there
// is room. Enough for a taker's transaction and the journal's header in a
// journal that has no block yet.
class SpaceReserve {
 public:
  static constexpr int64_t kBytes = 256 * 1024;

  // Opens the reserve file of the store in `dir`, making it when absent
  // (store/filename.h; DESIGN.md note 11), and allocates it whole where the
  // disk has room. Null, with *error, when the file cannot be used.
  static std::unique_ptr<SpaceReserve> Open(const std::string& dir, std::string* error);
  ~SpaceReserve();
  SpaceReserve(const SpaceReserve&) = delete;
  SpaceReserve& operator=(const SpaceReserve&) = delete;

  // Gives the reserve's blocks back to the file system. False when it held
  // none, so that there is nothing to try again with.
  bool Release();
  // After the write a Release made room for: takes back what that write
  // left free, up to the reserve's size, so that no send takes it.
  void TakeBackFreeSpace();
  // Makes the reserve whole again where the disk has room for it; true when
  // it is whole. One look at the file (fstat) when it is.
  bool Refill();

 private:
  explicit SpaceReserve(int fd) : fd_(fd) {}
  const int fd_;
};

// Set on a queue file's connection after it is opened, with its page size
// known: SQLite's unix file allocates the blocks a size hint asks for only
// with a chunk size set, which also rounds every cut of the file; one page
// keeps the cuts exact. SQLite's result code.
int SetQueueFileChunk(Connection* conn);

// Within a write transaction on a queue file that holds a send, before its
// commit: unless the connection knows that every page the file has now has
// its block (KnownQueueFile), makes `keep_whole` whole first (when given),
// then allocates the blocks of every page, so that no checkpoint needs a
// new one for them. One look at the page count; one at the file (fstat)
// when it grew. SQLITE_OK, or SQLITE_FULL when the disk has no room.
int MakeRoomForPages(Connection* conn, SpaceReserve* keep_whole);

// Out of any transaction, under the queue's write lock: checkpoints the
// journal and waits (until the connection's deadline) for the readers of
// its pages, so that the next write begins the journal again from its
// start, in the blocks it has. The checkpoint itself writes only pages whose
// room is allocated (MakeRoomForPages). SQLite's result code.
int RestartJournal(Connection* conn);

// True when SQLite's result code `rc` says the disk is full.
bool IsDiskFull(int rc);

// Makes a write on a queue file again when it found the disk full: `attempt`
// makes the write in a transaction of its own and returns SQLite's result
// code. When that says the disk is full, the write is made again once the
// journal was begun again from its start, and then, with `reserve` given
// (only a taker of messages gives it), once more with the reserve's blocks
// given back. Under the queue's write lock, out of any transaction. The last
// attempt's code.
int MakeAgainWhenFull(Connection* conn, SpaceReserve* reserve, const std::function<int()>& attempt);

// Out of any transaction, under the queue's write lock: gives every free
// page of the connection's database back to the file system, a step of a
// few pages to a transaction, each made again when full (MakeAgainWhenFull).
// A single transaction for many pages would send most of them to the
// journal as the page cache fills, just before they are cut off, and a full
// disk has no room for that. SQLITE_DONE, or the failure.
int GiveBackFreePages(Connection* conn, SpaceReserve* reserve);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_DISK_SPACE_H
