// Recoverable sends are on disk when they return; express sends never wait
// for the disk, nor write to it. The syncs are counted in a child process, each a process of
// its own so that every send there is on a connection's first use or later.
// A queue's journals stay within their bound.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/connection.h"
#include "store/filename.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kQueue = "private$\\durable";
const std::string kFormatName = "DIRECT=OS:.\\private$\\durable";

class Durability : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
  }
};

TEST_F(Durability, EveryRecoverableSendSyncsAndNoExpressSendDoes) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    long min_syncs, max_syncs;
  } cases[] = {
      {"one recoverable send", {MQRT_TEST_HELPER, "send", kFormatName, "1", "recoverable"}, 1, 1000},
      {"six recoverable sends", {MQRT_TEST_HELPER, "send", kFormatName, "6", "recoverable"}, 6, 1000},
      {"six express sends", {MQRT_TEST_HELPER, "send", kFormatName, "6", "express"}, 0, 0},
      {"mqlocal send --recoverable", {MQLOCAL_CLI, "send", kFormatName, "--text", "r", "--recoverable"}, 1, 1000},
      {"mqlocal send", {MQLOCAL_CLI, "send", kFormatName, "--text", "e"}, 0, 0},
  };
  // The first write after the write-ahead log was emptied syncs its new
  // header, whatever the send; make that one outside the counts.
  ASSERT_EQ(RunProgram({MQRT_TEST_HELPER, "send", kFormatName, "1", "express"}).exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyscallCounts counts;
    RunResult r = RunCounted(c.argv, &counts);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_GE(counts.syncs, 0) << "the counting shim left no report";
    EXPECT_GE(counts.syncs, c.min_syncs);
    EXPECT_LE(counts.syncs, c.max_syncs);
  }
  int stored = 0;
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  while (ReceiveOne(q, 0).status == MQ_OK) ++stored;
  MQCloseQueue(q);
  EXPECT_EQ(stored, 1 + 1 + 6 + 6 + 1 + 1);
}

// The queue's journals are checkpointed as they pass kCheckpointPages, and
// begin again from their start: thousands of writes leave each within its
// bound rather than holding every one of them. Express messages are written
// to the express file's journal, in memory.
TEST_F(Durability, AQueuesJournalStaysWithinItsBound) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  const std::string body(4000, 'b');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(SendBody(send, body), MQ_OK);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(SendBody(send, body), MQ_OK);
    ASSERT_EQ(ReceiveOne(receive, 0).status, MQ_OK);
  }
  MQCloseQueue(send);
  MQCloseQueue(receive);
  std::string journal = ExpressFilePath(store_dir_, 1) + "-wal";
  struct stat st;
  ASSERT_EQ(stat(journal.c_str(), &st), 0) << "no express journal " << journal;
  EXPECT_GT(st.st_size, 0) << "the express messages were not written to the express file's journal";
  EXPECT_LE(st.st_size, mqlocal::kJournalSizeLimit) << "the journal grew to " << st.st_size << " bytes";
  // Checkpointed at its own, shorter cycle: at most one commit's frames past it.
  constexpr off_t kFrameBytes = 8192 + 24, kHeaderBytes = 32, kOneCommitsFrames = 16;
  EXPECT_LE(st.st_size, kHeaderBytes + (mqlocal::kExpressCheckpointPages + kOneCommitsFrames) * kFrameBytes)
      << "the express journal grew to " << st.st_size << " bytes";
}

}  // namespace
}  // namespace mqlocal_test
