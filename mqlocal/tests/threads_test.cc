// Many threads of one process on one queue.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/connection.h"
#include "store/tuning.h"
#include "store/write_batch.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kQueue = "private$\\threads";
using namespace std::chrono_literals;

class Threads : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
  }
};

// Threads writing one queue pass its write lock from one to the next: none
// sleeps in SQLite's wait for the lock, which they would do many thousands
// of times were each to ask SQLite first.
TEST_F(Threads, WritersOfOneQueueAreHandedTheLockWithoutSleeping) {
  constexpr int kThreads = 8, kPairs = 300;
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  SendBody(send, "warm-up");
  ReceiveOne(receive, 0);
  const uint64_t before = mqlocal::BusyWaitCount();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPairs; ++i) {
        if (SendBody(send, "pair") != MQ_OK || ReceiveOne(receive, 5000).status != MQ_OK) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const uint64_t waits = mqlocal::BusyWaitCount() - before;
  MQCloseQueue(send);
  MQCloseQueue(receive);
  EXPECT_EQ(failures.load(), 0);
  // 4,800 writes; a stray wait (another process's look at the file) is
  // tolerated, a wait for each other is not.
  EXPECT_LE(waits, uint64_t(kThreads * kPairs * 2 / 100)) << waits << " sleeps in SQLite's busy handler";
}

// Writes of several threads to one queue that wait at the same moment share
// one transaction, and every message is kept once, each sender's in the
// order it sent them.
TEST_F(Threads, WritesWaitingTogetherShareATransaction) {
  if (!mqlocal::TuningOn(mqlocal::Tuning::kWriteBatch)) GTEST_SKIP() << "the write batches are turned off";
  constexpr int kThreads = 8, kSends = 200;
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  const mqlocal::WriteBatchCounts before = mqlocal::CountWriteBatches();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        if (SendBody(send, std::to_string(t) + ":" + std::to_string(i)) != MQ_OK) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const mqlocal::WriteBatchCounts after = mqlocal::CountWriteBatches();
  MQCloseQueue(send);
  EXPECT_EQ(failures.load(), 0);
  const uint64_t writes = kThreads * kSends;
  EXPECT_GT(after.shared_writes - before.shared_writes, 0u) << "no two writes ever shared a transaction";
  EXPECT_LT(after.transactions - before.transactions, writes) << "one transaction per write";

  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  std::vector<int> next(kThreads, 0);
  for (uint64_t n = 0; n < writes; ++n) {
    Received m = ReceiveOne(receive, 0);
    ASSERT_EQ(m.status, MQ_OK) << "message " << n << " is missing";
    size_t colon = m.body.find(':');
    int t = std::stoi(m.body.substr(0, colon)), i = std::stoi(m.body.substr(colon + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t << "'s messages out of order or twice";
    ++next[t];
  }
  EXPECT_EQ(ReceiveOne(receive, 0).status, MQ_ERROR_IO_TIMEOUT) << "more messages than were sent";
  MQCloseQueue(receive);
}

// Each operation opens and closes its own handle, as the library does.
TEST_F(Threads, ManyThreadsShareAStreamExactlyOnce) {
  constexpr int kSenders = 3, kReceivers = 4, kPerSender = 300;
  constexpr int kTotal = kSenders * kPerSender;
  std::atomic<int> received{0};
  std::mutex mutex;
  std::multiset<std::string> bodies;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&] {
      while (received.load() < kTotal) {
        Received m = ReceiveFrom(kQueue, 200);
        if (m.status == MQ_ERROR_IO_TIMEOUT) continue;
        ASSERT_EQ(m.status, MQ_OK);
        std::lock_guard<std::mutex> lock(mutex);
        bodies.insert(m.body);
        ++received;
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s] {
      for (int i = 0; i < kPerSender; ++i) SendTo(kQueue, std::to_string(s) + ":" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(bodies.size(), size_t(kTotal));
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i) {
      EXPECT_EQ(bodies.count(std::to_string(s) + ":" + std::to_string(i)), 1u);
    }
  }
  EXPECT_EQ(ReceiveFrom(kQueue, 0).status, MQ_ERROR_IO_TIMEOUT);
}

TEST_F(Threads, BlockedReceiveWakesOnSendFromAnotherThread) {
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  auto waiting = std::async(std::launch::async, [q] { return ReceiveOne(q, MQ_INFINITE_TIMEOUT); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);  // nothing there yet
  SendTo(kQueue, "wake up");
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  Received r = waiting.get();
  EXPECT_EQ(r.status, MQ_OK);
  EXPECT_EQ(r.body, "wake up");
  EXPECT_EQ(MQCloseQueue(q), MQ_OK);
}

// The close wakes the waiting receive rather than leaving it to its next
// poll: closed a little after the receive went to sleep, which puts that
// poll about 200 ms away, it returns within a fraction of that (the median
// of a few trials, so that one slow moment of the machine does not count).
TEST_F(Threads, ClosingAHandleWakesTheReceiveWaitingOnIt) {
  std::vector<double> latencies_ms;
  for (int trial = 0; trial < 5; ++trial) {
    QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
    auto waiting = std::async(std::launch::async, [q] { return ReceiveOne(q, MQ_INFINITE_TIMEOUT); });
    std::this_thread::sleep_for(300ms);
    auto closed = std::chrono::steady_clock::now();
    ASSERT_EQ(MQCloseQueue(q), MQ_OK);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count());
    EXPECT_EQ(waiting.get().status, MQ_ERROR_INVALID_HANDLE);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  EXPECT_LT(latencies_ms[2], 100.0) << "the receive returned at its poll, not woken by the close";
}

TEST_F(Threads, ClosingAHandleEndsAReceiveWaitingOnIt) {
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  auto waiting = std::async(std::launch::async, [q] { return ReceiveOne(q, MQ_INFINITE_TIMEOUT); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(MQCloseQueue(q), MQ_OK);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get().status, MQ_ERROR_INVALID_HANDLE);
  // A message sent afterwards is still there for the next receiver.
  SendTo(kQueue, "kept");
  EXPECT_EQ(ReceiveFrom(kQueue, 0).body, "kept");
}

TEST_F(Threads, ConcurrentOpensAndClosesKeepHandlesApart) {
  constexpr int kThreads = 6, kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        QUEUEHANDLE q = nullptr;
        if (MQOpenQueue(DirectName(kQueue).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q) != MQ_OK) ++failures;
        if (MQCloseQueue(q) != MQ_OK) ++failures;
        if (MQCloseQueue(q) != MQ_ERROR_INVALID_HANDLE) ++failures;  // already closed
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace mqlocal_test
