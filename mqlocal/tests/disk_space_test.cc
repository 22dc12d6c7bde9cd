// The disk space held for the receives: a send allocates the blocks of the
// pages it adds before they leave the journal, a send that adds a page
// makes the reserve whole first, and a write that finds the disk full is
// made again after the journal was begun again, then with the reserve given
// back. The full disk itself is tests/hardening/full_disk.sh.
#include "store/clock.h"
#include "store/disk_space.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "store/connection.h"
#include "store/filename.h"
#include "store/statements.h"
#include "store/store.h"
#include "store/tuning.h"
#include "store/write_batch.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kQueue = "private$\\space";

class DiskSpace : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
    queue_db_ = mqlocal::QueueDatabasePath(store_dir_, 1);  // the first queue made
    reserve_path_ = mqlocal::StoreFilePath(store_dir_, mqlocal::kReserveFile);
  }
  struct stat Stat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
  }
  // Recoverable: those go to the queue's file on the disk, express messages
  // to its express file in memory (DESIGN.md note 16).
  HRESULT SendToDisk(QUEUEHANDLE q, const std::string& body) {
    return SendBody(q, body, nullptr, MQ_DEFAULT_PRIORITY, MQMSG_DELIVERY_RECOVERABLE);
  }
  bool ReserveWhole() {
    struct stat st = Stat(reserve_path_);
    return st.st_size == mqlocal::SpaceReserve::kBytes && int64_t(st.st_blocks) * 512 >= st.st_size;
  }
  std::string queue_db_, reserve_path_;
};

// The reserve is a store file like every other: one others may read makes
// the store refused, and is left as it was.
TEST_F(DiskSpace, AReserveOthersMayReadIsRefused) {
  ASSERT_EQ(chmod(reserve_path_.c_str(), 0640), 0);
  std::unique_ptr<mqlocal::Store> store;
  std::string error;
  EXPECT_EQ(mqlocal::Store::Open(store_dir_, &store, &error), MQ_ERROR_SERVICE_NOT_AVAILABLE);
  EXPECT_NE(error.find("reserve has mode 0640"), std::string::npos) << error;
  EXPECT_EQ(Stat(reserve_path_).st_mode & 07777, 0640u);
}

// The pages of a send stay in the journal until a checkpoint copies them
// into the file; their blocks there are had before the send returns, so
// that the checkpoint needs none. Once a drained queue gave its pages back
// and its checkpoint cut the file, the pages it grows again get their
// blocks again.
TEST_F(DiskSpace, SendsAllocateTheBlocksOfThePagesTheyAdd) {
  constexpr int64_t kKeptPages = 8;  // a drained queue keeps fewer free pages for its next sends
  const int64_t empty = QueryDatabase(queue_db_, "PRAGMA page_count");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a new queue" : "a queue drained and cut");
    QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
    int64_t pages = empty;
    for (int i = 0; i < 60; ++i) {
      ASSERT_EQ(SendToDisk(q, std::string(4000, char('a' + i % 26))), MQ_OK);
      pages = QueryDatabase(queue_db_, "PRAGMA page_count");
      struct stat st = Stat(queue_db_);
      ASSERT_GE(int64_t(st.st_blocks) * 512, pages * 8192) << "send " << i << ": " << pages << " pages";
    }
    MQCloseQueue(q);
    ASSERT_GT(pages, empty + 20);
    // Still in the journal: what was checked is the room of pages not yet
    // written to the file.
    EXPECT_GT(Stat(queue_db_ + "-wal").st_size, (pages - empty) * 8192);
    q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(ReceiveOne(q, 0).status, MQ_OK);
    MQCloseQueue(q);
    ASSERT_LE(QueryDatabase(queue_db_, "PRAGMA page_count"), empty + 2 + kKeptPages);
    // Small messages through, until the journal's own checkpoint (the
    // runtime's, as another connection's would tell) cuts the file.
    QUEUEHANDLE sender = OpenOrFail(kQueue, MQ_SEND_ACCESS);
    q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
    for (int i = 0; i < 1000 && Stat(queue_db_).st_size > (empty + 2 + kKeptPages) * 8192; ++i) {
      ASSERT_EQ(SendToDisk(sender, "small"), MQ_OK);
      ASSERT_EQ(ReceiveOne(q, 0).status, MQ_OK);
    }
    MQCloseQueue(q);
    MQCloseQueue(sender);
    ASSERT_LE(Stat(queue_db_).st_size, (empty + 2 + kKeptPages) * 8192) << "the file was not cut";
  }
}

// Opening the store makes the reserve whole. A send that adds no page does
// not look at it; the next that adds one makes it whole before its pages,
// even when the page lies within the blocks allocated ahead. Without the
// known file every send makes it whole.
TEST_F(DiskSpace, ASendThatAddsAPageMakesTheReserveWholeFirst) {
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);  // the runtime opens the store
  ASSERT_EQ(SendToDisk(q, "small"), MQ_OK);
  ASSERT_TRUE(ReserveWhole());
  ASSERT_EQ(truncate(reserve_path_.c_str(), 0), 0);  // as a receive on a full disk gives it back
  const int64_t pages = QueryDatabase(queue_db_, "PRAGMA page_count");
  ASSERT_EQ(SendToDisk(q, "small"), MQ_OK);
  ASSERT_EQ(QueryDatabase(queue_db_, "PRAGMA page_count"), pages);
  if (mqlocal::TuningOn(mqlocal::Tuning::kKnownFile)) {
    EXPECT_EQ(Stat(reserve_path_).st_size, 0) << "a send that added no page made the reserve";
  } else {
    EXPECT_TRUE(ReserveWhole()) << "without the known file, a send left the reserve as it found it";
    ASSERT_EQ(truncate(reserve_path_.c_str(), 0), 0);
  }
  for (int i = 0; i < 10 && QueryDatabase(queue_db_, "PRAGMA page_count") == pages; ++i) {
    ASSERT_EQ(SendToDisk(q, std::string(4000, 'x')), MQ_OK);
  }
  MQCloseQueue(q);
  ASSERT_GT(QueryDatabase(queue_db_, "PRAGMA page_count"), pages);
  EXPECT_TRUE(ReserveWhole());
}

// How a write that finds the disk full is made again: one attempt more
// once the journal began again, and, for a taker, one more with the reserve
// given back (and taken back after); each attempt after the first frees
// pages without zeros written over them.
TEST_F(DiskSpace, AWriteThatFindsTheDiskFullIsMadeAgain) {
  struct Case {
    const char* what;
    int fulls;         // attempts that find the disk full before one that does not
    bool taker;        // the write may use the reserve
    int attempts;      // made in all
    int result;        // what MakeAgainWhenFull returns
    bool released_at;  // the last attempt ran with the reserve given back
  } cases[] = {
      {"room at once", 0, true, 1, SQLITE_OK, false},
      {"room once the journal began again", 1, true, 2, SQLITE_OK, false},
      {"room with the reserve", 2, true, 3, SQLITE_OK, true},
      {"no room even with the reserve", 5, true, 3, SQLITE_FULL, true},
      {"no reserve given", 2, false, 2, SQLITE_FULL, false},
      {"another failure is not made again", -1, true, 1, SQLITE_IOERR, false},
  };
  std::string error;
  std::unique_ptr<mqlocal::SpaceReserve> reserve = mqlocal::SpaceReserve::Open(store_dir_, &error);
  ASSERT_TRUE(reserve) << error;
  mqlocal::ConnectionPool pool(queue_db_, false, ExpressFilePath(store_dir_, 1), 1024);
  std::unique_ptr<mqlocal::Connection> conn;
  ASSERT_EQ(pool.Acquire(mqlocal::DefaultLockDeadline(), &conn, &error), MQ_OK) << error;
  auto secure_delete = [&] {
    int rc;
    int64_t mode = -1;
    mqlocal::QueryInt(conn->db, "PRAGMA secure_delete", &mode, &rc);
    return mode;
  };
  const int64_t secure_at_start = secure_delete();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(reserve->Refill());
    int attempts = 0;
    bool released = false;
    int rc = mqlocal::MakeAgainWhenFull(conn.get(), c.taker ? reserve.get() : nullptr, [&] {
      ++attempts;
      released = Stat(reserve_path_).st_size == 0;
      EXPECT_EQ(conn->short_of_space, attempts > 1);
      EXPECT_EQ(secure_delete(), attempts > 1 ? 2 : secure_at_start) << "attempt " << attempts;
      if (c.fulls < 0) return SQLITE_IOERR;
      return attempts <= c.fulls ? SQLITE_FULL : SQLITE_OK;
    });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(released, c.released_at);
    EXPECT_FALSE(conn->short_of_space);
    EXPECT_EQ(secure_delete(), secure_at_start);
    // A reserve given back is taken back at once where the disk has room.
    EXPECT_TRUE(ReserveWhole());
  }
  pool.Release(std::move(conn));
}

// In a process's batch of writes, a transaction that finds the disk full is
// made again with the reserve given back only when every write in it is a
// taker's: a send never has it.
TEST_F(DiskSpace, OnlyTakersInABatchUseTheReserve) {
  std::string error;
  std::unique_ptr<mqlocal::SpaceReserve> reserve = mqlocal::SpaceReserve::Open(store_dir_, &error);
  ASSERT_TRUE(reserve) << error;
  mqlocal::ConnectionPool pool(queue_db_, false, ExpressFilePath(store_dir_, 1), 1024);
  mqlocal::WriteBatch writes;
  for (bool taker : {false, true}) {
    SCOPED_TRACE(taker ? "a receive" : "a send");
    ASSERT_TRUE(reserve->Refill());
    int made = 0;
    bool released = false;
    mqlocal::WriteBatch::Write w;
    // Each attempt finds the disk full, as SQLite ends a statement that
    // does: the transaction rolled back.
    w.make = [&](mqlocal::Connection* conn) {
      ++made;
      released = released || Stat(reserve_path_).st_size == 0;
      conn->Note(SQLITE_FULL);
      conn->Run(mqlocal::kRollback);
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    };
    w.reserve = reserve.get();
    w.may_use_reserve = taker;
    w.deadline_ns = mqlocal::DefaultLockDeadline();
    EXPECT_EQ(writes.Make(pool, nullptr, 1, &w), MQ_ERROR_MESSAGE_STORAGE_FAILED);
    EXPECT_EQ(made, taker ? 3 : 2);
    EXPECT_EQ(released, taker);
  }
}

}  // namespace
}  // namespace mqlocal_test
