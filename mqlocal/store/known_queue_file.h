// What a connection to a queue's file knows of it from its own last write
// transaction, so that a send finds its key and a receive its room without
// a query (DESIGN.md note 1).
#ifndef MQLOCAL_STORE_KNOWN_QUEUE_FILE_H
#define MQLOCAL_STORE_KNOWN_QUEUE_FILE_H

#include <stdint.h>

#include "mqrt/mqrt.h"

struct sqlite3;

namespace mqlocal {

// What a connection to a queue's file knows of it from its own last write
// transaction: that the file is not marked deleted, and the last key of
// some priority bands. It holds while the file's data version (SQLite's,
// which moves with every commit to the file by any connection, this one's
// included) is still `version`, the one read after that transaction's commit
// (DESIGN.md note 1). Within a transaction it follows the transaction's own
// writes. A queue's messages are in two files, its own and its express file
// (DESIGN.md note 16), so it holds while both versions are those read.
struct KnownQueueFile {
  static constexpr int64_t kUnknown = -1;
  static constexpr int64_t kEmpty = 0;  // no key is 0: queue ids start at 1
  // The words of SQLite's header of a journal's index (its WAL-index
  // header: version, change counter, frame count, page count, salts and
  // checksums; sqlite.org/walformat.html).
  static constexpr int kIndexHeaderWords = 12;
  bool valid = false;
  uint32_t version = 0;
  uint32_t express_version = 0;
  int64_t last_in_band[MQ_MAX_PRIORITY + 1];  // per priority: kUnknown, kEmpty or the key
  // How many of the file's pages are known to have their blocks
  // (store/disk_space.h), or kUnknown. A cut of the file leaves those of
  // its pages, so this holds until the file's pages are given back.
  int64_t room_pages = kUnknown;
  // The disk file as a write transaction holding its write lock last saw
  // it, before its commit: the header of its journal's index (in SQLite's
  // shared memory, which every commit to the file rewrites), and whether
  // it then held none of the queue's messages. While the header is still
  // that one, no connection has written the disk file since, and a write
  // that changes the express file alone need not lock it (DESIGN.md
  // note 16).
  bool disk_seen = false;
  bool disk_has_no_message = false;
  uint32_t disk_index_header[kIndexHeaderWords];

  KnownQueueFile() { Forget(); }
  // Knows nothing of the file any more.
  void Forget() {
    valid = false;
    for (int64_t& last : last_in_band) last = kUnknown;
    room_pages = kUnknown;
    disk_seen = false;
  }
};

// Reads the header of the index of `db`'s disk file's journal ("main"),
// where SQLite keeps it in shared memory, into `header` (kIndexHeaderWords
// words), without a lock and without a system call; false when the index
// is not mapped by this connection, or when the header is one SQLite would
// not trust (its two copies differ, as while a commit rewrites them or
// after a writer died between the two, or it is not yet made). A header
// read while a commit rewrites its first copy may mix old and new words: it
// equals the old one only if every word read was still old, as if read
// before the commit.
bool ReadDiskIndexHeader(sqlite3* db, uint32_t* header);
// Whether the disk file is as `known` last saw it under its write lock.
bool DiskFileUnchanged(sqlite3* db, const KnownQueueFile& known);

// In a write transaction just begun on `db`, a connection to a queue's
// file: forgets what `known`, the connection's, told of the file unless no
// other connection has written it since the connection's own last commit.
void KnowOnBegin(sqlite3* db, KnownQueueFile* known);
// In a write transaction on the express file alone, just begun: forgets
// what `known` told of the queue's keys unless no other connection has
// written the express file since the connection's own last commit; what it
// knows of the disk file, which DiskFileUnchanged told, stays.
void KnowOnExpressBegin(sqlite3* db, KnownQueueFile* known);
// After a commit of the connection's own: what `known` tells now holds as
// of the file's new data version.
void KnowAfterCommit(sqlite3* db, KnownQueueFile* known);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_KNOWN_QUEUE_FILE_H
