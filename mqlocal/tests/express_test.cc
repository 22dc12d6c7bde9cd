// Express messages are kept in memory shared by the user's processes, never
// in the store directory (DESIGN.md note 16): they outlive every process and
// are lost with the memory directory, as on a reboot; recoverable messages
// stay on the disk. One queue holds both kinds in one delivery order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/format_name.h"
#include "store/express_dir.h"
#include "store/filename.h"
#include "store/key_layout.h"
#include "store/names.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "store/tuning.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kQueue = "private$\\express";
const std::string kFormatName = "DIRECT=OS:.\\private$\\express";

class Express : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
  }
  void TearDown() override {
    unsetenv("MQLOCAL_EXPRESS_LIMIT_MB");
    StoreTest::TearDown();
  }
  std::unique_ptr<mqlocal::Store> OpenStore(HRESULT expected = MQ_OK, std::string* error = nullptr) {
    std::unique_ptr<mqlocal::Store> store;
    std::string text;
    HRESULT hr = mqlocal::Store::Open(store_dir_, &store, &text);
    EXPECT_EQ(hr, expected) << std::hex << hr << " " << text;
    if (error != nullptr) *error = text;
    return store;
  }
  // The store's memory directory: XDG_RUNTIME_DIR/mqlocal/<store>.
  std::string ExpressDir() { return std::filesystem::path(ExpressFilePath(store_dir_, 1)).parent_path(); }
  // Every body left in the queue, taken by a process of its own.
  std::vector<std::string> ReceiveAllInAnotherProcess() {
    RunResult r = RunProgram({MQRT_TEST_HELPER, "receive-all", kFormatName, "200"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> bodies;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      bodies.push_back(r.out.substr(start, end - start));
    }
    EXPECT_FALSE(bodies.empty());
    if (!bodies.empty() && bodies[0] == "ready") bodies.erase(bodies.begin());
    return bodies;
  }
};

// Express and recoverable messages, sent interleaved with priorities, come
// out priority first, then in the order they were sent, whichever file
// holds them; a peek shows each head before its receive takes it.
TEST_F(Express, BothKindsComeOutInOneOrderOfPriorityThenArrival) {
  const struct {
    const char* body;
    uint8_t priority;
    uint8_t delivery;
  } sent[] = {
      {"e3a", 3, MQMSG_DELIVERY_EXPRESS},     {"r3a", 3, MQMSG_DELIVERY_RECOVERABLE},
      {"e5a", 5, MQMSG_DELIVERY_EXPRESS},     {"r0a", 0, MQMSG_DELIVERY_RECOVERABLE},
      {"r5a", 5, MQMSG_DELIVERY_RECOVERABLE}, {"e3b", 3, MQMSG_DELIVERY_EXPRESS},
      {"e0a", 0, MQMSG_DELIVERY_EXPRESS},     {"r3b", 3, MQMSG_DELIVERY_RECOVERABLE},
      {"e7a", 7, MQMSG_DELIVERY_EXPRESS},     {"e5b", 5, MQMSG_DELIVERY_EXPRESS},
  };
  const std::vector<std::string> expected = {"e7a", "e5a", "r5a", "e5b", "e3a", "r3a", "e3b", "r3b", "r0a", "e0a"};
  std::map<std::string, uint8_t> delivery;
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  for (const auto& m : sent) {
    ASSERT_EQ(SendBody(send, m.body, nullptr, m.priority, m.delivery), MQ_OK);
    delivery[m.body] = m.delivery;
  }
  MQCloseQueue(send);
  EXPECT_EQ(QueryDatabase(mqlocal::QueueDatabasePath(store_dir_, 1), "SELECT count(*) FROM messages"), 4)
      << "the recoverable messages are on the disk";
  EXPECT_EQ(QueryDatabase(ExpressFilePath(store_dir_, 1), "SELECT count(*) FROM messages"), 6)
      << "the express messages are in the express file";
  QUEUEHANDLE peek = OpenOrFail(kQueue, MQ_PEEK_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  for (const std::string& body : expected) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ReceiveOne(peek, 0, MQ_ACTION_PEEK_CURRENT).body, body);
    Received r = ReceiveOne(receive, 0);
    ASSERT_EQ(r.status, MQ_OK);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.delivery, delivery[body]);
  }
  EXPECT_EQ(ReceiveOne(receive, 0).status, MQ_ERROR_IO_TIMEOUT);
  MQCloseQueue(peek);
  MQCloseQueue(receive);
}

// A write of the disk file waits for another connection that holds the disk
// file's SQLite write lock, whatever else the transaction holds: a
// recoverable send and the receive of a message on the disk both go in once
// the holder is gone (a write lock taken only by the transaction's first
// write to the file would fail at once, and end a receive without a
// time-out).
TEST_F(Express, ADiskWriteWaitsForAnotherHolderOfTheDiskFilesLock) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  ASSERT_EQ(SendBody(send, "first", nullptr, MQ_DEFAULT_PRIORITY, MQMSG_DELIVERY_RECOVERABLE), MQ_OK);
  const char* const writes[] = {"recoverable send", "receive of a disk message"};
  for (const char* write : writes) {
    SCOPED_TRACE(write);
    Child holder({MQRT_TEST_HELPER, "hold-write-lock", mqlocal::QueueDatabasePath(store_dir_, 1)});
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line, 10000) && line == "locked") << line;
    std::thread release([&holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.Kill();
    });
    auto start = std::chrono::steady_clock::now();
    HRESULT hr;
    if (write == writes[0]) {
      hr = SendBody(send, "second", nullptr, MQ_DEFAULT_PRIORITY, MQMSG_DELIVERY_RECOVERABLE);
    } else {
      Received r = ReceiveOne(receive, 3000);
      hr = r.status;
      EXPECT_EQ(r.body, "first");
    }
    auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    holder.Wait(10000);
    EXPECT_EQ(hr, MQ_OK) << std::hex << hr;
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << "did not wait for the holder";
  }
  EXPECT_EQ(ReceiveOne(receive, 0).body, "second");
  MQCloseQueue(send);
  MQCloseQueue(receive);
}

// An express send, and a receive while the disk file holds no message of
// the queue, lock nothing of the disk file once the process has seen it
// (DESIGN.md note 16): with every lock of its journal's index (SQLite's
// write, checkpoint and recovery locks and its read marks, in the disk
// file's -shm) held by another process, which would stall any transaction
// on the disk file for seconds, they go through at once, an empty receive
// included. A receive that finds the disk file changed looks there again.
TEST_F(Express, AnExpressWriteLeavesTheDiskFilesLocksAlone) {
  if (!mqlocal::TuningOn(mqlocal::Tuning::kKnownFile)) GTEST_SKIP() << "what a connection knows is turned off";
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  ASSERT_EQ(SendBody(send, "seen"), MQ_OK);
  ASSERT_EQ(ReceiveOne(receive, 0).body, "seen");
  {
    // SQLite's locks of a journal's index lie at bytes 120 to 127 of the
    // -shm file (sqlite.org/walformat.html).
    Child holder({MQRT_TEST_HELPER, "hold-byte-locks", mqlocal::QueueDatabasePath(store_dir_, 1) + "-shm", "120", "8"});
    std::string line;
    ASSERT_TRUE(holder.ReadLine(&line, 10000) && line == "locked") << line;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendBody(send, "past the disk file's locks"), MQ_OK);
    Received r = ReceiveOne(receive, 0);
    EXPECT_EQ(r.status, MQ_OK);
    EXPECT_EQ(r.body, "past the disk file's locks");
    EXPECT_EQ(ReceiveOne(receive, 0).status, MQ_ERROR_IO_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
        << "an express write waited for the disk file's locks";
    holder.Kill();
    holder.Wait(10000);
  }
  // Another process puts a message on the disk: the receive that knew the
  // disk file empty finds it changed and takes it, then an express one
  // sent after it.
  RunResult sent = RunProgram({MQRT_TEST_HELPER, "send", kFormatName, "1", "recoverable"});
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  ASSERT_EQ(SendBody(send, "after the other's"), MQ_OK);
  EXPECT_EQ(ReceiveOne(receive, 0).body, "message 0");
  EXPECT_EQ(ReceiveOne(receive, 0).body, "after the other's");
  EXPECT_EQ(ReceiveOne(receive, 0).status, MQ_ERROR_IO_TIMEOUT);
  MQCloseQueue(send);
  MQCloseQueue(receive);
}

// A queue deleted by another process while this one knows its disk file
// empty: the delete's mark changes the disk file, so that this process's
// express send looks at it and is refused, and its receive finds nothing.
TEST_F(Express, AnExpressWriteSeesADeleteByAnotherProcess) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  ASSERT_EQ(SendBody(send, "seen"), MQ_OK);
  ASSERT_EQ(SendBody(send, "left"), MQ_OK);
  ASSERT_EQ(ReceiveOne(receive, 0).body, "seen");
  RunResult deleted = RunProgram({MQLOCAL_CLI, "delete", kQueue});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_EQ(SendBody(send, "into a deleted queue"), MQ_ERROR_QUEUE_DELETED);
  EXPECT_EQ(ReceiveOne(receive, 0).status, MQ_ERROR_QUEUE_DELETED);
  MQCloseQueue(send);
  MQCloseQueue(receive);
}

// Whether a process other than this one finds a lock of this process on
// the file at `path` (SQLite's connections in WAL mode hold one on their
// database for as long as they are open).
bool LockedByThisProcess(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
    _exit(fl.l_type != F_UNLCK && fl.l_pid == getppid() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A second pool of a queue in one process (here a second store of the
// process; as well a thread making the queue's pool while another's is in
// use) looks at the queue's express file without a descriptor of its own:
// closing one would drop every lock the process holds on the file, the
// first pool's SQLite locks with them, and another process's last close
// could then take the file for unused while they read and write it.
TEST_F(Express, ASecondPoolOfAQueueLeavesTheLocksOfTheFirst) {
  QUEUEHANDLE peek = OpenOrFail(kQueue, MQ_PEEK_ACCESS);
  ASSERT_EQ(ReceiveOne(peek, 0, MQ_ACTION_PEEK_CURRENT).status, MQ_ERROR_IO_TIMEOUT);  // a pooled connection
  const std::string express = ExpressFilePath(store_dir_, 1);
  ASSERT_TRUE(LockedByThisProcess(express)) << "no lock to lose";
  auto second = OpenStore();
  ASSERT_TRUE(second);
  std::string body = "through the second pool";
  mqlocal::OutgoingMessage m;
  m.body = reinterpret_cast<const uint8_t*>(body.data());
  m.body_size = uint32_t(body.size());
  ASSERT_EQ(second->Append(1, m), MQ_OK);
  second.reset();
  EXPECT_TRUE(LockedByThisProcess(express)) << "the first pool's lock on the express file went";
  EXPECT_EQ(ReceiveOne(peek, 0, MQ_ACTION_PEEK_CURRENT).body, body);
  MQCloseQueue(peek);
}

// A writer killed between its two writes of the disk file's index header
// (SQLite writes the second copy, then the first) leaves the first as it
// was, while its commit is in the journal. This process, which saw that
// first copy, must not take it for the header it saw: its express send
// looks at the disk file, whose index SQLite then rebuilds, and the other
// process's message keeps its place ahead of it. The copy is put back by
// other processes (dd), since closing a descriptor of the index here would
// drop this process's SQLite locks on it.
TEST_F(Express, AnExpressWriteDoesNotTrustAHalfWrittenIndexHeader) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  ASSERT_EQ(SendBody(send, "seen"), MQ_OK);
  ASSERT_EQ(ReceiveOne(receive, 0).body, "seen");  // the disk file known empty
  const std::string index = mqlocal::QueueDatabasePath(store_dir_, 1) + "-shm";
  const std::string saved = store_dir_ + "/first-copy";
  RunResult r = RunProgram({"/bin/dd", "if=" + index, "of=" + saved, "bs=48", "count=1", "status=none"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = RunProgram({MQRT_TEST_HELPER, "send", kFormatName, "1", "recoverable"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = RunProgram({"/bin/dd", "if=" + saved, "of=" + index, "bs=48", "count=1", "conv=notrunc", "status=none"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(SendBody(send, "after it"), MQ_OK);
  EXPECT_EQ(ReceiveOne(receive, 0).body, "message 0");
  EXPECT_EQ(ReceiveOne(receive, 0).body, "after it");
  MQCloseQueue(send);
  MQCloseQueue(receive);
}

// A process that knows its queue's last key from its own sends (DESIGN.md
// note 1) learns of another process's sends between its own, to either
// file: the keys stay of one sequence (a key given twice in one file fails
// the send), and the messages come out in the order they were sent.
TEST_F(Express, SendsOfAnotherProcessBetweenOursKeepTheOneOrder) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  std::vector<std::string> expected;
  const char* const kinds[] = {"express", "recoverable"};
  for (const char* mine : kinds) {
    for (const char* other : kinds) {
      std::string body = std::string("mine, ") + mine + ", before " + other;
      uint8_t delivery = mine == kinds[0] ? MQMSG_DELIVERY_EXPRESS : MQMSG_DELIVERY_RECOVERABLE;
      ASSERT_EQ(SendBody(send, body, nullptr, MQ_DEFAULT_PRIORITY, delivery), MQ_OK);
      RunResult r = RunProgram({MQRT_TEST_HELPER, "send", kFormatName, "1", other});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      expected.push_back(body);
      expected.push_back("message 0");
    }
    ASSERT_EQ(SendBody(send, std::string("mine, ") + mine + ", last", nullptr, MQ_DEFAULT_PRIORITY,
                       mine == kinds[0] ? MQMSG_DELIVERY_EXPRESS : MQMSG_DELIVERY_RECOVERABLE),
              MQ_OK);
    expected.push_back(std::string("mine, ") + mine + ", last");
  }
  MQCloseQueue(send);
  EXPECT_EQ(ReceiveAllInAnotherProcess(), expected);
}

// An express message outlives the process that sent it, killed or not, and
// is taken by a process started later, exactly once.
TEST_F(Express, AnExpressMessageOutlivesItsSenderAndGoesToALaterProcess) {
  RunResult sent = RunProgram({MQRT_TEST_HELPER, "send", kFormatName, "3", "express"});
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  std::vector<std::string> numbers;
  {
    Child stream({MQRT_TEST_HELPER, "send-stream", kFormatName, "express"});
    std::string line;
    while (numbers.size() < 20 && stream.ReadLine(&line, 5000)) numbers.push_back(line);
    stream.Kill();
    EXPECT_NE(stream.Wait(5000), 0);
  }
  ASSERT_EQ(numbers.size(), 20u);
  std::vector<std::string> received = ReceiveAllInAnotherProcess();
  ASSERT_GE(received.size(), 3u + numbers.size());
  received.erase(received.begin(), received.begin() + 3);  // the three of the first sender
  // Every send that returned before the kill is there, in order; the one
  // under way at the kill may be there too.
  received.resize(std::min(received.size(), numbers.size() + 1));
  EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + long(numbers.size())), numbers);
  EXPECT_TRUE(ReceiveAllInAnotherProcess().empty()) << "a message was received twice";
}

// The bytes of every store file a message could be written to: all but the
// mapped wake-up and write-lock files and the receive-lock file, which hold
// counters and locks, never messages.
std::map<std::string, std::string> MessageFileBytes(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name == "wake" || name == "writelocks" || name == "locks") continue;
    files[name] = FileBytes(entry.path());
  }
  return files;
}

// The mechanism, not only the outcome: express sends, in a process of their
// own, leave every file of the store directory as it was, byte for byte,
// and sync nothing, while the express file takes them; recoverable sends
// write the queue's journal in the store directory and sync it.
TEST_F(Express, AnExpressSendWritesNothingToTheStoreDirectoryARecoverableOneWritesAndSyncs) {
  // The first sends after the queue's files are made settle their journals'
  // headers; made outside the comparison. This process then keeps a
  // connection to the queue's files: the first process to open a file that
  // no other has open rebuilds SQLite's index of its journal (its -shm),
  // once per such opening, not per message (DESIGN.md note 16).
  for (const char* delivery : {"express", "recoverable"}) {
    ASSERT_EQ(RunProgram({MQRT_TEST_HELPER, "send", kFormatName, "1", delivery}).exit_code, 0);
  }
  QUEUEHANDLE peek = OpenOrFail(kQueue, MQ_PEEK_ACCESS);
  ASSERT_EQ(ReceiveOne(peek, 0, MQ_ACTION_PEEK_CURRENT).status, MQ_OK);
  const std::string express_journal = ExpressFilePath(store_dir_, 1) + "-wal";
  const auto before = MessageFileBytes(store_dir_);
  const std::string journal_before = FileBytes(express_journal);
  SyscallCounts counts;
  RunResult r = RunCounted({MQRT_TEST_HELPER, "send", kFormatName, "20", "express"}, &counts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(counts.syncs, 0);
  const auto after = MessageFileBytes(store_dir_);
  for (const auto& file : before) {
    EXPECT_TRUE(after.count(file.first) && after.at(file.first) == file.second)
        << file.first << " changed with express sends";
  }
  EXPECT_EQ(after.size(), before.size()) << "a file was made in the store directory";
  EXPECT_TRUE(FileBytes(express_journal) != journal_before) << "the express file did not take the messages";

  r = RunCounted({MQRT_TEST_HELPER, "send", kFormatName, "5", "recoverable"}, &counts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_GE(counts.syncs, 5);
  EXPECT_TRUE(MessageFileBytes(store_dir_).at("queue-1.db-wal") != after.at("queue-1.db-wal"))
      << "recoverable sends did not write the queue's journal";
  MQCloseQueue(peek);
  EXPECT_EQ(ReceiveAllInAnotherProcess().size(), 2u + 20u + 5u);
}

// A reboot empties the memory: with the memory directory gone, the express
// messages are lost and the recoverable ones stay, in their order; the queue
// takes express messages again at once.
TEST_F(Express, ARebootLosesTheExpressMessagesAndKeepsTheRecoverableOnes) {
  for (const char* delivery : {"express", "recoverable", "express", "recoverable"}) {
    std::vector<std::string> argv = {MQLOCAL_CLI, "send", kFormatName, "--text", delivery};
    if (std::string(delivery) == "recoverable") argv.push_back("--recoverable");
    ASSERT_EQ(RunProgram(argv).exit_code, 0);
  }
  std::error_code ec;
  ASSERT_GT(std::filesystem::remove_all(express_root_ + "/mqlocal", ec), 0u) << ec.message();
  RunResult sent = RunProgram({MQLOCAL_CLI, "send", kFormatName, "--text", "after"});
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  EXPECT_EQ(ReceiveAllInAnotherProcess(), (std::vector<std::string>{"recoverable", "recoverable", "after"}));

  // A process that lives on through it (a logout removes XDG_RUNTIME_DIR):
  // its next connection makes the express file anew, and its sends go on.
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::string body = "before";
  mqlocal::OutgoingMessage m;
  m.body = reinterpret_cast<const uint8_t*>(body.data());
  m.body_size = uint32_t(body.size());
  ASSERT_EQ(store->Append(1, m), MQ_OK);
  ASSERT_GT(std::filesystem::remove_all(express_root_ + "/mqlocal", ec), 0u) << ec.message();
  store->CloseIdleConnections();
  body = "lived on";
  m.body = reinterpret_cast<const uint8_t*>(body.data());
  m.body_size = uint32_t(body.size());
  EXPECT_EQ(store->Append(1, m), MQ_OK);
  EXPECT_EQ(ReceiveAllInAnotherProcess(), (std::vector<std::string>{"lived on"}));
}

// The memory directories and express files obey the store's rules: none is
// followed through a link, used when others may use it, or used when it is
// another user's; each refusal names the path and the mend, and leaves the
// thing as it was.
TEST_F(Express, TheMemoryDirectoryIsRefusedUnlessItIsTheUsersAlone) {
  OpenStore();  // makes the memory directories
  const std::string root = express_root_ + "/mqlocal", store = ExpressDir();
  const std::string file = ExpressFilePath(store_dir_, 1);
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string elsewhere = express_root_ + "/elsewhere";
  struct Case {
    const char* what;
    std::string path;  // what is changed, and named in the refusal
    std::function<void()> spoil, mend;
    const char* words;
    bool at_open;  // refused by Store::Open; else by the queue's first use
  } cases[] = {
      {"the root is a link", root,
       [&] {
         std::filesystem::rename(root, elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, root);
       },
       [&] {
         std::filesystem::remove(root);
         std::filesystem::rename(elsewhere, root);
       },
       "symbolic link", true},
      {"the root is open to others", root, [&] { chmod(root.c_str(), 0755); }, [&] { chmod(root.c_str(), 0700); },
       "chmod 700", true},
      {"the store's directory is open to its group", store, [&] { chmod(store.c_str(), 0750); },
       [&] { chmod(store.c_str(), 0700); }, "chmod 700", true},
      {"the store's directory is another user's", store, [&] { ASSERT_EQ(chown(store.c_str(), 4242, 4242), 0); },
       [&] { ASSERT_EQ(chown(store.c_str(), geteuid(), getegid()), 0); }, "belongs to uid 4242", true},
      {"the express file is open to others", file, [&] { chmod(file.c_str(), 0644); },
       [&] { chmod(file.c_str(), 0600); }, "chmod 600", false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what).find("another user") != std::string::npos && geteuid() != 0) {
      continue;  // only root can give a directory away
    }
    c.spoil();
    std::string error;
    if (c.at_open) {
      OpenStore(MQ_ERROR_SERVICE_NOT_AVAILABLE, &error);
    } else {
      auto opened = OpenStore();
      ASSERT_TRUE(opened);
      mqlocal::OutgoingMessage m;
      EXPECT_EQ(opened->Append(1, m), MQ_ERROR_SERVICE_NOT_AVAILABLE);
      mqlocal::Store::Report report;
      EXPECT_EQ(mqlocal::Store::Check(store_dir_, &report, &error), MQ_ERROR_SERVICE_NOT_AVAILABLE);
    }
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
    c.mend();
  }
  EXPECT_TRUE(OpenStore());
  EXPECT_TRUE(std::filesystem::exists(file)) << "a refusal removed the express file";
}

// An XDG_RUNTIME_DIR that is not the user's private directory is not used:
// the express files go to the user's directory under /dev/shm.
TEST_F(Express, AnXdgRuntimeDirOpenToOthersIsPassedOverForDevShm) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  ASSERT_EQ(chmod(express_root_.c_str(), 0755), 0);
  std::string root, error;
  ASSERT_TRUE(mqlocal::ExpressRoot(&root, &error)) << error;
  EXPECT_EQ(root, "/dev/shm/mqlocal-" + std::to_string(geteuid()));
  SendTo(kQueue, "in /dev/shm");
  const std::string file = ExpressFilePath(store_dir_, 1);
  EXPECT_EQ(file.rfind(root + "/", 0), 0u) << file;
  EXPECT_EQ(ReceiveFrom(kQueue, 0).body, "in /dev/shm");
  DeleteQueue(kQueue);
  EXPECT_FALSE(std::filesystem::exists(file)) << "a deleted queue's express file stayed";
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(file).parent_path(), ec);
}

// A store removed and made anew under the same path (its directory likely
// given the same inode) and a copy of a store never see another store's
// express messages. The memory directory of a store that is gone is removed
// at a later opening, unless a process still has it in use. The stores are
// used by processes of their own: this one keeps no store open.
TEST_F(Express, AStoreMadeAnewOrCopiedNeverSeesAnotherStoresExpressMessages) {
  auto send_old = [&] { ASSERT_EQ(RunProgram({MQLOCAL_CLI, "send", kFormatName, "--text", "old"}).exit_code, 0); };
  send_old();
  std::string old_dir = ExpressDir();
  struct stat st;
  ASSERT_EQ(stat(store_dir_.c_str(), &st), 0);
  const ino_t old_inode = st.st_ino;

  const std::string copy = store_dir_ + "-copy";
  std::filesystem::copy(store_dir_, copy, std::filesystem::copy_options::recursive);
  {
    std::unique_ptr<mqlocal::Store> store;
    std::string error;
    ASSERT_EQ(mqlocal::Store::Open(copy, &store, &error), MQ_OK) << error;
    int64_t removed = -1;
    mqlocal::QueueName name;
    ASSERT_EQ(mqlocal::ParseQueuePath(kQueue, &name), MQ_OK);
    ASSERT_EQ(store->PurgeQueue(name, &removed), MQ_OK);
    EXPECT_EQ(removed, 0) << "the copy sees the original's express message";
  }
  std::filesystem::remove_all(copy);

  // Made anew in the same directory (its inode for certain), then in a
  // directory made anew under the same path (its inode, likely), then again
  // while a process holds the store.
  for (int round = 0; round < 3; ++round) {
    const bool same_directory = round == 0, held = round == 2;
    SCOPED_TRACE(same_directory ? "the store's files removed" : "the store's directory removed");
    std::unique_ptr<Child> holder;
    if (held) {
      holder = std::make_unique<Child>(std::vector<std::string>{MQRT_TEST_HELPER, "hold-exclusive", kFormatName});
      std::string line;
      ASSERT_TRUE(holder->ReadLine(&line, 10000));
      ASSERT_EQ(line, "held");
    }
    if (same_directory) {
      for (const auto& entry : std::filesystem::directory_iterator(store_dir_)) std::filesystem::remove(entry);
    } else {
      std::filesystem::remove_all(store_dir_);
    }
    CreateQueue(kQueue);
    ASSERT_EQ(stat(store_dir_.c_str(), &st), 0);
    if (same_directory) ASSERT_EQ(st.st_ino, old_inode);
    EXPECT_TRUE(ReceiveAllInAnotherProcess().empty()) << "the old store's express message came back";
    EXPECT_NE(ExpressDir(), old_dir);
    if (held) {
      EXPECT_TRUE(std::filesystem::exists(old_dir)) << "the memory directory of a store in use was removed";
      holder->Kill();
      holder->Wait(5000);
      EXPECT_TRUE(OpenStore());
    }
    EXPECT_FALSE(std::filesystem::exists(old_dir)) << "the memory directory of the removed store stayed";
    send_old();
    old_dir = ExpressDir();
  }
}

// A bound on the memory a queue's express messages take: an express send
// beyond it gets MQ_ERROR_INSUFFICIENT_RESOURCES and changes nothing, a
// recoverable one still goes to the disk, every message stored is received,
// and express sends go in again once the queue is drained. A setting that is
// not a number of MiB is refused, named.
TEST_F(Express, TheExpressBoundGivesInsufficientResourcesAndLosesNothing) {
  setenv("MQLOCAL_EXPRESS_LIMIT_MB", "1", 1);
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  const std::string body(4000, 'x');
  int sent = 0;
  HRESULT hr = MQ_OK;
  while (sent < 1000 && (hr = SendBody(q, body + std::to_string(sent))) == MQ_OK) ++sent;
  EXPECT_EQ(hr, MQ_ERROR_INSUFFICIENT_RESOURCES) << std::hex << hr;
  EXPECT_GT(sent, 100);
  EXPECT_LT(sent, 300) << "1 MiB holds about 128 pages of two such messages";
  EXPECT_EQ(SendBody(q, body + "again"), MQ_ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(SendBody(q, "recoverable", nullptr, 0, MQMSG_DELIVERY_RECOVERABLE), MQ_OK);
  QUEUEHANDLE r = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  for (int i = 0; i < sent; ++i) {
    Received got = ReceiveOne(r, 0);
    ASSERT_EQ(got.status, MQ_OK) << i;
    ASSERT_EQ(got.body, body + std::to_string(i));
  }
  EXPECT_EQ(ReceiveOne(r, 0).body, "recoverable");
  EXPECT_EQ(SendBody(q, "room again"), MQ_OK);
  EXPECT_EQ(ReceiveOne(r, 0).body, "room again");
  MQCloseQueue(q);
  MQCloseQueue(r);

  for (const char* setting : {"abc", "0", "-5", "12x"}) {
    SCOPED_TRACE(setting);
    setenv("MQLOCAL_EXPRESS_LIMIT_MB", setting, 1);
    std::string error;
    OpenStore(MQ_ERROR_SERVICE_NOT_AVAILABLE, &error);
    EXPECT_NE(error.find(std::string("MQLOCAL_EXPRESS_LIMIT_MB is '") + setting + "'"), std::string::npos) << error;
  }
}

// Express messages an earlier release stored in the queue's file on the
// disk are still delivered, in their order among the new ones, and the
// new keys go on after theirs.
TEST_F(Express, ExpressMessagesOnTheDiskFromAnEarlierReleaseAreStillDelivered) {
  const std::string disk = mqlocal::QueueDatabasePath(store_dir_, 1);
  for (int i = 0; i < 3; ++i) {
    QueryDatabase(disk, "INSERT INTO messages VALUES(" + std::to_string(mqlocal::BandLow(1, 3) + i) +
                            ", 3, 0, 0, 0, 0, zeroblob(20), x'', x'', CAST('disk" + std::to_string(i) + "' AS BLOB))");
  }
  QueryDatabase(disk, "INSERT INTO messages VALUES(" + std::to_string(mqlocal::BandLow(1, 1)) +
                          ", 1, 0, 0, 0, 0, zeroblob(20), x'', x'', CAST('disk-low' AS BLOB))");
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  ASSERT_EQ(SendBody(q, "new3", nullptr, 3), MQ_OK);
  ASSERT_EQ(SendBody(q, "new5", nullptr, 5), MQ_OK);
  ASSERT_EQ(SendBody(q, "new3r", nullptr, 3, MQMSG_DELIVERY_RECOVERABLE), MQ_OK);
  MQCloseQueue(q);
  EXPECT_EQ(QueryDatabase(ExpressFilePath(store_dir_, 1), "SELECT min(id) FROM messages WHERE priority = 3"),
            mqlocal::BandLow(1, 3) + 3)
      << "the new express message's key does not follow the disk's";
  EXPECT_EQ(ReceiveAllInAnotherProcess(),
            (std::vector<std::string>{"new5", "disk0", "disk1", "disk2", "new3", "new3r", "disk-low"}));
}

// Purge, list, check, compact and delete cover both files.
TEST_F(Express, PurgeListCheckCompactAndDeleteCoverBothFiles) {
  QUEUEHANDLE q = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendBody(q, "express"), MQ_OK);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(SendBody(q, "recoverable", nullptr, 3, MQMSG_DELIVERY_RECOVERABLE), MQ_OK);
  MQCloseQueue(q);
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::vector<mqlocal::QueueSummary> list;
  ASSERT_EQ(store->ListQueues(&list), MQ_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].messages, 5);
  EXPECT_EQ(list[0].bytes, 3 * 7 + 2 * 11);
  mqlocal::Store::Report report;
  std::string error;
  ASSERT_EQ(mqlocal::Store::Check(store_dir_, &report, &error), MQ_OK) << error;
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(report.messages, 5);
  int64_t before = 0, after = 0;
  bool busy = false;
  ASSERT_EQ(store->Compact(&before, &after, &busy, &error), MQ_OK) << error;
  ASSERT_EQ(store->ListQueues(&list), MQ_OK);
  EXPECT_EQ(list[0].messages, 5) << "compact lost messages";

  mqlocal::QueueName name;
  ASSERT_EQ(mqlocal::ParseQueuePath(kQueue, &name), MQ_OK);
  int64_t removed = 0;
  ASSERT_EQ(store->PurgeQueue(name, &removed), MQ_OK);
  EXPECT_EQ(removed, 5);
  EXPECT_EQ(ReceiveFrom(kQueue, 0).status, MQ_ERROR_IO_TIMEOUT);

  SendTo(kQueue, "express");
  const std::string express = ExpressFilePath(store_dir_, 1);
  ASSERT_TRUE(std::filesystem::exists(express));
  ASSERT_EQ(store->DeleteQueue(name), MQ_OK);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(express + suffix)) << express << suffix << " stayed";
    EXPECT_FALSE(std::filesystem::exists(mqlocal::QueueDatabasePath(store_dir_, 1) + suffix));
  }
}

}  // namespace
}  // namespace mqlocal_test
