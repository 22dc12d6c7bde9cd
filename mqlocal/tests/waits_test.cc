// Waits are bounded by what the caller asked, and cost nothing once no one
// waits: the store's write lock held by another process, a store made anew
// under a blocked receiver, a receiver killed in its sleep.
#include <time.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/format_name.h"
#include "store/filename.h"
#include "store/store.h"
#include "store/write_locks.h"

#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

using namespace std::chrono_literals;

const std::string kQueue = "private$\\waits";
const std::string kFormatName = "DIRECT=OS:.\\private$\\waits";
constexpr int kGenerousMs = 30000;

class Waits : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
  }
  // Another process holding SQLite's write locks on the queue's files, its
  // disk file and its express file, until it is killed: an express send,
  // or a take while the disk file holds no message, locks the express file
  // alone (mqlocal/DESIGN.md note 16).
  std::unique_ptr<Child> HoldWriteLock() {
    auto holder = std::make_unique<Child>(std::vector<std::string>{
        MQRT_TEST_HELPER, "hold-write-lock", store_dir_ + "/queue-1.db", ExpressFilePath(store_dir_, 1)});
    std::string line;
    EXPECT_TRUE(holder->ReadLine(&line, kGenerousMs) && line == "locked") << line;
    return holder;
  }
};

long long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The id of a queue of the test's store.
int64_t QueueId(const std::string& dir, const std::string& path) {
  std::unique_ptr<mqlocal::Store> store;
  std::string error;
  mqlocal::QueueName name;
  int64_t id = -1;
  if (mqlocal::Store::Open(dir, &store, &error) == MQ_OK && mqlocal::ParseQueuePath(path, &name) == MQ_OK) {
    store->FindQueue(name.key, &id);
  }
  return id;
}

// While another process holds the queue's write lock, the store's own or
// SQLite's on the queue's file, a receive gives up at its own time-out (the
// lock wait would otherwise go on for many seconds), and takes the message
// once the lock is free.
TEST_F(Waits, ReceivesWaitForTheWriteLockNoLongerThanTheirTimeOut) {
  SendTo(kQueue, "behind the lock");
  const int64_t id = QueueId(store_dir_, kQueue);
  for (bool store_lock : {true, false}) {
    SCOPED_TRACE(store_lock ? "the store's write lock" : "SQLite's lock on the queue's file");
    std::unique_ptr<Child> sqlite_holder;
    pid_t lock_holder = -1;
    if (store_lock) {
      lock_holder = HoldQueueWriteLock(store_dir_, id);
      ASSERT_GT(lock_holder, 0) << "no process could take the queue's write lock";
    } else {
      sqlite_holder = HoldWriteLock();
    }
    QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
    for (uint32_t timeout_ms : {0u, 300u, 1500u}) {
      SCOPED_TRACE(timeout_ms);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(ReceiveOne(q, timeout_ms).status, MQ_ERROR_IO_TIMEOUT);
      long long took = ElapsedMs(start);
      EXPECT_GE(took, timeout_ms);
      EXPECT_LT(took, timeout_ms + 500);
    }
    // So too in a process of its own, whose first connection is made then.
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunProgram({MQLOCAL_CLI, "receive", kFormatName, "--timeout", "0"});
    EXPECT_LT(ElapsedMs(start), 2000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("MQ_ERROR_IO_TIMEOUT"), std::string::npos) << r.err;

    if (lock_holder > 0) {
      kill(lock_holder, SIGKILL);
      waitpid(lock_holder, nullptr, 0);
    } else {
      sqlite_holder->Kill();
      sqlite_holder->Wait(kGenerousMs);
    }
    Received m = ReceiveOne(q, 0);
    EXPECT_EQ(m.status, MQ_OK);
    EXPECT_EQ(m.body, "behind the lock");
    MQCloseQueue(q);
    SendTo(kQueue, "behind the lock");
  }
}

// A send waits for the write lock while it is taken for a moment, and fails
// with a status once it has been taken for longer than the stated bound.
TEST_F(Waits, SendsWaitForTheWriteLockUpToTheirBound) {
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  {
    auto holder = HoldWriteLock();
    std::thread release([&] {
      std::this_thread::sleep_for(1s);
      holder->Kill();
    });
    EXPECT_EQ(SendBody(q, "waited"), MQ_OK);
    release.join();
  }
  auto holder = HoldWriteLock();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendBody(q, "refused"), MQ_ERROR_MESSAGE_STORAGE_FAILED);
  long long took = ElapsedMs(start);
  EXPECT_GE(took, 5000);  // the bound mqlocal/README.md states
  EXPECT_LT(took, 8000);
  holder.reset();
  EXPECT_EQ(SendBody(q, "after"), MQ_OK);
  MQCloseQueue(q);
  EXPECT_EQ(ReceiveFrom(kQueue, 0).body, "waited");
  EXPECT_EQ(ReceiveFrom(kQueue, 0).body, "after");
}

// A writer killed while it holds a queue's write lock leaves it to the next
// writer at once: the lock is the store's, and the kernel hands a dead
// holder's lock on. Meanwhile the lock is really held: a receive with no
// time-out gives up although SQLite's own lock is free.
TEST_F(Waits, AWriterKilledHoldingTheWriteLockDoesNotWedgeTheQueue) {
  SendTo(kQueue, "before the kill");
  pid_t holder = HoldQueueWriteLock(store_dir_, QueueId(store_dir_, kQueue));
  ASSERT_GT(holder, 0) << "no process could take the queue's write lock";
  QUEUEHANDLE r = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  EXPECT_EQ(ReceiveOne(r, 0).status, MQ_ERROR_IO_TIMEOUT) << "the store did not take the queue's write lock";

  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  QUEUEHANDLE s = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendBody(s, "after the kill"), MQ_OK);
  // Far below the 5 s a wedged lock would cost.
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_EQ(ReceiveOne(r, 0).body, "before the kill");
  EXPECT_EQ(ReceiveOne(r, 0).body, "after the kill");
  MQCloseQueue(s);
  MQCloseQueue(r);
}

// A writer that waits for a queue's write lock tries it again, once its
// tries are slow, only after an unlock: every try goes through the kernel's
// lock on the list of the lock file's locks, which the writers of all queues
// share, and a writer that tried again and again held up every other
// queue's. With `quick-retry` off every try counts as slow. The holder keeps
// the lock through the sender's first spin, a sleep and the spin after it,
// and then dies, which moves no word: each spin may try twice, not the
// dozens of times its 50 us allow.
TEST_F(Waits, AWaitingWriterTriesTheLockAgainOnlyAfterAnUnlock) {
  pid_t holder = HoldQueueWriteLock(store_dir_, QueueId(store_dir_, kQueue));
  ASSERT_GT(holder, 0) << "no process could take the queue's write lock";
  SyscallCounts counts;
  RunResult sent;
  std::thread sender([&] {
    sent = RunCounted({MQRT_TEST_HELPER, "send", kFormatName, "1", "express"}, &counts,
                      {"MQLOCAL_TUNING_OFF=quick-retry"});
  });
  std::this_thread::sleep_for(400ms);
  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  sender.join();
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  ASSERT_GE(counts.ofd_lock_tries, 1) << "the counting shim left no report";
  EXPECT_LE(counts.ofd_lock_tries, 20) << "the sender tried the locks " << counts.ofd_lock_tries << " times";
  EXPECT_EQ(ReceiveFrom(kQueue, 0).body, "message 0");
}

// A store copied while a writer holds a queue's write lock (a backup of a
// live store, a snapshot, a virtual machine's disk after a crash): the copy
// holds no lock, and is written and read at once, by processes of its own,
// while the original's lock is still held.
TEST_F(Waits, AStoreCopiedWhileAWriteLockIsHeldIsWrittenAtOnce) {
  // Recoverable: express messages are in the store's memory, which a copy
  // of its directory does not take (mqlocal/DESIGN.md note 16).
  QUEUEHANDLE before = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  ASSERT_EQ(SendBody(before, "before the copy", nullptr, MQ_DEFAULT_PRIORITY, MQMSG_DELIVERY_RECOVERABLE), MQ_OK);
  MQCloseQueue(before);
  pid_t holder = HoldQueueWriteLock(store_dir_, QueueId(store_dir_, kQueue));
  ASSERT_GT(holder, 0) << "no process could take the queue's write lock";
  const std::string copy = store_dir_ + "-copy";
  std::filesystem::remove_all(copy);
  std::filesystem::copy(store_dir_, copy, std::filesystem::copy_options::recursive);
  const std::vector<std::string> in_copy = {"MQLOCAL_STORE=" + copy};

  RunResult checked = RunProgram({MQLOCAL_CLI, "check"}, "", in_copy);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  auto start = std::chrono::steady_clock::now();
  RunResult sent = RunProgram({MQLOCAL_CLI, "send", kFormatName, "--text", "in the copy"}, "", in_copy);
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  RunResult first = RunProgram({MQLOCAL_CLI, "receive", kFormatName, "--timeout", "0", "--raw"}, "", in_copy);
  RunResult second = RunProgram({MQLOCAL_CLI, "receive", kFormatName, "--timeout", "0", "--raw"}, "", in_copy);
  // Far below the 5 s that each write would wait for a lock held in the copy.
  EXPECT_LT(ElapsedMs(start), 3000);
  EXPECT_EQ(first.out, "before the copy") << first.err;
  EXPECT_EQ(second.out, "in the copy") << second.err;

  QUEUEHANDLE r = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  EXPECT_EQ(ReceiveOne(r, 0).status, MQ_ERROR_IO_TIMEOUT) << "the original's lock is no longer held";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(ReceiveOne(r, 0).body, "before the copy");
  MQCloseQueue(r);
  std::filesystem::remove_all(copy);
}

// A receive that waits behind another thread's write to its queue, which
// leads their writes and waits for the lock itself, still ends at its own
// time-out: it waits for the lock no longer than it would alone.
TEST_F(Waits, AReceiveWaitingBehindAnotherThreadsWriteEndsAtItsTimeOut) {
  pid_t holder = HoldQueueWriteLock(store_dir_, QueueId(store_dir_, kQueue));
  ASSERT_GT(holder, 0) << "no process could take the queue's write lock";
  QUEUEHANDLE s = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE r = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  std::thread sender([&] { EXPECT_EQ(SendBody(s, "behind the lock"), MQ_OK); });
  std::this_thread::sleep_for(100ms);  // the send waits for the lock, leading
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReceiveOne(r, 300).status, MQ_ERROR_IO_TIMEOUT);
  long long took = ElapsedMs(start);
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 800) << "the receive waited for the send's wait";

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  sender.join();
  EXPECT_EQ(ReceiveOne(r, 0).body, "behind the lock");
  MQCloseQueue(s);
  MQCloseQueue(r);
}

// Queues do not wait for each other: while one queue's write lock is held,
// by the store's lock or by SQLite's on its file, another queue is written
// and read at once, and the held queue refuses a receive with no time-out.
TEST_F(Waits, IndependentQueuesAreWrittenWhileAnotherIsLocked) {
  const std::string other = "private$\\waits-other";
  CreateQueue(other);
  const int64_t held_id = QueueId(store_dir_, kQueue);
  for (bool sqlite_lock : {false, true}) {
    SCOPED_TRACE(sqlite_lock ? "SQLite's lock on the queue's file" : "the store's write lock");
    std::unique_ptr<Child> sqlite_holder;
    pid_t lock_holder = -1;
    if (sqlite_lock) {
      sqlite_holder = HoldWriteLock();
    } else {
      lock_holder = HoldQueueWriteLock(store_dir_, held_id);
      ASSERT_GT(lock_holder, 0) << "no process could take the queue's write lock";
    }
    QUEUEHANDLE held = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
    EXPECT_EQ(ReceiveOne(held, 0).status, MQ_ERROR_IO_TIMEOUT);
    MQCloseQueue(held);
    auto start = std::chrono::steady_clock::now();
    SendTo(other, "not held up");
    EXPECT_EQ(ReceiveFrom(other, 0).body, "not held up");
    EXPECT_LT(ElapsedMs(start), 2000) << "the other queue waited for the held one";
    if (lock_holder > 0) {
      kill(lock_holder, SIGKILL);
      waitpid(lock_holder, nullptr, 0);
    }
  }
}

// A receiver blocked with no time-out while its store is removed and made
// anew notices, and takes a message sent to the new store.
TEST_F(Waits, BlockedReceiveGoesOnInAStoreMadeAnew) {
  Child receiver({MQRT_TEST_HELPER, "receive-one", kFormatName, "4294967295"});
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs) && line == "ready") << line;
  std::this_thread::sleep_for(300ms);
  std::filesystem::remove_all(store_dir_);
  CreateQueue(kQueue);
  RunResult sent = RunProgram({MQLOCAL_CLI, "send", kFormatName, "--text", "in the new store"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // Noticed at the receiver's next poll; it would otherwise wait for ever.
  ASSERT_TRUE(receiver.ReadLine(&line, 3000)) << "the receiver did not go on in the new store";
  EXPECT_EQ(line, "in the new store");
  EXPECT_EQ(receiver.Wait(kGenerousMs), 0);
}

// A sleeping receiver is woken by a send's futex call; once it has been
// killed, sends make that call no more.
TEST_F(Waits, SendsWakeLiveReceiversAndNoKilledOne) {
  SyscallCounts counts;
  {
    Child receiver({MQRT_TEST_HELPER, "receive-one", kFormatName, "4294967295"});
    std::string line;
    ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs) && line == "ready") << line;
    std::this_thread::sleep_for(300ms);  // asleep in its receive
    RunResult sent = RunCounted({MQRT_TEST_HELPER, "send", kFormatName, "1", "express"}, &counts);
    ASSERT_EQ(sent.exit_code, 0) << sent.out;
    EXPECT_GE(counts.futex_wakes, 1) << "no wake-up call for a sleeping receiver";
    ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs));
    EXPECT_EQ(line, "message 0");
  }
  {
    Child receiver({MQRT_TEST_HELPER, "receive-one", kFormatName, "4294967295"});
    std::string line;
    ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs) && line == "ready") << line;
    std::this_thread::sleep_for(300ms);
    receiver.Kill(SIGKILL);
    ASSERT_EQ(receiver.Wait(kGenerousMs), 128 + SIGKILL);
  }
  std::this_thread::sleep_for(500ms);  // longer than any sleep of the runtime's
  RunResult sent = RunCounted({MQRT_TEST_HELPER, "send", kFormatName, "5", "express"}, &counts);
  ASSERT_EQ(sent.exit_code, 0) << sent.out;
  EXPECT_EQ(counts.futex_wakes, 0) << "wake-up calls for a receiver that was killed";
}

}  // namespace
}  // namespace mqlocal_test
