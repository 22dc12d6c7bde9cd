// MQOpenQueue's checks, handle validation, receive sharing within a process,
// and deleted queues.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/filename.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kQueue = "private$\\orders";

class OpenClose : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
  }
};

struct ModeCase {
  uint32_t access;
  uint32_t share;
  HRESULT status;
};

TEST_F(OpenClose, AccessAndShareModes) {
  const ModeCase cases[] = {
      {MQ_RECEIVE_ACCESS, MQ_DENY_NONE, MQ_OK},
      {MQ_SEND_ACCESS, MQ_DENY_NONE, MQ_OK},
      {MQ_PEEK_ACCESS, MQ_DENY_NONE, MQ_OK},
      {MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE, MQ_OK},
      {MQ_RECEIVE_ACCESS | MQ_ADMIN_ACCESS, MQ_DENY_NONE, MQ_OK},
      {MQ_PEEK_ACCESS | MQ_ADMIN_ACCESS, MQ_DENY_NONE, MQ_OK},
      {MQ_SEND_ACCESS, MQ_DENY_RECEIVE_SHARE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {MQ_PEEK_ACCESS, MQ_DENY_RECEIVE_SHARE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {0, MQ_DENY_NONE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {MQ_ADMIN_ACCESS, MQ_DENY_NONE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {MQ_SEND_ACCESS | MQ_ADMIN_ACCESS, MQ_DENY_NONE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {MQ_SEND_ACCESS | MQ_RECEIVE_ACCESS, MQ_DENY_NONE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {MQ_RECEIVE_ACCESS | MQ_PEEK_ACCESS, MQ_DENY_NONE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {0x04, MQ_DENY_NONE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {0x100 | MQ_RECEIVE_ACCESS, MQ_DENY_NONE, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {MQ_RECEIVE_ACCESS, 2, MQ_ERROR_INVALID_PARAMETER},
      {MQ_SEND_ACCESS, 0xFFFFFFFF, MQ_ERROR_INVALID_PARAMETER},
  };
  std::u16string name = DirectName(kQueue);
  for (const ModeCase& c : cases) {
    QUEUEHANDLE q = nullptr;
    EXPECT_EQ(MQOpenQueue(name.c_str(), c.access, c.share, &q), c.status)
        << "access " << std::hex << c.access << " share " << c.share;
    EXPECT_EQ(q != nullptr, c.status == MQ_OK);
    if (q != nullptr) EXPECT_EQ(MQCloseQueue(q), MQ_OK);
  }
}

TEST_F(OpenClose, FailedOpenLeavesTheHandleAsItWas) {
  QUEUEHANDLE sentinel = reinterpret_cast<QUEUEHANDLE>(0x1234);
  struct Case {
    std::u16string name;
    uint32_t access;
    HRESULT status;
  } cases[] = {
      {DirectName("private$\\missing"), MQ_RECEIVE_ACCESS, MQ_ERROR_QUEUE_NOT_FOUND},
      {U16(".\\private$\\orders"), MQ_RECEIVE_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {U16("DIRECT=OS:far.away\\private$\\orders"), MQ_SEND_ACCESS, MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE},
      {DirectName(kQueue), 0x40, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
  };
  for (const Case& c : cases) {
    QUEUEHANDLE q = sentinel;
    EXPECT_EQ(MQOpenQueue(c.name.c_str(), c.access, MQ_DENY_NONE, &q), c.status);
    EXPECT_EQ(q, sentinel);
  }
  QUEUEHANDLE q = nullptr;
  EXPECT_EQ(MQOpenQueue(nullptr, MQ_SEND_ACCESS, MQ_DENY_NONE, &q), MQ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MQOpenQueue(DirectName(kQueue).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, nullptr), MQ_ERROR_INVALID_PARAMETER);
}

// Opens through one buffer rewritten between them, as a caller reusing its
// name buffer does: each open takes the name the buffer holds then, a
// longer or shorter one, a refused one among them, never the one before.
TEST_F(OpenClose, EachOpenParsesTheNameItIsGiven) {
  CreateQueue("private$\\orders2");
  CreateQueue("private$\\o");
  struct Step {
    std::u16string name;
    HRESULT status;
    std::string body;  // sent when the open succeeds
  } steps[] = {
      {DirectName(kQueue), MQ_OK, "1 to orders"},
      {DirectName("private$\\orders2"), MQ_OK, "2 to orders2"},
      {DirectName("private$\\o"), MQ_OK, "3 to o"},
      {U16("DIRECT=OS:far.away\\private$\\o"), MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE, ""},
      {DirectName("private$\\o"), MQ_OK, "4 to o"},
      {U16("DIRECT=OS:.\\private$\\o;journal"), MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION, ""},
      {DirectName(kQueue), MQ_OK, "5 to orders"},
  };
  std::vector<char16_t> buffer(128, u'x');
  for (const Step& step : steps) {
    std::copy(step.name.begin(), step.name.end(), buffer.begin());
    buffer[step.name.size()] = 0;
    QUEUEHANDLE q = nullptr;
    ASSERT_EQ(MQOpenQueue(buffer.data(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q), step.status)
        << std::string(step.name.begin(), step.name.end());
    if (q == nullptr) continue;
    EXPECT_EQ(SendBody(q, step.body), MQ_OK);
    EXPECT_EQ(MQCloseQueue(q), MQ_OK);
  }
  for (auto [queue, bodies] : {std::pair<std::string, std::vector<std::string>>{kQueue, {"1 to orders", "5 to orders"}},
                               {"private$\\orders2", {"2 to orders2"}},
                               {"private$\\o", {"3 to o", "4 to o"}}}) {
    for (const std::string& body : bodies) EXPECT_EQ(ReceiveFrom(queue, 0).body, body) << queue;
    EXPECT_EQ(ReceiveFrom(queue, 0).status, MQ_ERROR_IO_TIMEOUT) << queue;
  }
}

TEST_F(OpenClose, QueueNamesCompareWithoutCase) {
  QUEUEHANDLE send = OpenOrFail("PRIVATE$\\ORDERS", MQ_SEND_ACCESS);
  EXPECT_EQ(SendBody(send, "x"), MQ_OK);
  MQCloseQueue(send);
  Received r = ReceiveFrom("private$\\Orders", 0);
  EXPECT_EQ(r.status, MQ_OK);
  EXPECT_EQ(r.body, "x");
}

// Null, forged, closed and stale handles: refused by receive, send and close,
// never dereferenced.
TEST_F(OpenClose, InvalidHandlesAreRefused) {
  QUEUEHANDLE closed = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  ASSERT_EQ(MQCloseQueue(closed), MQ_OK);
  // The slot is reused by the next open; the old value must stay dead.
  QUEUEHANDLE reopened = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  QUEUEHANDLE live = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  uintptr_t v = reinterpret_cast<uintptr_t>(live);
  int on_stack = 0;
  const QUEUEHANDLE bad[] = {
      nullptr,
      closed,
      reinterpret_cast<QUEUEHANDLE>(v + 1),                     // another slot
      reinterpret_cast<QUEUEHANDLE>(v ^ (uintptr_t(1) << 30)),  // another generation
      reinterpret_cast<QUEUEHANDLE>(v ^ (uintptr_t(1) << 60)),  // another process's tag
      reinterpret_cast<QUEUEHANDLE>(&on_stack),
      reinterpret_cast<QUEUEHANDLE>(uintptr_t(-1)),
      reinterpret_cast<QUEUEHANDLE>(uintptr_t(1)),
  };
  for (QUEUEHANDLE h : bad) {
    if (h == reopened || h == live) continue;
    Received r = ReceiveOne(h, 0);
    EXPECT_EQ(r.status, MQ_ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(SendBody(h, "lost"), MQ_ERROR_INVALID_HANDLE) << h;
    EXPECT_EQ(MQCloseQueue(h), MQ_ERROR_INVALID_HANDLE) << h;
  }
  EXPECT_EQ(MQCloseQueue(live), MQ_OK);
  EXPECT_EQ(MQCloseQueue(live), MQ_ERROR_INVALID_HANDLE);
  // Nothing reached the queue through the bad handles.
  EXPECT_EQ(ReceiveOne(reopened, 0).status, MQ_ERROR_IO_TIMEOUT);
  EXPECT_EQ(MQCloseQueue(reopened), MQ_OK);
}

TEST_F(OpenClose, OperationsOutsideTheHandlesAccessAreDenied) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE peek = OpenOrFail(kQueue, MQ_PEEK_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  ASSERT_EQ(SendBody(send, "m"), MQ_OK);
  EXPECT_EQ(ReceiveOne(send, 0).status, MQ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReceiveOne(send, 0, MQ_ACTION_PEEK_CURRENT).status, MQ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReceiveOne(peek, 0).status, MQ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(SendBody(peek, "x"), MQ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(SendBody(receive, "x"), MQ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReceiveOne(peek, 0, MQ_ACTION_PEEK_CURRENT).body, "m");
  EXPECT_EQ(ReceiveOne(receive, 0, MQ_ACTION_PEEK_CURRENT).body, "m");
  EXPECT_EQ(ReceiveOne(receive, 0).body, "m");
  EXPECT_EQ(ReceiveOne(receive, 0).status, MQ_ERROR_IO_TIMEOUT);  // only one was sent
  for (QUEUEHANDLE q : {send, peek, receive}) EXPECT_EQ(MQCloseQueue(q), MQ_OK);
}

TEST_F(OpenClose, ExclusiveReceiveWithinOneProcess) {
  QUEUEHANDLE exclusive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE);
  QUEUEHANDLE q = nullptr;
  std::u16string name = DirectName(kQueue);
  EXPECT_EQ(MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q), MQ_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE, &q), MQ_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(q, nullptr);
  // Senders, peekers and other queues are not affected.
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE peek = OpenOrFail(kQueue, MQ_PEEK_ACCESS);
  CreateQueue("private$\\other");
  QUEUEHANDLE other = OpenOrFail("private$\\other", MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE);
  for (QUEUEHANDLE h : {send, peek, other}) EXPECT_EQ(MQCloseQueue(h), MQ_OK);

  ASSERT_EQ(MQCloseQueue(exclusive), MQ_OK);
  // Closing gives it up; and a shared receiver blocks a later exclusive open.
  QUEUEHANDLE shared = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  EXPECT_EQ(MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE, &q), MQ_ERROR_SHARING_VIOLATION);
  QUEUEHANDLE shared2 = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  EXPECT_EQ(MQCloseQueue(shared), MQ_OK);
  EXPECT_EQ(MQCloseQueue(shared2), MQ_OK);
  QUEUEHANDLE again = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE);
  EXPECT_EQ(MQCloseQueue(again), MQ_OK);
}

TEST_F(OpenClose, DeletedQueueIsNoticedByOpenHandles) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  ASSERT_EQ(SendBody(send, "before"), MQ_OK);
  DeleteQueue(kQueue);
  EXPECT_EQ(SendBody(send, "after"), MQ_ERROR_QUEUE_DELETED);
  EXPECT_EQ(ReceiveOne(receive, 0).status, MQ_ERROR_QUEUE_DELETED);
  QUEUEHANDLE q = nullptr;
  EXPECT_EQ(MQOpenQueue(DirectName(kQueue).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q), MQ_ERROR_QUEUE_NOT_FOUND);
  // A new queue of the same name is another queue: the old handles stay dead to it.
  CreateQueue(kQueue);
  EXPECT_EQ(SendBody(send, "late"), MQ_ERROR_QUEUE_DELETED);
  SendTo(kQueue, "fresh");
  EXPECT_EQ(ReceiveOne(receive, 0).status, MQ_ERROR_QUEUE_DELETED);
  EXPECT_EQ(ReceiveFrom(kQueue, 0).body, "fresh");
  EXPECT_EQ(MQCloseQueue(send), MQ_OK);
  EXPECT_EQ(MQCloseQueue(receive), MQ_OK);
}

// A store removed and made anew under the same path is the store from then
// on, for this process as for others; the old files are not written on.
TEST_F(OpenClose, StoreMadeAnewUnderTheSamePathIsUsed) {
  SendTo(kQueue, "old");
  std::filesystem::remove_all(store_dir_);
  CreateQueue(kQueue);
  EXPECT_EQ(ReceiveFrom(kQueue, 0).status, MQ_ERROR_IO_TIMEOUT);
  SendTo(kQueue, "new");
  RunResult r = RunProgram({MQLOCAL_CLI, "receive", "DIRECT=OS:.\\" + kQueue, "--raw"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "new");
}

// Handles opened before their store was removed and made anew never report
// a send into the old, deleted files: the first send finds out as its
// message goes in, later ones before; the receive handle goes on in the new
// store and never hands out what the old one held.
TEST_F(OpenClose, HandlesOfARemovedStoreNeverSendIntoIt) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  ASSERT_EQ(SendBody(send, "old"), MQ_OK);
  std::filesystem::remove_all(store_dir_);
  CreateQueue(kQueue);
  EXPECT_EQ(SendBody(send, "into the old files"), MQ_ERROR_QUEUE_DELETED);
  EXPECT_EQ(SendBody(send, "again"), MQ_ERROR_QUEUE_DELETED);
  SendTo(kQueue, "new");
  Received r = ReceiveOne(receive, 0);
  EXPECT_EQ(r.status, MQ_OK);
  EXPECT_EQ(r.body, "new");
  EXPECT_EQ(ReceiveFrom(kQueue, 0).status, MQ_ERROR_IO_TIMEOUT) << "a refused send is in the new store";
  EXPECT_EQ(MQCloseQueue(send), MQ_OK);
  EXPECT_EQ(MQCloseQueue(receive), MQ_OK);
}

// A receive on a handle of a removed store waits for the store to be made
// again and never makes it itself.
TEST_F(OpenClose, AReceiveNeverMakesARemovedStoreAnew) {
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  std::filesystem::remove_all(store_dir_);
  EXPECT_EQ(ReceiveOne(receive, 300).status, MQ_ERROR_IO_TIMEOUT);
  EXPECT_FALSE(std::filesystem::exists(store_dir_)) << "the receive made the store directory";
  EXPECT_EQ(MQCloseQueue(receive), MQ_OK);
}

// The databases replaced while the rest of the store stayed (its wake-up
// file among them) are noticed by the catalog's identity, looked at no more
// than every 100 ms: an open after that bound goes to the new database. (A
// queue file left in place would be taken back by the new catalog.)
TEST_F(OpenClose, DatabaseReplacedUnderAKeptWakeFileIsNoticed) {
  SendTo(kQueue, "old");
  const std::string queue_file = mqlocal::QueueDatabaseName(1);
  for (const std::string& f : {std::string(mqlocal::kDatabaseFile), std::string(mqlocal::kWalFile),
                               std::string(mqlocal::kShmFile), queue_file, queue_file + "-wal", queue_file + "-shm"}) {
    unlink(mqlocal::StoreFilePath(store_dir_, f.c_str()).c_str());
  }
  CreateQueue(kQueue);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  SendTo(kQueue, "new");
  RunResult r = RunProgram({MQLOCAL_CLI, "receive", "DIRECT=OS:.\\" + kQueue, "--raw", "--timeout", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "new");
}

// Each open reaches the store the environment names at that moment: another
// absolute MQLOCAL_STORE, or the same relative one from another directory.
TEST_F(OpenClose, EachOpenReachesTheStoreNamedThen) {
  std::string base = store_dir_ + "-named";
  std::string first = base + "/first", second = base + "/second";
  for (const std::string& dir : {first + "/rel", second + "/rel", base + "/absolute"}) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    RunResult made = RunProgram({MQLOCAL_CLI, "create", kQueue}, "", {"MQLOCAL_STORE=" + dir});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Step {
    std::string directory;  // to move to first, or empty
    std::string store;      // MQLOCAL_STORE for the open
    std::string expected;   // the store that must get the message
  };
  const Step steps[] = {
      {"", base + "/absolute", base + "/absolute"},
      {first, "rel", first + "/rel"},
      {second, "rel", second + "/rel"},
      {"", store_dir_, store_dir_},
  };
  for (const Step& step : steps) {
    if (!step.directory.empty()) ASSERT_EQ(chdir(step.directory.c_str()), 0);
    setenv("MQLOCAL_STORE", step.store.c_str(), 1);
    SendTo(kQueue, "to " + step.expected);
  }
  ASSERT_EQ(chdir(cwd), 0);
  setenv("MQLOCAL_STORE", store_dir_.c_str(), 1);
  for (const Step& step : steps) {
    RunResult got = RunProgram({MQLOCAL_CLI, "receive", "DIRECT=OS:.\\" + kQueue, "--raw", "--timeout", "0"}, "",
                               {"MQLOCAL_STORE=" + step.expected});
    EXPECT_EQ(got.exit_code, 0) << step.expected << ": " << got.err;
    EXPECT_EQ(got.out, "to " + step.expected);
  }
  std::filesystem::remove_all(base);
}

TEST_F(OpenClose, UnusableStoreDirectoryIsAClearError) {
  // A regular file where the store directory should be.
  std::string file = store_dir_ + "-file";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const std::string& dir : {file, file + "/below"}) {
    setenv("MQLOCAL_STORE", dir.c_str(), 1);
    QUEUEHANDLE q = nullptr;
    EXPECT_EQ(MQOpenQueue(DirectName(kQueue).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q), MQ_ERROR_SERVICE_NOT_AVAILABLE)
        << dir;
    EXPECT_EQ(q, nullptr);
  }
  unlink(file.c_str());
}

TEST_F(OpenClose, StoreIsPrivateToItsOwner) {
  SendTo(kQueue, "x");
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);  // creates the lock file
  struct stat st;
  ASSERT_EQ(stat(store_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"store.db", "store.db-wal", "wake", "locks"}) {
    std::string path = store_dir_ + "/" + f;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(MQCloseQueue(receive), MQ_OK);
}

}  // namespace
}  // namespace mqlocal_test
