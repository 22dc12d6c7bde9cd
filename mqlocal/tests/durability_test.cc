// Recoverable sends are on disk when they return; express sends never wait
// for the disk, nor write to it. The syncs are counted in a child process, each a process of
// its own so that every send there is on a connection's first use or later.
// A queue's journal is written to the disk as it grows, ahead of the
// checkpoint's sync.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/connection.h"
#include "store/filename.h"
#include "store/journal_writeback.h"
#include "store/tuning.h"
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

// The page-cache state of a file (Linux's cachestat, 6.5 and later); false
// where the system cannot tell.
struct PageCacheState {
  uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
bool ReadPageCacheState(const std::string& path, PageCacheState* state) {
  constexpr long kCachestat = 451;
  struct {
    uint64_t offset, length;  // 0, 0: the whole file
  } range = {0, 0};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = syscall(kCachestat, fd, &range, state, 0) == 0;
  close(fd);
  return ok;
}

// Whether the page cache of the store's file system is written to a disk
// at all: tmpfs keeps its pages in memory.
bool StoreIsOnADisk(const std::string& dir) {
  constexpr long kTmpfsMagic = 0x01021994;
  struct statfs fs;
  return statfs(dir.c_str(), &fs) == 0 && fs.f_type != kTmpfsMagic;
}

// The journal of the one queue in the store `dir`, the first queue made.
std::string QueueJournal(const std::string& dir) { return mqlocal::QueueDatabasePath(dir, 1) + "-wal"; }

class JournalWritebackTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(mkdir(store_dir_.c_str(), 0700), 0);
    journal_ = store_dir_ + "/journal";
    int fd = open(journal_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    PageCacheState state;
    if (!ReadPageCacheState(journal_, &state)) GTEST_SKIP() << "this system cannot tell a file's dirty pages";
    if (!StoreIsOnADisk(store_dir_)) GTEST_SKIP() << "the store's file system keeps its pages in memory";
  }
  // Leaves 1 MiB of the journal dirty in the page cache. The last step's
  // writes are let finish first: a page dirtied again while its write is
  // under way is not written again by the next start.
  void Dirty() {
    std::string data(1 << 20, 'j');
    int fd = open(journal_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
    close(fd);
  }
  uint64_t DirtyPages() {
    PageCacheState state{};
    EXPECT_TRUE(ReadPageCacheState(journal_, &state));
    return state.dirty;
  }
  std::string journal_;
};

// The disk write is started once per kFramesPerStart frames of growth, and
// again from the start of a journal that began anew; each start leaves no
// page of the journal dirty.
TEST_F(JournalWritebackTest, StartsTheDiskWriteOncePerPieceOfGrowth) {
  static_assert(mqlocal::JournalWriteback::kFramesPerStart == 32, "the steps below count in pieces of 32");
  struct Step {
    int frames;
    bool starts;
  } steps[] = {
      {1, false},  {31, false}, {32, true},  {40, false},
      {63, false}, {64, true},  {200, true}, {3, false},  // the journal began again from its start
      {31, false}, {32, true},
  };
  mqlocal::JournalWriteback writeback(journal_);
  int starts = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("after a commit that left " + std::to_string(step.frames) + " frames");
    Dirty();
    writeback.AfterCommit(step.frames);
    if (step.starts) {
      ++starts;
      EXPECT_EQ(DirtyPages(), 0u) << "the journal's pages were not sent to the disk";
    }
    EXPECT_EQ(writeback.starts(), starts);
  }
}

TEST_F(JournalWritebackTest, AJournalThatCannotBeOpenedIsLeftToTheKernel) {
  mqlocal::JournalWriteback writeback(store_dir_ + "/no-such-journal");
  writeback.AfterCommit(100);
  EXPECT_EQ(writeback.starts(), 0);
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

// Through the runtime: after many receives of recoverable messages from a
// queue, each committed without a sync, at most the last piece of its
// journal is still dirty.
TEST_F(Durability, AQueuesJournalIsWrittenToTheDiskAsItGrows) {
  if (!mqlocal::TuningOn(mqlocal::Tuning::kJournalWriteback)) GTEST_SKIP() << "the journal's write-back is turned off";
  if (!StoreIsOnADisk(store_dir_)) GTEST_SKIP() << "the store's file system keeps its pages in memory";
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(
        SendBody(q, std::string(4000, char('a' + i % 26)), nullptr, MQ_DEFAULT_PRIORITY, MQMSG_DELIVERY_RECOVERABLE),
        MQ_OK);
  }
  MQCloseQueue(q);
  q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(ReceiveOne(q, 0).status, MQ_OK);
  std::string journal = QueueJournal(store_dir_);
  ASSERT_EQ(access(journal.c_str(), F_OK), 0) << "no queue journal " << journal;
  PageCacheState state{};
  bool known = ReadPageCacheState(journal, &state);
  MQCloseQueue(q);
  if (!known) GTEST_SKIP() << "this system cannot tell a file's dirty pages";

  constexpr uint64_t kFrameBytes = 8192 + 24;
  struct stat st;
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  // No checkpoint ran (it would have synced the journal), and the journal
  // holds several pieces, so that its pages would be dirty but for the
  // early write.
  ASSERT_LT(uint64_t(st.st_size), mqlocal::kCheckpointPages * kFrameBytes);
  ASSERT_GT(uint64_t(st.st_size), 3 * mqlocal::JournalWriteback::kFramesPerStart * kFrameBytes);
  // At most: the frames since the last start, the last commit's, and the
  // few pages shared by two frames that a start found still being written.
  const uint64_t piece_pages = (mqlocal::JournalWriteback::kFramesPerStart + 8) * kFrameBytes / 4096 + 1;
  EXPECT_LE(state.dirty, piece_pages) << state.dirty << " of the journal's " << st.st_size / 4096
                                      << " pages are still dirty";
}

}  // namespace
}  // namespace mqlocal_test
