// Real processes sharing one store: exactly-once delivery, cross-process
// wake-up, exclusive receive, and durability when a sender is killed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "receive_record.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kQueue = "private$\\procs";
const std::string kFormatName = "DIRECT=OS:.\\private$\\procs";
constexpr int kGenerousMs = 30000;

class Processes : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
  }
  static std::vector<std::string> Helper(std::vector<std::string> args) {
    args.insert(args.begin(), MQRT_TEST_HELPER);
    return args;
  }
};

TEST_F(Processes, TwoReceiversShareAStreamExactlyOnce) {
  constexpr int kMessages = 1500;
  // Each receiver ends once no message has come for 5 s.
  Child a(Helper({"receive-all", kFormatName, "5000"}));
  Child b(Helper({"receive-all", kFormatName, "5000"}));
  std::string line;
  ASSERT_TRUE(a.ReadLine(&line, kGenerousMs) && line == "ready") << line;
  ASSERT_TRUE(b.ReadLine(&line, kGenerousMs) && line == "ready") << line;
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(SendBody(q, std::to_string(i)), MQ_OK);
  MQCloseQueue(q);

  std::multiset<std::string> all;
  for (Child* c : {&a, &b}) {
    std::string out = c->ReadAll(kGenerousMs * 2);
    ASSERT_EQ(c->Wait(kGenerousMs), 0) << out;
    size_t pos = 0, nl;
    while ((nl = out.find('\n', pos)) != std::string::npos) {
      all.insert(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  ASSERT_EQ(all.size(), size_t(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(all.count(std::to_string(i)), 1u) << i;
  EXPECT_EQ(ReceiveFrom(kQueue, 0).status, MQ_ERROR_IO_TIMEOUT);
}

TEST_F(Processes, BlockedReceiveWakesOnSendFromAnotherProcess) {
  Child receiver(Helper({"receive-one", kFormatName, "4294967295"}));  // INFINITE
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs) && line == "ready") << line;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it block
  EXPECT_EQ(receiver.Wait(0), -1) << "returned without a message";
  // The send comes from yet another process.
  RunResult sent = RunProgram({MQLOCAL_CLI, "send", kFormatName, "--text", "from afar"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs));
  EXPECT_EQ(line, "from afar");
  EXPECT_EQ(receiver.Wait(kGenerousMs), 0);
}

// The wake-up itself, not the receiver's poll (every 250 ms), brings the
// message: the median time from send to receipt over several trials, each
// after a varying pause so that the trials fall at every phase of a poll.
TEST_F(Processes, SendWakesABlockedReceiverInAnotherProcessAtOnce) {
  Child receiver(Helper({"receive-all", kFormatName, "4294967295"}));  // INFINITE
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs) && line == "ready") << line;
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  std::minstd_rand pauses(8);
  std::vector<double> latencies_ms;
  for (int trial = 0; trial < 11; ++trial) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + pauses() % 90));  // asleep again
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(SendBody(q, std::to_string(trial)), MQ_OK);
    ASSERT_TRUE(receiver.ReadLine(&line, kGenerousMs));
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(line, std::to_string(trial));
  }
  MQCloseQueue(q);
  std::vector<double> sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  std::string all;
  for (double ms : latencies_ms) all += std::to_string(ms) + " ";
  EXPECT_LT(sorted[sorted.size() / 2], 40.0) << "latencies (ms): " << all;
}

// The receive locks lie on the file whose removal takes the whole store
// for removed: removing or replacing any other store file under an
// exclusive holder (the receive-lock file of earlier releases among them)
// lets no second exclusive receiver in, in this process or another.
TEST_F(Processes, ExclusiveReceiveHoldsWhenTheLockFileIsRemovedUnderIt) {
  auto holder = std::make_unique<Child>(Helper({"hold-exclusive", kFormatName}));
  std::string line;
  ASSERT_TRUE(holder->ReadLine(&line, kGenerousMs) && line == "held") << line;
  const std::string locks = store_dir_ + "/locks";
  std::u16string name = DirectName(kQueue);
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by an empty file" : "removed");
    ASSERT_EQ(unlink(locks.c_str()), 0);
    if (replaced) {
      int fd = open(locks.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    QUEUEHANDLE q = nullptr;
    EXPECT_EQ(MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE, &q), MQ_ERROR_SHARING_VIOLATION);
    if (q) MQCloseQueue(q);
    Child second(Helper({"hold-exclusive", kFormatName}));
    ASSERT_TRUE(second.ReadLine(&line, kGenerousMs));
    EXPECT_EQ(line, "open failed 0xC00E0009") << "a second exclusive receiver got in";
    EXPECT_EQ(second.Wait(kGenerousMs), 1);
  }
  holder->Kill(SIGKILL);
  EXPECT_EQ(holder->Wait(kGenerousMs), 128 + SIGKILL);
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE);
  EXPECT_EQ(MQCloseQueue(q), MQ_OK);
}

// Earlier releases take their receive locks on the `locks` file alone: a
// receiver of this release takes the same lock there too, so that one of
// each sharing a store still keep each other's share modes.
TEST_F(Processes, ReceiversOfEarlierReleasesAndThisOneKeepEachOthersModes) {
  constexpr off_t kQueueId = 1;  // the first queue made
  const std::string locks = store_dir_ + "/locks";
  auto lock_byte = [&](int fd, short type, int command) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kQueueId;
    fl.l_len = 1;
    return fcntl(fd, command, &fl) == 0 ? fl.l_type : short(-1);
  };
  std::u16string name = DirectName(kQueue);
  // An earlier release's exclusive receiver: this release's receivers are refused.
  int earlier = open(locks.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(earlier, 0);
  ASSERT_EQ(lock_byte(earlier, F_WRLCK, F_OFD_SETLK), F_WRLCK);
  for (uint32_t share : {uint32_t(MQ_DENY_NONE), uint32_t(MQ_DENY_RECEIVE_SHARE)}) {
    QUEUEHANDLE q = nullptr;
    EXPECT_EQ(MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, share, &q), MQ_ERROR_SHARING_VIOLATION) << share;
    if (q) MQCloseQueue(q);
  }
  ASSERT_EQ(lock_byte(earlier, F_UNLCK, F_OFD_SETLK), F_UNLCK);
  // This release's exclusive receiver: an earlier release's would find the byte taken.
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE);
  EXPECT_EQ(lock_byte(earlier, F_RDLCK, F_OFD_GETLK), F_WRLCK) << "the locks file's byte is free under a holder";
  EXPECT_EQ(MQCloseQueue(q), MQ_OK);
  EXPECT_EQ(lock_byte(earlier, F_RDLCK, F_OFD_GETLK), F_UNLCK) << "the lock outlived its handle";
  close(earlier);
}

TEST_F(Processes, ExclusiveReceiveHoldsAcrossProcessesUntilItsHolderDies) {
  auto holder = std::make_unique<Child>(Helper({"hold-exclusive", kFormatName}));
  std::string line;
  ASSERT_TRUE(holder->ReadLine(&line, kGenerousMs) && line == "held") << line;

  std::u16string name = DirectName(kQueue);
  struct Case {
    uint32_t access, share;
    HRESULT status;
  } while_held[] = {
      {MQ_RECEIVE_ACCESS, MQ_DENY_NONE, MQ_ERROR_SHARING_VIOLATION},
      {MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE, MQ_ERROR_SHARING_VIOLATION},
      {MQ_PEEK_ACCESS, MQ_DENY_NONE, MQ_OK},
      {MQ_SEND_ACCESS, MQ_DENY_NONE, MQ_OK},
  };
  for (const Case& c : while_held) {
    QUEUEHANDLE q = nullptr;
    EXPECT_EQ(MQOpenQueue(name.c_str(), c.access, c.share, &q), c.status) << c.access << "/" << c.share;
    if (q) MQCloseQueue(q);
  }
  // And so for a third process.
  RunResult other = RunProgram({MQLOCAL_CLI, "receive", kFormatName});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("MQ_ERROR_SHARING_VIOLATION (0xC00E0009)"), std::string::npos) << other.err;

  holder->Kill(SIGKILL);
  EXPECT_EQ(holder->Wait(kGenerousMs), 128 + SIGKILL);
  holder.reset();
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE);
  ASSERT_NE(q, nullptr);

  // Now this process holds it, and the helper is the one refused.
  Child refused(Helper({"hold-exclusive", kFormatName}));
  ASSERT_TRUE(refused.ReadLine(&line, kGenerousMs));
  EXPECT_EQ(line, "open failed 0xC00E0009");
  EXPECT_EQ(refused.Wait(kGenerousMs), 1);
  EXPECT_EQ(MQCloseQueue(q), MQ_OK);
}

// Every send that returned before the kill is on the queue afterwards, and in
// order; at most the one send cut short by the kill may be there unreported.
TEST_F(Processes, SenderKilledMidStreamLosesNoSentMessage) {
  for (const char* delivery : {"express", "recoverable"}) {
    SCOPED_TRACE(delivery);
    Child sender(Helper({"send-stream", kFormatName, delivery}));
    std::string line;
    long acknowledged = -1;
    while (acknowledged < 150 && sender.ReadLine(&line, kGenerousMs)) acknowledged = std::stol(line);
    sender.Kill(SIGKILL);
    ASSERT_EQ(sender.Wait(kGenerousMs), 128 + SIGKILL);
    while (sender.ReadLine(&line, 1000)) acknowledged = std::stol(line);  // lines already written
    ASSERT_GE(acknowledged, 150);

    long next = 0;
    QUEUEHANDLE q = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
    for (Received r = ReceiveOne(q, 0); r.status == MQ_OK; r = ReceiveOne(q, 0)) {
      ASSERT_EQ(r.body, std::to_string(next));
      ++next;
    }
    MQCloseQueue(q);
    EXPECT_GE(next, acknowledged + 1);
    EXPECT_LE(next, acknowledged + 2);
  }
}

// A child of fork() (without exec) has none of its parent's handles, opens
// its own, and its exit takes none of the parent's locks with it.
TEST_F(Processes, ForkedChildStartsAfreshAndLeavesTheParentsLocks) {
  QUEUEHANDLE exclusive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE);
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  std::u16string name = DirectName(kQueue);
  pid_t pid = fork();
  if (pid == 0) {
    int failed = 0;
    if (MQCloseQueue(exclusive) != MQ_ERROR_INVALID_HANDLE) failed |= 1;
    if (SendBody(send, "through the parent's handle") != MQ_ERROR_INVALID_HANDLE) failed |= 2;
    QUEUEHANDLE own = nullptr;
    if (MQOpenQueue(name.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &own) != MQ_OK) failed |= 4;
    if (SendBody(own, "from the child") != MQ_OK) failed |= 8;
    QUEUEHANDLE receive = nullptr;
    if (MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &receive) != MQ_ERROR_SHARING_VIOLATION)
      failed |= 16;
    _exit(failed);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits) in the child";

  QUEUEHANDLE q = nullptr;
  EXPECT_EQ(MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q), MQ_ERROR_SHARING_VIOLATION);
  Received r = ReceiveOne(exclusive, 0);
  EXPECT_EQ(r.status, MQ_OK);
  EXPECT_EQ(r.body, "from the child");
  EXPECT_EQ(SendBody(send, "still mine"), MQ_OK);
  EXPECT_EQ(ReceiveOne(exclusive, 0).body, "still mine");
  EXPECT_EQ(MQCloseQueue(send), MQ_OK);
  EXPECT_EQ(MQCloseQueue(exclusive), MQ_OK);
}

// Receives one message with its id; the id as 20 bytes, empty on failure.
std::string ReceiveMessageId(QUEUEHANDLE q) {
  mqlocal::ReceiveRecord record;
  if (record.Receive(q, 0) != MQ_OK) return "";
  return record.message_id();
}

// A child of fork() that sends without exec gets message ids of its own:
// parent and child go on from the same counter, so a shared prefix would
// repeat ids.
TEST_F(Processes, ForkedChildSendsMessageIdsOfItsOwn) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendBody(send, "parent, before"), MQ_OK);
  std::u16string name = DirectName(kQueue);
  pid_t pid = fork();
  if (pid == 0) {
    QUEUEHANDLE own = nullptr;
    if (MQOpenQueue(name.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &own) != MQ_OK) _exit(1);
    for (int i = 0; i < 3; ++i) {
      if (SendBody(own, "child") != MQ_OK) _exit(2);
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendBody(send, "parent, after"), MQ_OK);
  MQCloseQueue(send);

  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  std::set<std::string> distinct;
  for (int i = 0; i < 9; ++i) {
    std::string id = ReceiveMessageId(receive);
    ASSERT_EQ(id.size(), size_t(PROPID_M_MSGID_SIZE)) << "message " << i;
    distinct.insert(id);
  }
  MQCloseQueue(receive);
  EXPECT_EQ(distinct.size(), 9u) << "message ids repeated between parent and child";
}

}  // namespace
}  // namespace mqlocal_test
