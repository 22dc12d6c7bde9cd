// A process's writes to one queue made together: a leader waits a moment for
// the threads that write the queue between two writes of theirs, and not for
// one that stayed away, found nothing to write or writes at a slower pace; a
// writer whose write a leader is making spins for it rather than sleeping.
#include "store/clock.h"
#include "store/write_batch.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/connection.h"
#include "store/filename.h"
#include "store/store.h"
#include "store/tuning.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

using mqlocal::WriteBatch;

constexpr uint64_t kMs = 1000 * 1000;

class WriteBatchTest : public StoreTest {
 protected:
  void SetUp() override {
    if (!mqlocal::TuningOn(mqlocal::Tuning::kWriteBatch)) GTEST_SKIP() << "the write batches are turned off";
    StoreTest::SetUp();
    CreateQueue("private$\\batch");
    const std::string queue_file = mqlocal::QueueDatabasePath(store_dir_, 1);  // the first queue made
    ASSERT_TRUE(std::filesystem::exists(queue_file)) << "no queue file " << queue_file;
    const std::string express_file = ExpressFilePath(store_dir_, 1);
    ASSERT_TRUE(std::filesystem::exists(express_file)) << "no express file " << express_file;
    pool_ = std::make_unique<mqlocal::ConnectionPool>(queue_file, false, express_file, 1024);
  }

  // Makes one write that changes nothing and returns `status`; how long the
  // call took, in nanoseconds.
  uint64_t Write(
      HRESULT status = MQ_OK, const std::function<void()>& while_made = [] {}) {
    WriteBatch::Write w;
    w.make = [&](mqlocal::Connection*) {
      while_made();
      return status;
    };
    w.deadline_ns = mqlocal::NowNs() + 10000 * kMs;
    const uint64_t start = mqlocal::NowNs();
    EXPECT_EQ(batch().Make(*pool_, nullptr, 1, &w), status);
    return mqlocal::NowNs() - start;
  }

  WriteBatch& batch() { return batch_; }

  std::unique_ptr<mqlocal::ConnectionPool> pool_;
  WriteBatch batch_;  // the writes to pool_'s file, as the store's QueueFile holds them
};

// Writes made in one batch, in the order they came: each writer gets its
// own write's status, not the batch's first. A process holds the queue's
// write lock while the first writer leads and waits for it, and the others
// come behind it one after another, each in a thread of its own; then the
// lock is freed. In the first case the last receive finds the queue empty,
// its message taken by the one before; in the second the leader's receive
// finds nothing, and the sends behind it are committed all the same.
TEST_F(WriteBatchTest, EachWriteOfABatchGetsItsOwnStatus) {
  enum Kind { kSend, kReceive };
  struct Write {
    Kind kind;
    const char* body;  // sent, or expected taken (null: none)
    HRESULT status;
  };
  const struct {
    const char* what;
    std::vector<Write> writes;  // the leader's first
    std::vector<std::string> left;
  } cases[] = {
      {"a send leads",
       {{kSend, "first", MQ_OK},
        {kReceive, "first", MQ_OK},
        {kReceive, nullptr, MQ_ERROR_MESSAGE_NOT_FOUND},
        {kSend, "second", MQ_OK}},
       {"second"}},
      {"a receive of an empty queue leads",
       {{kReceive, nullptr, MQ_ERROR_MESSAGE_NOT_FOUND}, {kSend, "first", MQ_OK}, {kSend, "second", MQ_OK}},
       {"first", "second"}},
  };
  std::unique_ptr<mqlocal::Store> store;
  std::string error;
  ASSERT_EQ(mqlocal::Store::Open(store_dir_, &store, &error), MQ_OK) << error;
  constexpr int64_t kQueueId = 1;
  auto take = [&](std::string* body) {
    return store->TakeFirst(
        kQueueId, true, {},
        [body](const mqlocal::MessageView& m) {
          body->assign(reinterpret_cast<const char*>(m.body), m.body_size);
          return MQ_OK;
        },
        mqlocal::NowNs() + 10000 * kMs);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t holder = HoldQueueWriteLock(store_dir_, kQueueId);
    ASSERT_GT(holder, 0) << "no process could take the queue's write lock";
    const mqlocal::WriteBatchCounts before = mqlocal::CountWriteBatches();
    std::vector<HRESULT> status(c.writes.size(), MQ_ERROR_INVALID_PARAMETER);
    std::vector<std::string> taken(c.writes.size(), "(none)");
    std::vector<std::thread> writers;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      writers.emplace_back([&, i] {
        const Write& w = c.writes[i];
        if (w.kind == kReceive) {
          std::string body;
          status[i] = take(&body);
          if (status[i] == MQ_OK) taken[i] = body;
          return;
        }
        mqlocal::OutgoingMessage m;
        m.body = reinterpret_cast<const uint8_t*>(w.body);
        m.body_size = uint32_t(std::strlen(w.body));
        status[i] = store->Append(kQueueId, m);
      });
      // The leader waits for the lock by then, and each next writer behind
      // the one before.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    for (auto& t : writers) t.join();
    const mqlocal::WriteBatchCounts after = mqlocal::CountWriteBatches();
    EXPECT_EQ(after.transactions - before.transactions, 1u) << "the writes were not made in one batch";
    for (size_t i = 0; i < c.writes.size(); ++i) {
      SCOPED_TRACE("write " + std::to_string(i));
      EXPECT_EQ(status[i], c.writes[i].status);
      if (c.writes[i].kind == kReceive) EXPECT_EQ(taken[i], c.writes[i].body ? c.writes[i].body : "(none)");
    }
    for (const std::string& body : c.left) {
      std::string got;
      EXPECT_EQ(take(&got), MQ_OK);
      EXPECT_EQ(got, body) << "a send reported or not kept";
    }
    std::string got;
    EXPECT_EQ(take(&got), MQ_ERROR_MESSAGE_NOT_FOUND) << got;
  }
}

// A thread that wrote lately and writes again 50 ms after another thread
// began to lead is waited for: both writes are made in one transaction.
TEST_F(WriteBatchTest, ALeaderWaitsForAThreadBetweenTwoWrites) {
  batch().set_gather_ns(5000 * kMs);
  batch().set_recent_ns(60000 * kMs);
  std::atomic<bool> wrote{false}, go{false};
  std::thread other([&] {
    Write();
    wrote = true;
    while (!go.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Write();
  });
  while (!wrote.load()) std::this_thread::yield();
  const mqlocal::WriteBatchCounts before = mqlocal::CountWriteBatches();
  go = true;
  const uint64_t took = Write();
  other.join();
  const mqlocal::WriteBatchCounts after = mqlocal::CountWriteBatches();
  EXPECT_EQ(after.transactions - before.transactions, 1u) << "the two writes were made in turn";
  EXPECT_EQ(after.shared_writes - before.shared_writes, 2u);
  EXPECT_GE(took, 40 * kMs) << "the leader did not wait for the other thread";
}

// A thread new to the queue that arrives while a leader makes its own write
// takes an entry of its own, not the leader's: the leader is still known to
// be between two writes afterwards, and the next leader waits for it.
TEST_F(WriteBatchTest, ANewThreadLeavesTheEntryOfAWriteBeingMade) {
  batch().set_gather_ns(5000 * kMs);
  batch().set_recent_ns(60000 * kMs);
  std::atomic<int> stage{0};  // 1: the first leader makes its write; 2: the newcomer has come
  std::atomic<bool> first_done{false}, newcomer_done{false}, go{false};
  std::thread first_leader([&] {
    Write(MQ_OK, [&] {
      stage = 1;
      while (stage.load() != 2) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the newcomer's write is waiting by then
    });
    first_done = true;
    while (!go.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Write();
  });
  while (stage.load() != 1) std::this_thread::yield();
  std::thread newcomer([&] {
    stage = 2;
    Write(MQ_ERROR_MESSAGE_NOT_FOUND);  // not expected back itself
    newcomer_done = true;
  });
  while (!first_done.load() || !newcomer_done.load()) std::this_thread::yield();
  const mqlocal::WriteBatchCounts before = mqlocal::CountWriteBatches();
  go = true;
  const uint64_t took = Write();
  first_leader.join();
  newcomer.join();
  const mqlocal::WriteBatchCounts after = mqlocal::CountWriteBatches();
  EXPECT_EQ(after.transactions - before.transactions, 1u) << "the first leader was not waited for";
  EXPECT_GE(took, 40 * kMs);
}

// A leader waits in vain for a thread that wrote lately only once, but not
// again: the thread is not waited for once it has been away longer than the
// wait. Nor is a thread whose write changed nothing (a receive that found no
// message), which then waits for a message rather than writing again soon;
// nor one that came back more slowly than the wait last time; nor the
// leader's own earlier writes.
TEST_F(WriteBatchTest, ALeaderDoesNotWaitForAThreadThatIsNotComingSoon) {
  batch().set_gather_ns(300 * kMs);
  batch().set_recent_ns(1500 * kMs);  // expected back: made within 1.5 s, came back within 600 ms
  // The other thread makes two writes, the second `pause_ms` after the
  // first, so that how soon it comes back is known.
  const struct {
    const char* what;
    int pause_ms;
    HRESULT second_status;
    bool first_waits;
  } cases[] = {
      {"a thread that wrote and stayed away", 0, MQ_OK, true},
      {"a thread whose write found nothing", 0, MQ_ERROR_MESSAGE_NOT_FOUND, false},
      {"a thread that writes every 900 ms", 900, MQ_OK, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // the last case's threads are long gone
    std::thread other([&] {
      Write();
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      Write(c.second_status);
    });
    other.join();
    const uint64_t first = Write(), second = Write();
    if (c.first_waits) {
      EXPECT_GE(first, 250 * kMs) << "the leader did not wait for a thread that wrote lately";
    } else {
      EXPECT_LT(first, 150 * kMs) << "the leader waited for a thread that found nothing to write";
    }
    EXPECT_LT(second, 150 * kMs) << "the leader waited again for a thread that stayed away";
  }
}

// A writer that arrives while a leader makes a batch spins until the leader
// has made its write too, in the next batch under the same locks, and so
// returns without a sleep in the kernel. The spin is lengthened to two
// seconds so that a busy machine cannot end it early; a writer that slept
// on arriving would switch out in every trial.
TEST_F(WriteBatchTest, AWriterWhoseWriteIsBeingMadeSpinsRatherThanSleeps) {
  batch().set_gather_ns(0);
  batch().set_spin_ns(2000 * kMs);
  constexpr int kTrials = 20;
  int without_sleep = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::atomic<int> stage{0};  // 1: the leader makes its batch; 2: the writer has come
    std::thread leader([&] {
      Write(MQ_OK, [&] {
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        const uint64_t until = mqlocal::NowNs() + 2 * kMs;  // the writer is in its spin by then
        while (mqlocal::NowNs() < until) {
        }
      });
    });
    while (stage.load() != 1) std::this_thread::yield();
    rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    stage = 2;
    Write();
    getrusage(RUSAGE_THREAD, &after);
    leader.join();
    without_sleep += after.ru_nvcsw == before.ru_nvcsw;
  }
  // Being preempted is not a voluntary switch, so only a leader kept away
  // for the whole two seconds costs a trial.
  EXPECT_GE(without_sleep, kTrials - 2) << without_sleep << " of " << kTrials << " returned without sleeping";
}

// A write that arrives while a leader makes a batch is made in the leader's
// next batch, by the leader's thread, when that batch committed without a
// sync; after a batch that synced the leader lets the lead go, and the
// write's own thread leads the next.
TEST_F(WriteBatchTest, ALeaderLetsTheLeadGoAfterABatchThatSynced) {
  batch().set_gather_ns(0);  // nobody waited for: the follower alone decides
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "a synced batch" : "a batch without a sync");
    std::atomic<bool> leading{false};
    std::thread::id follower_made_by;
    std::thread leader([&] {
      WriteBatch::Write w;
      w.durable = durable;
      w.make = [&](mqlocal::Connection*) {
        leading = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the follower comes meanwhile
        return MQ_OK;
      };
      w.deadline_ns = mqlocal::NowNs() + 10000 * kMs;
      EXPECT_EQ(batch().Make(*pool_, nullptr, 1, &w), MQ_OK);
    });
    while (!leading) std::this_thread::yield();
    std::thread follower([&] {
      WriteBatch::Write w;
      w.durable = durable;
      w.make = [&](mqlocal::Connection*) {
        follower_made_by = std::this_thread::get_id();
        return MQ_OK;
      };
      w.deadline_ns = mqlocal::NowNs() + 10000 * kMs;
      EXPECT_EQ(batch().Make(*pool_, nullptr, 1, &w), MQ_OK);
    });
    const std::thread::id leader_id = leader.get_id(), follower_id = follower.get_id();
    leader.join();
    follower.join();
    EXPECT_EQ(follower_made_by, durable ? follower_id : leader_id);
  }
}

}  // namespace
}  // namespace mqlocal_test
