// The per-queue message operations: a send appends a message to its band,
// a receive takes the head of its queue. Each is one short write
// transaction on one pooled connection to the queue's file and its express
// file, under the queue's write lock (DESIGN.md notes 1, 8, 12 and 16).
#include <time.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include <sqlite3.h>

#include "store/clock.h"
#include "store/connection.h"
#include "store/key_layout.h"
#include "store/message_id.h"
#include "store/sqlite_status.h"
#include "store/store.h"
#include "store/write_batch.h"

namespace mqlocal {
namespace {

// A receive gives free pages back to the file system, a bounded step at a
// time (kReceiveReclaimStep), once at least this many are free and they
// outnumber the pages in use, or its queue is left empty: a queue that stays
// deep keeps its free pages for the next sends to reuse, and one that drains
// shrinks as it goes, never in one large transaction.
constexpr int64_t kReclaimAtFreePages = 8;
// A receive of a message of more than a page gives back twice its pages
// beside the step: as many as its delete freed, and as many again of those
// freed while the queue was deep, so that a drain of large messages ends
// with its file as small as a drain of small ones does; in steps of
// kReceiveReclaimStep, at most the purge's step in all (DESIGN.md note 15),
// so that the journal's bound holds.
constexpr int64_t kReceiveReclaimMaxPages = 128;
constexpr int64_t kReceiveReclaimStepPages = 4;  // kReceiveReclaimStep's

// What a message id or correlation id that is not stored reads as.
const uint8_t kZeroId[PROPID_M_MSGID_SIZE] = {0};
static_assert(PROPID_M_CORRELATIONID_SIZE == PROPID_M_MSGID_SIZE, "one zero id serves both");

// Within the write transaction: chooses the key and writes the row, so that
// concurrent senders to a band get distinct, increasing keys, and a queue
// deleted meanwhile receives nothing: the band's last key and the file's
// deleted mark are looked at, unless the connection knows them from its own
// writes and no other connection has written the file since (DESIGN.md
// note 1). Changes nothing unless it returns MQ_OK.
HRESULT AppendRow(Connection* conn, int64_t queue_id, const OutgoingMessage& m, const uint8_t* message_id) {
  assert(sqlite3_get_autocommit(conn->db) == 0);
  int64_t low = BandLow(queue_id, m.priority), high = BandHigh(queue_id, m.priority);
  KnownQueueFile& known = conn->known;
  int64_t known_last = known.valid ? known.last_in_band[m.priority] : KnownQueueFile::kUnknown;
  int rc = SQLITE_ROW;
  bool exists = true;
  int64_t next = known_last == KnownQueueFile::kEmpty ? low : known_last + 1;
  if (known_last == KnownQueueFile::kUnknown) {
    sqlite3_stmt* last = conn->stmt[kLastInBand];
    sqlite3_bind_int64(last, 1, low);
    sqlite3_bind_int64(last, 2, high);
    sqlite3_bind_int64(last, 3, queue_id);
    rc = sqlite3_step(last);
    exists = rc == SQLITE_ROW && sqlite3_column_int(last, 1) != 0;
    next = rc == SQLITE_ROW && sqlite3_column_type(last, 0) != SQLITE_NULL ? sqlite3_column_int64(last, 0) + 1 : low;
    sqlite3_reset(last);
  }
  HRESULT hr = MQ_OK;
  if (rc != SQLITE_ROW) {
    hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
  } else if (!exists) {
    hr = MQ_ERROR_QUEUE_DELETED;
  } else if (next > high) {
    hr = MQ_ERROR_INSUFFICIENT_RESOURCES;  // 2^37 messages of one priority on one queue
  }
  // Express messages go to the express file, in memory (DESIGN.md note 16).
  const bool express = m.delivery != MQMSG_DELIVERY_RECOVERABLE;
  if (hr == MQ_OK) {
    sqlite3_stmt* s = conn->stmt[express ? kInsertExpress : kInsert];
    sqlite3_bind_int64(s, 1, next);
    sqlite3_bind_int(s, 2, m.priority);
    sqlite3_bind_int(s, 3, m.delivery);
    sqlite3_bind_int64(s, 4, m.app_specific);
    sqlite3_bind_int64(s, 5, m.body_type);
    sqlite3_bind_int64(s, 6, int64_t(uint32_t(time(nullptr))));
    sqlite3_bind_blob(s, 7, message_id, PROPID_M_MSGID_SIZE, SQLITE_STATIC);
    // A zero correlation id (the usual case) is stored as none, which every
    // release reads back as zeros: 20 bytes less lets two rows of about
    // 4 KB share a page.
    if (std::memcmp(m.correlation_id, kZeroId, sizeof m.correlation_id) == 0) {
      sqlite3_bind_zeroblob(s, 8, 0);
    } else {
      sqlite3_bind_blob(s, 8, m.correlation_id, sizeof m.correlation_id, SQLITE_STATIC);
    }
    // A null pointer would bind SQL NULL; empty values are bound as empty blobs.
    if (m.label_units > 0) {
      sqlite3_bind_blob(s, 9, m.label, int(m.label_units * sizeof(char16_t)), SQLITE_STATIC);
    } else {
      sqlite3_bind_zeroblob(s, 9, 0);
    }
    if (m.body_size > 0) {
      sqlite3_bind_blob(s, 10, m.body, int(m.body_size), SQLITE_STATIC);
    } else {
      sqlite3_bind_zeroblob(s, 10, 0);
    }
    // A full express file says nothing of the disk.
    if (!express) conn->wrote_disk = true;
    rc = express ? sqlite3_step(s) : conn->Note(sqlite3_step(s));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);  // the borrowed buffers must not outlive the call
    // The express file at its bound, or its memory full: SQLite undid the
    // insert, and what is stored stays.
    if (rc != SQLITE_DONE) {
      hr = express && (rc & 0xff) == SQLITE_FULL ? MQ_ERROR_INSUFFICIENT_RESOURCES : MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
  }
  if (hr == MQ_OK) {
    // The file is not marked, and the band ends here; what was not known
    // before stays unknown.
    if (!known.valid) known.Forget();
    known.last_in_band[m.priority] = next;
    known.valid = true;
  }
  return hr;
}

// Reads a message row of kPeekHead (or kPeekHeadKnown, of the same columns).
bool ReadMessage(sqlite3_stmt* s, MessageView* v) {
  v->priority = uint8_t(sqlite3_column_int(s, 0));
  v->delivery = uint8_t(sqlite3_column_int(s, 1));
  v->app_specific = uint32_t(sqlite3_column_int64(s, 2));
  v->body_type = uint32_t(sqlite3_column_int64(s, 3));
  v->sent_time = uint32_t(sqlite3_column_int64(s, 4));
  v->arrived_time = v->sent_time;  // one computer: sent and arrived at once
  v->message_id = sqlite3_column_bytes(s, 5) == PROPID_M_MSGID_SIZE
                      ? static_cast<const uint8_t*>(sqlite3_column_blob(s, 5))
                      : kZeroId;
  // No correlation id stored is a zero one (AppendRow).
  v->correlation_id = sqlite3_column_bytes(s, 6) == PROPID_M_CORRELATIONID_SIZE
                          ? static_cast<const uint8_t*>(sqlite3_column_blob(s, 6))
                          : kZeroId;
  v->label_bytes = static_cast<const uint8_t*>(sqlite3_column_blob(s, 7));
  v->label_units = uint32_t(sqlite3_column_bytes(s, 7)) / sizeof(char16_t);
  v->body = static_cast<const uint8_t*>(sqlite3_column_blob(s, 8));
  v->body_size = uint32_t(sqlite3_column_bytes(s, 8));
  // A null pointer with a size means SQLite could not load the value.
  return !((v->body == nullptr && v->body_size != 0) || (v->label_bytes == nullptr && v->label_units != 0));
}

// Within a receive's write transaction, after its delete from the queue's
// file or, `express`, its express file: gives a step of that file's free
// pages back to the file system (or the memory; the file shrinks at the next
// checkpoint) when enough are free and they outnumber the pages in use, or
// the file now holds none of the queue's messages. A receive that gives
// nothing back costs one look at the free-page count, and one at the file's
// size when that is large. `message_pages` is how many whole pages the
// received message's body and label took, given back twice over beside the
// step. SQLITE_DONE, or the failure.
int GiveBackSpaceInSteps(Connection* conn, int64_t queue_id, bool express, int64_t message_pages) {
  int64_t free_count = 0, page_count = 0;
  int rc = QueryPrepared(conn->stmt[express ? kExpressFreePages : kFreePages], &free_count);
  if (rc != SQLITE_ROW) return rc;
  if (free_count < kReclaimAtFreePages) return SQLITE_DONE;
  rc = QueryPrepared(conn->stmt[express ? kExpressPageCount : kPageCount], &page_count);
  if (rc != SQLITE_ROW) return rc;
  if (free_count <= page_count - free_count) {
    sqlite3_stmt* any = conn->stmt[express ? kExpressHasMessage : kQueueHasMessage];
    sqlite3_bind_int64(any, 1, QueueLow(queue_id));
    sqlite3_bind_int64(any, 2, QueueHigh(queue_id));
    rc = sqlite3_step(any);
    sqlite3_reset(any);
    if (rc != SQLITE_DONE) return rc == SQLITE_ROW ? SQLITE_DONE : rc;
  }
  if (!express) {
    // The file's last pages go at its next checkpoint: which pages have
    // their blocks is known no more. The step fits in the journal even when
    // the receive is made again on a full disk (store/disk_space.h).
    conn->known.room_pages = KnownQueueFile::kUnknown;
  }
  const int64_t pages = std::min(2 * message_pages + kReceiveReclaimStepPages, kReceiveReclaimMaxPages);
  sqlite3_stmt* step = conn->stmt[express ? kExpressReceiveReclaimStep : kReceiveReclaimStep];
  rc = SQLITE_DONE;
  for (int64_t given = 0; given < pages && rc == SQLITE_DONE; given += kReceiveReclaimStepPages) {
    rc = StepToEnd(step);
  }
  return express ? rc : conn->Note(rc);  // the express file is in memory
}

// Hands the queue's head to `take`: its status, MQ_ERROR_MESSAGE_NOT_FOUND
// when the queue is empty, or the store's failure. *fits tells whether the
// head is within `limits`; *id is its key, *in_express whether it is in the
// express file.
HRESULT LookAtHead(Connection* conn, int64_t queue_id, const Store::TakeLimits& limits,
                   const std::function<HRESULT(const MessageView&)>& take, bool* fits, int64_t* id, bool* in_express) {
  // In a write transaction whose connection knows the file is not marked
  // deleted, the mark is not looked at (DESIGN.md note 1); in one on the
  // express file alone, the disk file, which holds no message, is not
  // looked at either (DESIGN.md note 16).
  const bool in_transaction = sqlite3_get_autocommit(conn->db) == 0;
  sqlite3_stmt* s = conn->stmt[in_transaction && conn->express_alone ? kExpressHead
                               : in_transaction && conn->known.valid ? kPeekHeadKnown
                                                                     : kPeekHead];
  sqlite3_bind_int64(s, 1, QueueLow(queue_id));
  sqlite3_bind_int64(s, 2, QueueHigh(queue_id));
  int rc = sqlite3_step(s);
  HRESULT hr;
  if (rc == SQLITE_ROW) {
    MessageView v;
    *id = sqlite3_column_int64(s, 9);
    *in_express = sqlite3_column_int(s, 10) != 0;
    if (!ReadMessage(s, &v)) {
      hr = MQ_ERROR_INSUFFICIENT_RESOURCES;
    } else {
      *fits = v.body_size <= limits.max_body_bytes && v.label_units <= limits.max_label_units;
      hr = take(v);
    }
  } else {
    // Only a clean end of the search means the queue is empty.
    hr = rc == SQLITE_DONE ? MQ_ERROR_MESSAGE_NOT_FOUND : StatusOf(rc);
  }
  sqlite3_reset(s);
  return hr;
}

}  // namespace

HRESULT Store::Append(int64_t queue_id, const OutgoingMessage& m) {
  std::shared_ptr<QueueFile> file;
  std::string error;
  HRESULT hr = QueueFileOf(queue_id, &file, &error);
  if (hr != MQ_OK) return hr;
  uint8_t message_id[PROPID_M_MSGID_SIZE];
  NewMessageId(message_id);
  // A recoverable send's commit syncs the log before it returns
  // (synchronous=FULL), and so do the writes that share it.
  WriteBatch::Write write;
  write.make = [&](Connection* conn) { return AppendRow(conn, queue_id, m, message_id); };
  write.durable = m.delivery == MQMSG_DELIVERY_RECOVERABLE;
  // Kept whole, never used (DESIGN.md note 15); by the sends to the disk
  // file alone: an express send adds no page there, and goes in on a full
  // disk (DESIGN.md note 16).
  if (m.delivery == MQMSG_DELIVERY_RECOVERABLE) {
    write.reserve = reserve();
  } else {
    write.changes = WriteBatch::Write::Changes::kExpressFile;
  }
  write.deadline_ns = DefaultLockDeadline();
  write.timed_out = MQ_ERROR_MESSAGE_STORAGE_FAILED;  // as SQLite's own wait ends
  hr = file->writes.Make(file->pool, write_locks(), queue_id, &write);
  if (hr == MQ_ERROR_QUEUE_DELETED) ForgetQueue(queue_id);
  return hr;
}

HRESULT Store::TakeFirst(int64_t queue_id, bool remove, const TakeLimits& limits,
                         const std::function<HRESULT(const MessageView&)>& take, uint64_t lock_deadline_ns) {
  std::shared_ptr<QueueFile> file;
  std::string error;
  HRESULT hr = QueueFileOf(queue_id, &file, &error);
  // A queue whose file is gone has no message; the caller asks the catalog
  // whether it was deleted.
  if (hr == MQ_ERROR_QUEUE_DELETED) return MQ_ERROR_MESSAGE_NOT_FOUND;
  if (hr != MQ_OK) return hr;
  // A peek reads without a write lock and deletes nothing.
  if (!remove) {
    ConnectionLease conn(file->pool, lock_deadline_ns);
    if (conn.status() != MQ_OK) return conn.status();
    bool fits = false, in_express = false;
    int64_t id = 0;
    return LookAtHead(conn.get(), queue_id, limits, take, &fits, &id, &in_express);
  }
  // The look and the delete are one write transaction, under the queue's
  // write lock, so two takers never see the same head (DESIGN.md notes 1
  // and 8); it may be shared with the process's other writes to the queue.
  WriteBatch::Write write;
  write.make = [&](Connection* conn) {
    assert(sqlite3_get_autocommit(conn->db) == 0);
    bool fits = false, in_express = false;
    int64_t id = 0;
    int64_t message_bytes = 0;
    auto take_noting_size = [&take, &message_bytes](const MessageView& m) {
      message_bytes = int64_t(m.body_size) + int64_t(m.label_units) * int64_t(sizeof(char16_t));
      return take(m);
    };
    HRESULT taken = LookAtHead(conn, queue_id, limits, take_noting_size, &fits, &id, &in_express);
    if (taken != MQ_OK || !fits) return taken;
    if (!in_express) conn->wrote_disk = true;
    sqlite3_stmt* d = conn->stmt[in_express ? kDeleteExpressRow : kDeleteRow];
    sqlite3_bind_int64(d, 1, id);
    int rc = conn->Note(sqlite3_step(d));
    sqlite3_reset(d);
    if (rc != SQLITE_DONE) return StatusOf(rc);  // the failed delete was undone
    rc = GiveBackSpaceInSteps(conn, queue_id, in_express, message_bytes / conn->page_size);
    if (rc != SQLITE_DONE) {
      // The delete went well but the receive fails: the transaction, which
      // other writes may share, must not keep it, or the message would be
      // gone unreceived. Ending it makes each of its writes be made again
      // alone (WriteBatch), this one failing with the message kept.
      conn->Run(kRollback);
      return StatusOf(rc);
    }
    // The head was the first key of its band; when it was the last one too,
    // the band is empty now and its next message starts it again.
    int band = MQ_MAX_PRIORITY - int((id & kQueueKeyMask) >> kPriorityShift);
    if (conn->known.valid && conn->known.last_in_band[band] == id) {
      conn->known.last_in_band[band] = KnownQueueFile::kEmpty;
    }
    return MQ_OK;
  };
  write.deadline_ns = lock_deadline_ns;
  write.timed_out = MQ_ERROR_IO_TIMEOUT;
  // Taking a message is what frees space: on a full disk it may use the
  // reserve (DESIGN.md note 15).
  write.reserve = reserve();
  write.may_use_reserve = true;
  write.changes = WriteBatch::Write::Changes::kFileOfTheHead;
  return file->writes.Make(file->pool, write_locks(), queue_id, &write);
}

}  // namespace mqlocal
