// What the store accepts as its own, the modes of its files, how it fails
// when damaged, and the space it gives back.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/format_name.h"
#include "store/clock.h"
#include "store/key_layout.h"
#include "store/names.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kQueue = "private$\\safety";

// The store's clock, in milliseconds.
long long NowMs() { return static_cast<long long>(mqlocal::NowNs() / 1000000u); }

class StoreSafety : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::string error;
    ASSERT_EQ(mqlocal::PrepareStoreDirectory(store_dir_, &error), MQ_OK) << error;
    db_ = store_dir_ + "/store.db";
    queue_db_ = store_dir_ + "/queue-1.db";  // the first queue made
  }
  HRESULT OpenStore(std::string* error) {
    std::unique_ptr<mqlocal::Store> store;
    return mqlocal::Store::Open(store_dir_, &store, error);
  }
  // The first queue's express file, where SendMany's messages are.
  std::string ExpressDb() { return ExpressFilePath(store_dir_, 1); }
  int64_t Pages() { return QueryDatabase(ExpressDb(), "PRAGMA page_count"); }
  int64_t FreePages() { return QueryDatabase(ExpressDb(), "PRAGMA freelist_count"); }
  void SendMany(int count, size_t size) {
    QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
    for (int i = 0; i < count; ++i) ASSERT_EQ(SendBody(q, std::string(size, char('a' + i % 26))), MQ_OK);
    MQCloseQueue(q);
  }
  std::string db_, queue_db_;
};

TEST_F(StoreSafety, EveryStoreFileIsPrivateWhateverTheUmask) {
  // 0277 takes the owner's write bit from a plain 0600 creation (and root
  // would not notice); 0 would hand others read and write without the
  // explicit modes.
  for (mode_t mask : {mode_t(0277), mode_t(0)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TearDown();
    SetUp();
    mode_t old = umask(mask);
    CreateQueue(kQueue);
    SendTo(kQueue, "x");  // the runtime keeps its connection: -wal and -shm stay
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(store_dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the store directory";
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "queue-1.db", "queue-1.db-wal",
                             "queue-1.db-shm", "locks", "wake", "writelocks", "reserve"}) {
      std::string path = store_dir_ + "/" + name;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
      EXPECT_EQ(st.st_uid, geteuid()) << path;
    }
    EXPECT_EQ(QueryDatabase(db_, "PRAGMA application_id"), mqlocal::kStoreApplicationId);
    EXPECT_EQ(QueryDatabase(db_, "PRAGMA auto_vacuum"), 2) << "a new store gives back space by itself";
    EXPECT_EQ(QueryDatabase(queue_db_, "PRAGMA application_id"), mqlocal::kStoreApplicationId);
    EXPECT_EQ(QueryDatabase(queue_db_, "PRAGMA auto_vacuum"), 2) << "a queue file gives back space by itself";
  }
}

// The mapped files cut to nothing under a process that has them mapped:
// its sends and receives go on, exactly once and in order, and raise no
// signal (SIGBUS) from the lost pages; its receivers poll. Run in a child,
// so that a signal fails the case rather than the whole run.
TEST_F(StoreSafety, MappedFilesCutShortWhileInUseRaiseNoSignal) {
  for (const char* file : {"wake", "writelocks"}) {
    SCOPED_TRACE(file);
    TearDown();
    SetUp();
    CreateQueue(kQueue);
    std::string path = store_dir_ + "/" + file;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto send = [](const std::string& body) {
        QUEUEHANDLE q = nullptr;
        if (MQOpenQueue(DirectName(kQueue).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q) != MQ_OK) return false;
        bool sent = SendBody(q, body) == MQ_OK;
        return MQCloseQueue(q) == MQ_OK && sent;
      };
      auto receive = [](uint32_t timeout_ms) {
        QUEUEHANDLE q = nullptr;
        Received r{MQ_ERROR_INVALID_HANDLE, "", u"", 0, 0};
        if (MQOpenQueue(DirectName(kQueue).c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q) != MQ_OK) return r;
        r = ReceiveOne(q, timeout_ms);
        MQCloseQueue(q);
        return r;
      };
      // Mapped and used first, then cut.
      if (!send("before") || receive(0).body != "before") _exit(1);
      if (truncate(path.c_str(), 0) != 0) _exit(2);
      if (!send("one") || !send("two")) _exit(3);
      if (receive(1000).body != "one" || receive(1000).body != "two") _exit(4);
      if (receive(50).status != MQ_ERROR_IO_TIMEOUT) _exit(5);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
        << "1: the first pair, 2: the cut, 3: the sends after it, 4: their receives, 5: the empty receive";
  }
}

TEST_F(StoreSafety, DatabasesThatAreNotStoresAreLeftByteForByte) {
  const std::string ours = std::to_string(mqlocal::kStoreApplicationId);
  const struct {
    const char* what;
    std::string sql;
    const char* says;
  } cases[] = {
      {"another program's table", "CREATE TABLE t(x); INSERT INTO t VALUES(1);", "not a queue store"},
      {"another program's table, WAL mode", "PRAGMA journal_mode=WAL; CREATE TABLE t(x);", "not a queue store"},
      {"nothing but a user_version", "PRAGMA user_version=1;", "not a queue store"},
      {"another program's application id", "PRAGMA application_id=1234;", "application_id 0x000004D2"},
      {"the earliest schema and one more table",
       std::string(kEarliestReleaseSchema) + "CREATE TABLE extra(x); PRAGMA user_version=1;", "not a queue store"},
      {"the earliest schema, unmarked, at version 2", std::string(kEarliestReleaseSchema) + "PRAGMA user_version=2;",
       "not a queue store"},
      {"a store of a newer release",
       std::string(kEarliestReleaseSchema) + "PRAGMA application_id=" + ours + "; PRAGMA user_version=3;",
       "written by a newer release (schema 3)"},
      {"a store at schema version -5",
       std::string(kEarliestReleaseSchema) + "PRAGMA application_id=" + ours + "; PRAGMA user_version=-5;",
       "schema version -5, which no release writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(db_.c_str());
    MakeDatabase(db_, c.sql);
    std::string before = FileBytes(db_);
    ASSERT_FALSE(before.empty());
    std::string error;
    EXPECT_EQ(OpenStore(&error), MQ_ERROR_SERVICE_NOT_AVAILABLE);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find(db_), std::string::npos) << error;
    QUEUEHANDLE q = nullptr;
    EXPECT_EQ(MQOpenQueue(DirectName(kQueue).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q),
              MQ_ERROR_SERVICE_NOT_AVAILABLE);
    EXPECT_TRUE(FileBytes(db_) == before) << "the file was changed";
  }
}

TEST_F(StoreSafety, EarliestReleaseStoreIsMarkedAndServed) {
  // A queue and one message as the earliest release wrote them: queue id 1,
  // priority 3, first of its band.
  const int64_t key = (int64_t(1) << 40) | (int64_t(7 - 3) << 37);
  MakeDatabase(db_, std::string("PRAGMA page_size=8192; PRAGMA journal_mode=WAL;") + kEarliestReleaseSchema +
                        "INSERT INTO queues(name_key, path, label, created_time) VALUES('private$\\safety',"
                        " 'private$\\safety', '', 0);"
                        "INSERT INTO messages VALUES(" +
                        std::to_string(key) +
                        ", 3, 0, 0, 0, 0, zeroblob(20), zeroblob(20), x'', CAST('kept' AS BLOB));"
                        "PRAGMA user_version=1;");
  ASSERT_EQ(QueryDatabase(db_, "PRAGMA application_id"), 0);
  Received r = ReceiveFrom(kQueue, 0);
  EXPECT_EQ(r.status, MQ_OK);
  EXPECT_EQ(r.body, "kept");
  EXPECT_EQ(QueryDatabase(db_, "PRAGMA application_id"), mqlocal::kStoreApplicationId);
  EXPECT_EQ(QueryDatabase(db_, "PRAGMA user_version"), mqlocal::kSchemaVersion);
}

TEST_F(StoreSafety, ProcessesMakingAndOpeningAStoreAtOnceAllGetIn) {
  // A fresh store made by whichever process comes first, the others waiting
  // for it; then processes opening an existing store while others write.
  constexpr int kProcesses = 12;
  for (bool fresh : {true, false}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(fresh ? "fresh" : "existing") + " store, round " + std::to_string(round));
      TearDown();
      SetUp();
      if (!fresh) CreateQueue(kQueue);
      std::vector<std::unique_ptr<Child>> children;
      for (int i = 0; i < kProcesses; ++i) {
        std::vector<std::string> argv = {MQLOCAL_CLI, "create", kQueue + std::to_string(i)};
        if (!fresh) argv = {MQLOCAL_CLI, "send", "DIRECT=OS:.\\" + kQueue, "--text", "x"};
        children.push_back(std::make_unique<Child>(argv, "", true));
      }
      for (auto& c : children) {
        c->ReadAll(30000);
        EXPECT_EQ(c->Wait(30000), 0) << c->err();
      }
    }
  }
}

TEST_F(StoreSafety, DamageIsAStorageFailureNeverAnEmptyQueue) {
  // The damaged page: the index of queue names (every open looks there),
  // the messages table's root (every receive and send goes through it), its
  // first leaf (the head of the queue) or its last (where a send appends).
  const struct {
    const char* what;
    const char* page;  // SQL giving the page number
    bool open_fails, receive_fails, send_fails;
    bool in_queue_file;  // else in the catalog
  } cases[] = {
      {"queue names", "SELECT rootpage FROM sqlite_master WHERE tbl_name = 'queues' AND type = 'index'", true, false,
       false, false},
      {"root", "SELECT rootpage FROM sqlite_master WHERE name = 'messages'", false, true, true, true},
      {"first leaf", "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf' ORDER BY path LIMIT 1",
       false, true, false, true},
      {"last leaf",
       "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1", false,
       false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    CreateQueue(kQueue);
    {
      // Filled through a store object of its own, closed before the damage,
      // so that no page of the store is cached in this process; recoverable,
      // so that the messages are in the queue's file on the disk.
      std::unique_ptr<mqlocal::Store> store;
      std::string error;
      ASSERT_EQ(mqlocal::Store::Open(store_dir_, &store, &error), MQ_OK) << error;
      mqlocal::QueueName name;
      ASSERT_EQ(mqlocal::ParseQueuePath(kQueue, &name), MQ_OK);
      int64_t id;
      ASSERT_EQ(store->FindQueue(name.key, &id), MQ_OK);
      std::string body(1000, 'm');
      mqlocal::OutgoingMessage m;
      m.body = reinterpret_cast<const uint8_t*>(body.data());
      m.body_size = uint32_t(body.size());
      m.delivery = MQMSG_DELIVERY_RECOVERABLE;
      for (int i = 0; i < 300; ++i) ASSERT_EQ(store->Append(id, m), MQ_OK);
    }
    const std::string& file = c.in_queue_file ? queue_db_ : db_;
    int64_t page = QueryDatabase(file, c.page);
    ASSERT_GT(page, 1);
    OverwritePage(file, page, 0xFF);

    QUEUEHANDLE q = nullptr;
    HRESULT opened = MQOpenQueue(DirectName(kQueue).c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q);
    if (c.open_fails) {
      EXPECT_EQ(opened, MQ_ERROR_MESSAGE_STORAGE_FAILED) << std::hex << opened;
      continue;
    }
    ASSERT_EQ(opened, MQ_OK) << std::hex << opened;
    long long start = NowMs();
    Received r = ReceiveOne(q, 3000);
    long long took = NowMs() - start;
    MQCloseQueue(q);
    if (c.receive_fails) {
      EXPECT_EQ(r.status, MQ_ERROR_MESSAGE_STORAGE_FAILED) << std::hex << r.status;
      EXPECT_LT(took, 1500) << "the receive waited as if the queue were empty";
    } else {
      EXPECT_EQ(r.status, MQ_OK) << std::hex << r.status;
    }
    q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
    HRESULT sent = SendBody(q, "after the damage");
    MQCloseQueue(q);
    if (c.send_fails) EXPECT_EQ(sent, MQ_ERROR_MESSAGE_STORAGE_FAILED) << std::hex << sent;
  }
}

// A deleted queue's file goes at once, and a handle still open on it, whose
// connection holds the removed file, writes nothing there. (What an opening
// does with files left behind: catalog_test.cc.)
TEST_F(StoreSafety, DeletedQueuesFilesGoAtOnce) {
  CreateQueue(kQueue);
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  ASSERT_EQ(SendBody(q, "before"), MQ_OK);
  DeleteQueue(kQueue);
  struct stat st;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_NE(lstat((queue_db_ + suffix).c_str(), &st), 0) << queue_db_ << suffix << " is still there";
  }
  EXPECT_EQ(SendBody(q, "after"), MQ_ERROR_QUEUE_DELETED);
  MQCloseQueue(q);
}

// A band's keys go on from its last message and start again at the band's
// first key once it is drained, so that a queue in use for ever never runs
// out of keys; a sender that knows the last key from its own last write
// follows the receives that empty the band and those that do not.
TEST_F(StoreSafety, KeysGoOnInTheirBandAndStartAgainWhenItIsDrained) {
  CreateQueue(kQueue);
  const int64_t first = mqlocal::BandLow(1, MQ_DEFAULT_PRIORITY);
  auto keys = [&] {
    return std::make_pair(QueryDatabase(ExpressDb(), "SELECT min(id) FROM messages"),
                          QueryDatabase(ExpressDb(), "SELECT max(id) FROM messages"));
  };
  SendTo(kQueue, "a");
  SendTo(kQueue, "b");
  EXPECT_EQ(keys(), std::make_pair(first, first + 1));
  ASSERT_EQ(ReceiveFrom(kQueue, 0).body, "a");  // "b" stays: the band is not empty
  SendTo(kQueue, "c");
  EXPECT_EQ(keys(), std::make_pair(first + 1, first + 2));
  ASSERT_EQ(ReceiveFrom(kQueue, 0).body, "b");
  ASSERT_EQ(ReceiveFrom(kQueue, 0).body, "c");  // drained
  SendTo(kQueue, "d");
  EXPECT_EQ(keys(), std::make_pair(first, first));
  EXPECT_EQ(ReceiveFrom(kQueue, 0).body, "d");
}

// A draining queue gives its space back as it goes, a bounded step per
// receive, once its free pages outnumber those in use: a queue that stays
// deep keeps them for the next sends, and no single receive rewrites a
// large part of the file (bench/run-drain shows the cost).
TEST_F(StoreSafety, DrainingAQueueGivesTheSpaceBackInSteps) {
  constexpr int kMessages = 3000;
  constexpr int64_t kStepPages = 16, kKeptPages = 8;  // the receive's step, and what a drained queue may keep
  CreateQueue(kQueue);
  const int64_t empty = Pages();
  SendMany(kMessages, 1000);
  const int64_t full = Pages();
  ASSERT_GT(full, empty + 300);
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  for (int i = 0; i < kMessages / 3; ++i) ASSERT_EQ(ReceiveOne(q, 0).status, MQ_OK);
  // A third taken: the free pages wait for new messages.
  EXPECT_GE(Pages(), full - 1);
  EXPECT_GT(FreePages(), 100);
  int64_t before = Pages(), largest_step = 0, shrunk_while_deep = 0;
  for (int i = kMessages / 3; i < kMessages; ++i) {
    ASSERT_EQ(ReceiveOne(q, 0).status, MQ_OK);
    const int64_t now = Pages();
    largest_step = std::max(largest_step, before - now);
    if (now < before && i < kMessages * 9 / 10) shrunk_while_deep = full - now;
    before = now;
  }
  MQCloseQueue(q);
  EXPECT_LE(largest_step, kStepPages) << "pages given back by one receive";
  EXPECT_GT(shrunk_while_deep, (full - empty) / 2) << "given back as the queue drained, not all at its end";
  EXPECT_LT(FreePages(), kKeptPages);
  EXPECT_LE(Pages(), empty + 2 + kKeptPages) << "empty " << empty << ", full " << full;
  // The file itself shrinks at the next checkpoint.
  EXPECT_EQ(QueryDatabase(ExpressDb(), "PRAGMA wal_checkpoint(TRUNCATE)"), 0);
  struct stat st;
  ASSERT_EQ(stat(ExpressDb().c_str(), &st), 0);
  EXPECT_LE(st.st_size, (empty + 2 + kKeptPages) * 8192);
}

// A drain of messages larger than a page leaves the file as
// small as a drain of small ones: each receive gives back at least the pages
// its own delete freed, and never more than the purge's step at once.
TEST_F(StoreSafety, DrainingLargeMessagesGivesTheirPagesBackToo) {
  constexpr int kMessages = 200;
  constexpr int64_t kKeptPages = 8, kMostPerReceive = 128;
  CreateQueue(kQueue);
  const int64_t empty = Pages();
  for (size_t size : {40000u, 100000u}) {
    SCOPED_TRACE(size);
    SendMany(kMessages, size);
    ASSERT_GT(Pages(), empty + kMessages * int64_t(size / 8192));
    QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
    int64_t before = Pages(), largest_step = 0;
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_EQ(ReceiveOne(q, 0).status, MQ_OK);
      largest_step = std::max(largest_step, before - Pages());
      before = Pages();
    }
    MQCloseQueue(q);
    EXPECT_LT(FreePages(), kKeptPages) << "free pages left in a drained file";
    EXPECT_LE(largest_step, kMostPerReceive) << "pages given back by one receive";
  }
}

// A message without a correlation id stores none: a row of a 4,000-byte
// body with a 17-character label (the library's own sends) is then small
// enough for two to share an 8 KiB page, so that a queue of them allocates
// and frees a page for every second message rather than for every one. Both
// read back as they were sent (the properties tests).
TEST_F(StoreSafety, AZeroCorrelationIdTakesNoRoomInTheRow) {
  CreateQueue(kQueue);
  const int64_t empty = Pages();
  const std::u16string label = u"ACK MSQ FROM JAVA";
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(SendBody(q, std::string(4000, 'a'), label.c_str()), MQ_OK);
  MQCloseQueue(q);
  EXPECT_LE(Pages() - empty, 55) << "pages for 100 messages";
  EXPECT_EQ(QueryDatabase(ExpressDb(), "SELECT count(*) FROM messages"), 100);
  EXPECT_EQ(QueryDatabase(ExpressDb(), "SELECT max(length(correlation_id)) FROM messages"), 0);
}

// The earliest release's store: 2,000 messages of one queue in store.db,
// which gives no page back by itself. Opening it moves the messages into the
// queue's file; compacting gives the catalog's pages back and turns on
// incremental vacuum there.
TEST_F(StoreSafety, CompactGivesBackTheSpaceOfAnEarliestReleaseStore) {
  const std::string earliest = std::string("PRAGMA page_size=8192; PRAGMA journal_mode=WAL;") + kEarliestReleaseSchema +
                               "INSERT INTO queues(name_key, path, label, created_time) VALUES('private$\\safety',"
                               " 'private$\\safety', '', 0); PRAGMA user_version=1;";
  MakeDatabase(db_, earliest);
  const int64_t empty = QueryDatabase(db_, "PRAGMA page_count");
  QueryDatabase(db_,
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)"
                " INSERT INTO messages SELECT (1 << 40) | (4 << 37) | i, 3, 0, 0, 0, 0, zeroblob(20),"
                " zeroblob(20), x'', randomblob(1000) FROM n");
  QueryDatabase(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);  // moves the messages
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(ReceiveOne(q, 0).status, MQ_OK);
  const int64_t drained = QueryDatabase(db_, "PRAGMA page_count");
  EXPECT_GT(drained, empty + 200) << "a store without incremental vacuum keeps its pages";

  std::unique_ptr<mqlocal::Store> store;
  std::string error;
  ASSERT_EQ(mqlocal::Store::Open(store_dir_, &store, &error), MQ_OK) << error;
  int64_t before = 0, after = 0;
  bool busy = true;
  ASSERT_EQ(store->Compact(&before, &after, &busy, &error), MQ_OK) << error;
  EXPECT_GE(before, drained * 8192);
  EXPECT_LE(after, before - 200 * 8192);
  EXPECT_FALSE(busy);
  EXPECT_EQ(QueryDatabase(db_, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(QueryDatabase(db_, "PRAGMA application_id"), mqlocal::kStoreApplicationId);
  struct stat st;
  ASSERT_EQ(stat(db_.c_str(), &st), 0);
  EXPECT_LE(st.st_size, (empty + 2) * 8192);

  // The queue, in its own file, gives the space back by itself.
  SendMany(1000, 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ReceiveOne(q, 0).status, MQ_OK);
  MQCloseQueue(q);
  EXPECT_LE(Pages(), 16);  // a drained queue keeps fewer than 8 free pages
}

// A store of schema version 1 keeps every message in store.db. Opening it
// moves each queue's messages into that queue's file, keeping their order,
// priorities and properties, and the queues' labels; a move stopped
// half-way (one queue's rows copied and committed in its file, the other's
// not, and nothing deleted from store.db) is finished by the next opener,
// with no message lost or repeated.
TEST_F(StoreSafety, SchemaOneStoreHasItsMessagesMovedIntoQueueFiles) {
  const std::string ours = std::to_string(mqlocal::kStoreApplicationId);
  // Keys of queue Q, priority P, arrival I.
  auto key = [](int q, int p, int i) { return std::to_string((int64_t(q) << 40) | (int64_t(7 - p) << 37) | i); };
  auto row = [&](int q, int p, int i, const std::string& body) {
    return "INSERT INTO messages VALUES(" + key(q, p, i) + ", " + std::to_string(p) +
           ", 0, 0, 0, 0, zeroblob(20), zeroblob(20), x'4C00', CAST('" + body + "' AS BLOB));";  // label u"L"
  };
  std::string rows = row(1, 3, 0, "a-low-1") + row(1, 3, 1, "a-low-2") + row(1, 6, 0, "a-high") + row(2, 3, 0, "b-1") +
                     row(2, 3, 1, "b-2");
  for (bool half_done : {false, true}) {
    SCOPED_TRACE(half_done ? "after a move stopped half-way" : "a first move");
    TearDown();
    SetUp();
    MakeDatabase(db_, std::string("PRAGMA page_size=8192; PRAGMA journal_mode=WAL;") + kEarliestReleaseSchema +
                          "INSERT INTO queues(name_key, path, label, created_time) VALUES"
                          " ('private$\\a', 'private$\\A', 'label of a', 0), ('private$\\b', 'private$\\b', '', 0);" +
                          rows + "PRAGMA application_id=" + ours + "; PRAGMA user_version=1;");
    if (half_done) {
      // Queue a's file made as the move makes it, and its first rows
      // copied there, as by a process that died before deleting them from
      // store.db.
      {
        std::unique_ptr<mqlocal::Store> scratch;
        std::string error;
        const std::string other = store_dir_ + "-other";
        ASSERT_EQ(mqlocal::PrepareStoreDirectory(other, &error), MQ_OK) << error;
        ASSERT_EQ(mqlocal::Store::Open(other, &scratch, &error), MQ_OK) << error;
        mqlocal::QueueName name;
        ASSERT_EQ(mqlocal::ParseQueuePath("private$\\a", &name), MQ_OK);
        ASSERT_EQ(scratch->CreateQueue(name, ""), MQ_OK);
        ASSERT_EQ(QueryDatabase(other + "/queue-1.db", "PRAGMA wal_checkpoint(TRUNCATE)"), 0);
        scratch.reset();
        std::filesystem::copy_file(other + "/queue-1.db", queue_db_);
        chmod(queue_db_.c_str(), 0600);
        std::filesystem::remove_all(other);
      }
      QueryDatabase(queue_db_, row(1, 3, 0, "a-low-1"));
      QueryDatabase(queue_db_, row(1, 6, 0, "a-high"));
      ASSERT_EQ(QueryDatabase(queue_db_, "SELECT count(*) FROM messages"), 2);
    }
    std::vector<mqlocal::QueueSummary> queues;
    {
      std::unique_ptr<mqlocal::Store> store;
      std::string error;
      ASSERT_EQ(mqlocal::Store::Open(store_dir_, &store, &error), MQ_OK) << error;
      ASSERT_EQ(store->ListQueues(&queues), MQ_OK);
    }
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_EQ(queues[0].path, "private$\\A");
    EXPECT_EQ(queues[0].label, "label of a");
    EXPECT_EQ(queues[0].messages, 3);
    EXPECT_EQ(queues[1].messages, 2);
    EXPECT_EQ(QueryDatabase(db_, "PRAGMA user_version"), mqlocal::kSchemaVersion);
    EXPECT_EQ(QueryDatabase(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'messages'"), 0);
    for (const char* expected : {"a-high", "a-low-1", "a-low-2"}) {
      Received r = ReceiveFrom("private$\\a", 0);
      EXPECT_EQ(r.status, MQ_OK);
      EXPECT_EQ(r.body, expected);
      EXPECT_EQ(r.label, u"L");
    }
    EXPECT_EQ(ReceiveFrom("private$\\a", 0).status, MQ_ERROR_IO_TIMEOUT);
    EXPECT_EQ(ReceiveFrom("private$\\b", 0).body, "b-1");
    EXPECT_EQ(ReceiveFrom("private$\\b", 0).body, "b-2");
  }
}

}  // namespace
}  // namespace mqlocal_test
