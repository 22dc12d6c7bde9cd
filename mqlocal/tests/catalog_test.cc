// The catalog against the queue files: a create and a delete are on the disk
// when they return, whoever else has the store open; a queue file carries its
// own identity, so that an opening of the store takes back a queue file the
// catalog lost, and removes only what holds no message or was deleted;
// `mqlocal check` reports a queue file the catalog lacks and a row whose file
// is gone; a send racing a delete is told the queue was deleted.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/format_name.h"

#include "store/filename.h"
#include "store/names.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

class Catalog : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::string error;
    ASSERT_EQ(mqlocal::PrepareStoreDirectory(store_dir_, &error), MQ_OK) << error;
    db_ = mqlocal::DatabasePath(store_dir_);
  }
  static RunResult Mq(std::vector<std::string> args) {
    args.insert(args.begin(), MQLOCAL_CLI);
    return RunProgram(args);
  }
  std::string QueueFile(int64_t id) const { return mqlocal::QueueDatabasePath(store_dir_, id); }
  bool Exists(const std::string& path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  int64_t IdOf(const std::string& name_key) {
    return QueryDatabase(db_, "SELECT coalesce((SELECT id FROM queues WHERE name_key = '" + name_key + "'), 0)");
  }
  // Makes queue `path` (through mqlocal) holding `bodies`, sent recoverable.
  void MakeQueueWith(const std::string& path, const std::vector<std::string>& bodies, const std::string& label = "") {
    std::vector<std::string> create = {"create", path};
    if (!label.empty()) create.insert(create.end(), {"--label", label});
    RunResult r = Mq(create);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& body : bodies) {
      r = Mq({"send", "DIRECT=OS:.\\" + path, "--text", body, "--recoverable"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  // The bodies mqlocal receives from `path` until it is empty.
  std::vector<std::string> Drain(const std::string& path) {
    std::vector<std::string> bodies;
    for (;;) {
      RunResult r = Mq({"receive", "DIRECT=OS:.\\" + path, "--timeout", "0", "--raw"});
      if (r.exit_code != 0) break;
      bodies.push_back(r.out);
    }
    return bodies;
  }
  // The catalog's row of the first queue lost, with the last id given out,
  // as a power cut after its creation leaves them.
  void LoseFirstRow() {
    QueryDatabase(db_, "DELETE FROM queues WHERE id = 1");
    QueryDatabase(db_, "UPDATE sqlite_sequence SET seq = 0");
  }
  std::string db_;
};

// One line of the trace the shim keeps: the call and the path.
struct Traced {
  std::string call, path;
};

std::vector<Traced> ReadTrace(const std::string& file) {
  std::vector<Traced> lines;
  std::ifstream in(file);
  std::string call, path;
  while (in >> call && std::getline(in >> std::ws, path)) lines.push_back({call, path});
  return lines;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Runs mqlocal with the shim tracing its syncs and unlinks.
std::vector<Traced> RunTraced(const std::vector<std::string>& args, RunResult* r) {
  char tmpl[] = "/tmp/mqlocal-trace-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  std::string trace = tmpl, report = trace + ".counts";
  std::vector<std::string> argv = {MQLOCAL_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = CountingEnvironment(report);
  env.push_back("SYSCALL_TRACE_FILE=" + trace);
  *r = RunProgram(argv, "", env);
  std::vector<Traced> lines = ReadTrace(trace);
  unlink(trace.c_str());
  unlink(report.c_str());
  return lines;
}

// The position of the first (or last) line at or after `from` of `call`
// ("sync" for fsync or fdatasync) on a path ending in `end`; -1 if none.
long Find(const std::vector<Traced>& trace, const std::string& call, const std::string& end, long from = 0,
          bool last = false) {
  long found = -1;
  for (long i = from; i < long(trace.size()); ++i) {
    bool is_call = call == "sync" ? trace[i].call == "fsync" || trace[i].call == "fdatasync" : trace[i].call == call;
    if (is_call && EndsWith(trace[i].path, end)) {
      found = i;
      if (!last) break;
    }
  }
  return found;
}

std::string Dump(const std::vector<Traced>& trace) {
  std::string text;
  for (const Traced& t : trace) text += "  " + t.call + " " + t.path + "\n";
  return text;
}

// With another process holding the store open, so that no checkpoint copies
// the catalog's journal into its file, a create syncs the new queue's file
// and the store directory, then the catalog's journal; a delete syncs the
// catalog's journal, then the queue file's deleted mark, then removes the
// file and syncs the directory before it removes the file's journal.
TEST_F(Catalog, CreateAndDeleteAreSyncedWhileAnotherProcessHoldsTheStore) {
  MakeQueueWith("private$\\held", {});
  Child holder({MQRT_TEST_HELPER, "hold-exclusive", "DIRECT=OS:.\\private$\\held"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line, 10000));
  ASSERT_EQ(line, "held");
  // The first commit after the journal began again syncs its header,
  // whatever the transaction: made here, outside the trace.
  MakeQueueWith("private$\\warm-up", {});
  const std::string dir = std::filesystem::canonical(store_dir_).string();
  const std::string file = "/" + mqlocal::QueueDatabaseName(3);

  RunResult r;
  std::vector<Traced> trace = RunTraced({"create", "private$\\traced"}, &r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(IdOf("private$\\traced"), 3);
  {
    SCOPED_TRACE("create:\n" + Dump(trace));
    long commit = Find(trace, "sync", "/store.db-wal", 0, true);
    ASSERT_GE(commit, 0) << "the catalog's commit was not synced";
    long file_synced = Find(trace, "sync", file);  // the file or its journal
    EXPECT_GE(file_synced, 0) << "the queue's file was not synced";
    EXPECT_LT(file_synced, commit) << "the queue's file was synced after the catalog's commit";
    long dir_synced = Find(trace, "sync", dir, std::max(file_synced, 0L));
    EXPECT_GE(dir_synced, 0) << "the store directory was not synced after the queue's file was made";
    EXPECT_LT(dir_synced, commit) << "the store directory was synced after the catalog's commit";
  }

  trace = RunTraced({"delete", "private$\\traced"}, &r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    SCOPED_TRACE("delete:\n" + Dump(trace));
    long commit = Find(trace, "sync", "/store.db-wal");
    ASSERT_GE(commit, 0) << "the catalog's commit was not synced";
    long mark = Find(trace, "sync", file + "-wal", commit);
    EXPECT_GE(mark, 0) << "the deleted mark was not synced after the catalog's commit";
    long removed = Find(trace, "unlink", file, std::max(mark, commit));
    ASSERT_GE(removed, 0) << "the queue's file was not removed after its mark";
    long dir_synced = Find(trace, "sync", dir, removed);
    EXPECT_GE(dir_synced, 0) << "the store directory was not synced after the file's removal";
    long journal_removed = Find(trace, "unlink", file + "-wal", removed);
    EXPECT_GT(journal_removed, dir_synced) << "the journal went before the file's removal was synced";
  }
  holder.Kill();
}

// What a power cut would leave of the store were every write not synced
// lost, logged by the shim while the programs run (SYSCALL_SYNCED_DIR): after
// each sync, the file as it was synced, or the names the directory held.
// Starts from the store as it is, synced.
class SyncedImage {
 public:
  explicit SyncedImage(const std::string& store) : store_(std::filesystem::canonical(store).string()) {
    char tmpl[] = "/tmp/mqlocal-synced-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) kept_ = tmpl;
    sync();
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(store_)) {
      std::string name = entry.path().filename().string();
      names += name + "\n";
      Log(name, FileBytes(entry.path().string()));
    }
    Log(".names", names);
  }
  ~SyncedImage() {
    std::error_code ec;
    std::filesystem::remove_all(kept_, ec);
  }
  // Runs mqlocal on the store, logging what its syncs make durable.
  RunResult Mq(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MQLOCAL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = CountingEnvironment(kept_ + "/.counts");
    env.insert(env.end(), {"SYSCALL_SYNCED_DIR=" + kept_, "SYSCALL_SYNCED_OF=" + store_});
    return RunProgram(argv, "", env);
  }
  // The number of the latest sync logged: a power cut may come after any.
  long Latest() const { return std::atol(FileBytes(kept_ + "/.seq").c_str()); }
  // Lays out in `dir`, made anew, the store a power cut right after sync
  // `cut` would leave. The mapped files are left out: the runtime makes
  // them anew, as after a reboot.
  void LayOut(const std::string& dir, long cut) const {
    std::vector<std::pair<long, std::string>> logged;  // seq, entry, up to the cut
    for (const auto& entry : std::filesystem::directory_iterator(kept_)) {
      std::string name = entry.path().filename().string();
      long seq = std::atol(name.c_str());
      if (seq > 0 && seq <= cut && name.find('-') != std::string::npos && !EndsWith(name, ".tmp")) {
        logged.emplace_back(seq, name);
      }
    }
    std::sort(logged.begin(), logged.end());
    std::map<std::string, std::string> files;  // name: its bytes as last synced
    for (const auto& entry : logged) {
      files[entry.second.substr(entry.second.find('-') + 1)] = FileBytes(kept_ + "/" + entry.second);
    }
    const std::string names = files[".names"];
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    mkdir(dir.c_str(), 0700);
    std::istringstream listed(names);
    std::string name;
    while (std::getline(listed, name)) {
      if (name == mqlocal::kWakeFile || name == mqlocal::kLockFile || name == mqlocal::kWriteLockFile) continue;
      std::string path = dir + "/" + name;
      std::ofstream(path, std::ios::binary) << files[name];
      chmod(path.c_str(), 0600);
    }
  }

 private:
  void Log(const std::string& name, const std::string& bytes) {
    char seq[16];
    snprintf(seq, sizeof seq, "%06ld", ++seq_);
    std::ofstream(kept_ + "/" + seq + "-" + name, std::ios::binary) << bytes;
    std::ofstream(kept_ + "/.seq") << seq_ << "\n";
  }
  std::string store_, kept_;
  long seq_ = 0;
};

// A power cut after any sync of a sequence of creates, recoverable sends and
// deletes, made while another process holds the store open: the store laid
// out from what was synced opens and then checks sound; it keeps every
// queue whose creation had returned, with the recoverable messages sent to
// it, and no queue whose deletion had returned; a step under way at the cut
// is done or not, and leaves nothing for check to report.
TEST_F(Catalog, APowerCutKeepsEveryCreateDeleteAndRecoverableSendThatReturned) {
  MakeQueueWith("private$\\held", {});
  MakeQueueWith("private$\\doomed", {"x"});
  Child holder({MQRT_TEST_HELPER, "hold-exclusive", "DIRECT=OS:.\\private$\\held"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line, 10000));
  SyncedImage synced(store_dir_);
  const long baseline = synced.Latest();
  const struct {
    std::vector<std::string> step;
    const char* created;  // the queue the step creates, or deletes
    const char* deleted;
    const char* sent;  // the body it sends to private$\cut
  } steps[] = {
      {{"create", "private$\\cut", "--label", "cut label"}, "private$\\cut", nullptr, nullptr},
      {{"send", "DIRECT=OS:.\\private$\\cut", "--text", "one", "--recoverable"}, nullptr, nullptr, "one"},
      {{"send", "DIRECT=OS:.\\private$\\cut", "--text", "two", "--recoverable"}, nullptr, nullptr, "two"},
      {{"create", "private$\\second"}, "private$\\second", nullptr, nullptr},
      {{"delete", "private$\\doomed"}, nullptr, "private$\\doomed", nullptr},
      {{"delete", "private$\\second"}, nullptr, "private$\\second", nullptr},
  };
  std::vector<long> ends;  // the last sync of each step
  for (const auto& s : steps) {
    RunResult r = synced.Mq(s.step);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ends.push_back(synced.Latest());
  }
  holder.Kill();
  const std::string image = store_dir_ + "-image";
  auto on_image = [&](std::vector<std::string> args) {
    args.insert(args.begin(), MQLOCAL_CLI);
    return RunProgram(args, "", {"MQLOCAL_STORE=" + image});
  };
  int cuts = 0;
  for (long cut = baseline; cut <= ends.back(); ++cut) {
    size_t under_way = 0;  // the steps before it had returned
    while (under_way < ends.size() && ends[under_way] <= cut) ++under_way;
    SCOPED_TRACE("a power cut after sync " + std::to_string(cut) + ", " + std::to_string(under_way) +
                 " steps returned");
    ++cuts;
    synced.LayOut(image, cut);
    RunResult list = on_image({"list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    RunResult check = on_image({"check"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    std::vector<std::string> returned_bodies;
    std::map<std::string, bool> listed;  // by the returned steps: there, or gone
    for (size_t i = 0; i < under_way; ++i) {
      if (steps[i].created != nullptr) listed[steps[i].created] = true;
      if (steps[i].deleted != nullptr) listed[steps[i].deleted] = false;
      if (steps[i].sent != nullptr) returned_bodies.push_back(steps[i].sent);
    }
    if (under_way < ends.size()) {  // the step under way may or may not be done
      for (const char* q : {steps[under_way].created, steps[under_way].deleted}) {
        if (q != nullptr) listed.erase(q);
      }
    }
    for (const auto& q : listed) {
      EXPECT_EQ(list.out.find(q.first + " ") != std::string::npos, q.second)
          << q.first << (q.second ? " lost:\n" : " is back:\n") << list.out;
    }
    if (under_way >= 1) EXPECT_NE(list.out.find("cut label"), std::string::npos) << list.out;
    std::vector<std::string> bodies;
    for (;;) {
      RunResult got = on_image({"receive", "DIRECT=OS:.\\private$\\cut", "--timeout", "0", "--raw"});
      if (got.exit_code != 0) break;
      bodies.push_back(got.out);
    }
    std::vector<std::string> with_one_under_way = returned_bodies;
    if (under_way < ends.size() && steps[under_way].sent != nullptr)
      with_one_under_way.push_back(steps[under_way].sent);
    EXPECT_TRUE(bodies == returned_bodies || bodies == with_one_under_way) << bodies.size() << " messages";
  }
  EXPECT_GT(cuts, 20) << "too few syncs to cut after";
  std::error_code ec;
  std::filesystem::remove_all(image, ec);
}

// A queue whose catalog row was lost (with the last id given out, as a power
// cut after its creation leaves them), or whose whole catalog was lost, is
// taken back by the next opening with its own id, name, label and
// messages; its id is never given out again.
TEST_F(Catalog, AQueueFileTheCatalogLostIsTakenBackWithItsMessages) {
  const struct {
    const char* what;
    bool whole_catalog;
  } cases[] = {{"its row and the last id lost", false}, {"the whole catalog lost", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    MakeQueueWith("private$\\Kept", {"one", "two", "three"}, "its label");
    if (c.whole_catalog) {
      for (const char* f : {mqlocal::kDatabaseFile, mqlocal::kWalFile, mqlocal::kShmFile}) {
        unlink(mqlocal::StoreFilePath(store_dir_, f).c_str());
      }
      MakeDatabase(db_, "");
    } else {
      LoseFirstRow();
      RunResult check = Mq({"check"});
      EXPECT_EQ(check.exit_code, 1) << check.out;
      EXPECT_NE(check.out.find(QueueFile(1) + " holds the queue private$\\Kept (3 messages)"), std::string::npos)
          << check.out;
      EXPECT_NE(check.out.find("takes it back"), std::string::npos) << check.out;
    }
    RunResult list = Mq({"list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("private$\\Kept"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("its label"), std::string::npos) << list.out;
    EXPECT_EQ(IdOf("private$\\kept"), 1);
    EXPECT_EQ(Mq({"check"}).exit_code, 0);
    ASSERT_EQ(Mq({"create", "private$\\new"}).exit_code, 0);
    EXPECT_EQ(IdOf("private$\\new"), 2) << "an id whose file is there was given out again";
    EXPECT_EQ(Drain("private$\\Kept"), (std::vector<std::string>{"one", "two", "three"}));
  }
}

// What an opening does with each kind of queue file the catalog does not
// list, and what `mqlocal check` says of it first. Queue 1 is made with two
// messages; then its row goes (its id stays given out) and its file is
// changed as each case says. Kept files are left byte for byte, and the next
// id given out is past every file present.
TEST_F(Catalog, AnOpeningRemovesOnlyLeftoversThatHoldNoMessage) {
  const struct {
    const char* what;
    std::vector<std::string> sql;  // run on queue-1.db
    int64_t moved_to;              // the file renamed to this id, or 0
    const char* lone_journal;      // a journal left without its file, or null
    bool empty_file;               // queue-1.db is empty: a creation that never committed
    bool kept;
    const char* check_says;
    int64_t next_id;
    bool id_given_out = true;  // false: the row went with its id, as in a creation that never committed
  } cases[] = {
      {"a deleted queue's file, marked",
       {"UPDATE queue SET deleted = 1"},
       0,
       nullptr,
       false,
       false,
       "is the file of a deleted queue",
       2},
      {"an empty file", {}, 0, nullptr, true, false, "is an empty queue file", 2},
      {"an earlier release's file without messages",
       {"DROP TABLE identity", "DELETE FROM messages"},
       0,
       nullptr,
       false,
       false,
       "is a queue file without a name of its own",
       2},
      {"an earlier release's file with messages, above the last id",
       {"DROP TABLE identity"},
       9,
       nullptr,
       false,
       true,
       "holds 2 messages of a queue",
       10},
      {"a journal without its file", {}, 0, "queue-4.db-wal", false, true, nullptr, 5, false},
      {"a deleted queue's file, not yet marked",
       {},
       0,
       nullptr,
       false,
       false,
       "holds the deleted queue private$\\left (2 messages)",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    MakeQueueWith("private$\\left", {"a", "b"});
    QueryDatabase(db_, "DELETE FROM queues WHERE id = 1");
    if (!c.id_given_out) QueryDatabase(db_, "UPDATE sqlite_sequence SET seq = 0 WHERE name = 'queues'");
    std::string file = QueueFile(1);
    if (c.lone_journal != nullptr) {
      // The queue's own file is taken back; a journal of no file is not.
      std::ofstream(store_dir_ + "/" + c.lone_journal) << "journal";
      chmod((store_dir_ + "/" + c.lone_journal).c_str(), 0600);
    }
    for (const std::string& sql : c.sql) QueryDatabase(file, sql);
    if (c.empty_file) {
      for (const char* suffix : {"", "-wal", "-shm"}) unlink((file + suffix).c_str());
      MakeDatabase(file, "");
    }
    if (c.moved_to != 0) {
      QueryDatabase(file, "PRAGMA wal_checkpoint(TRUNCATE)");
      ASSERT_EQ(rename(file.c_str(), QueueFile(c.moved_to).c_str()), 0);
      for (const char* suffix : {"-wal", "-shm"}) unlink((file + suffix).c_str());
      file = QueueFile(c.moved_to);
    }
    if (c.check_says != nullptr) {
      RunResult check = Mq({"check"});
      EXPECT_EQ(check.exit_code, 1) << check.out;
      EXPECT_NE(check.out.find(file + " " + c.check_says), std::string::npos) << check.out;
    }
    const std::string before = FileBytes(file);
    ASSERT_EQ(Mq({"create", "private$\\next"}).exit_code, 0);
    EXPECT_EQ(Exists(file), c.kept);
    if (c.kept && c.lone_journal == nullptr) EXPECT_TRUE(FileBytes(file) == before) << "a kept file was changed";
    if (c.lone_journal != nullptr) {
      EXPECT_FALSE(Exists(store_dir_ + "/" + c.lone_journal)) << "a journal without its file was left";
      EXPECT_EQ(IdOf("private$\\left"), 1) << "the queue's own file was not taken back";
    }
    EXPECT_EQ(IdOf("private$\\next"), c.next_id);
    EXPECT_EQ(Mq({"check"}).exit_code, c.kept && c.lone_journal == nullptr ? 1 : 0);
  }
}

// A delete commits the catalog's removal, then marks the queue's file under
// its write lock. An opening in another process between the two never takes
// the file back (the queue would be listed again, without its file, once
// the delete went on); and a delete that cannot mark the file (its lock
// held past the wait) leaves it, and fails, for an opening to remove later:
// a connection open on an unmarked file elsewhere would go on writing to it.
TEST_F(Catalog, ADeleteStoppedBeforeItsMarkNeverBringsTheQueueBack) {
  const std::string path = "private$\\gone";
  for (bool held_past_the_wait : {false, true}) {
    SCOPED_TRACE(held_past_the_wait ? "the lock held past the delete's wait" : "an opening during the delete");
    TearDown();
    SetUp();
    MakeQueueWith(path, {"a", "b"});
    const int64_t id = IdOf(path);
    pid_t holder = HoldQueueWriteLock(store_dir_, id);
    ASSERT_GT(holder, 0);
    RunResult deleted;
    std::thread deleter([&] { deleted = Mq({"delete", path}); });
    for (int i = 0; i < 500 && IdOf(path) != 0; ++i) usleep(10000);
    ASSERT_EQ(IdOf(path), 0) << "the delete did not commit the catalog's removal";
    if (!held_past_the_wait) {
      // The holder lets go while the opening waits for the lock too.
      std::thread releaser([&] {
        usleep(500000);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
      });
      std::unique_ptr<mqlocal::Store> store;
      std::string error;
      EXPECT_EQ(mqlocal::Store::Open(store_dir_, &store, &error), MQ_OK) << error;
      releaser.join();
      EXPECT_EQ(IdOf(path), 0) << "an opening took the deleted queue back";
    }
    deleter.join();
    if (held_past_the_wait) {
      EXPECT_NE(deleted.exit_code, 0) << "a delete whose file was never marked said it was done";
      EXPECT_TRUE(Exists(QueueFile(id))) << "an unmarked file was removed";
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      ASSERT_EQ(Mq({"list"}).exit_code, 0);  // an opening: the file goes now
    } else {
      EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
    }
    EXPECT_FALSE(Exists(QueueFile(id)));
    EXPECT_EQ(Mq({"check"}).exit_code, 0);
    ASSERT_EQ(Mq({"create", path}).exit_code, 0) << "the name is still taken";
    EXPECT_GT(IdOf(path), id);
  }
}

// A queue file put back from a backup after its name went to a new queue is
// kept as it is, and reported, never removed or merged.
TEST_F(Catalog, AQueueFileWhoseNameIsTakenIsKeptAndReported) {
  MakeQueueWith("private$\\twice", {"old one", "old two"});
  const std::string file = QueueFile(1), aside = store_dir_ + "-aside.db";
  QueryDatabase(file, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(rename(file.c_str(), aside.c_str()), 0);
  for (const char* suffix : {"-wal", "-shm"}) unlink((file + suffix).c_str());
  QueryDatabase(db_, "DELETE FROM queues WHERE id = 1");
  MakeQueueWith("private$\\twice", {"new"});
  ASSERT_EQ(IdOf("private$\\twice"), 2);
  ASSERT_EQ(rename(aside.c_str(), file.c_str()), 0);
  const std::string before = FileBytes(file);

  EXPECT_EQ(Drain("private$\\twice"), std::vector<std::string>{"new"});
  EXPECT_TRUE(FileBytes(file) == before) << "the file was changed";
  EXPECT_EQ(IdOf("private$\\twice"), 2);
  RunResult check = Mq({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find(file + " holds the queue private$\\twice (2 messages)"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("another queue has that name now"), std::string::npos) << check.out;
}

// A catalog row whose file is gone is kept (nothing is made up in its place)
// and reported; deleting the queue removes it.
TEST_F(Catalog, ARowWhoseFileIsGoneIsReportedUntilTheQueueIsDeleted) {
  MakeQueueWith("private$\\lost", {"gone"});
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((QueueFile(1) + suffix).c_str());
  ASSERT_EQ(Mq({"list"}).exit_code, 0);
  EXPECT_EQ(IdOf("private$\\lost"), 1);
  EXPECT_FALSE(Exists(QueueFile(1))) << "an empty file was made in place of the lost one";
  RunResult check = Mq({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("lists the queue private$\\lost (id 1), whose file " + QueueFile(1) + " is gone"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(Mq({"delete", "private$\\lost"}).exit_code, 0);
  EXPECT_EQ(Mq({"check"}).exit_code, 0);
}

// A queue file of an earlier release, which has no identity, gets it from
// the catalog on its first use, so that it too can be taken back once its
// row is lost.
TEST_F(Catalog, AnEarlierReleasesQueueFileGetsItsIdentityOnFirstUse) {
  MakeQueueWith("private$\\Earlier", {"kept"}, "old label");
  const std::string file = QueueFile(1);
  QueryDatabase(file, "DROP TABLE identity");
  ASSERT_EQ(Mq({"send", "DIRECT=OS:.\\private$\\earlier", "--text", "more"}).exit_code, 0);
  EXPECT_EQ(QueryDatabase(file,
                          "SELECT count(*) FROM identity WHERE id = 1 AND name_key = 'private$\\earlier'"
                          " AND path = 'private$\\Earlier' AND label = 'old label' AND created_time > 0"),
            1);
  LoseFirstRow();
  ASSERT_EQ(Mq({"list"}).exit_code, 0);
  EXPECT_EQ(IdOf("private$\\earlier"), 1);
  EXPECT_EQ(Drain("private$\\Earlier"), (std::vector<std::string>{"kept", "more"}));
}

// Sends on stores of their own racing the queue's deletion: each returns
// MQ_OK or MQ_ERROR_QUEUE_DELETED, and none begun after the delete returned
// is reported sent. Each store opens the queue's file afresh, as a new
// process does; half the senders also close their idle connections before
// each send, so that each send opens a connection of its own to the file.
TEST_F(Catalog, SendsRacingADeleteAreToldTheQueueWasDeleted) {
  constexpr int kRounds = 100, kSenders = 4;
  std::unique_ptr<mqlocal::Store> admin;
  std::string error;
  ASSERT_EQ(mqlocal::Store::Open(store_dir_, &admin, &error), MQ_OK) << error;
  std::mt19937 random(18);
  std::atomic<int> other{0}, sent_after_delete{0};
  std::atomic<HRESULT> other_status{MQ_OK};
  for (int round = 0; round < kRounds; ++round) {
    mqlocal::QueueName name;
    ASSERT_EQ(mqlocal::ParseQueuePath("private$\\race" + std::to_string(round), &name), MQ_OK);
    ASSERT_EQ(admin->CreateQueue(name, ""), MQ_OK);
    int64_t id = 0;
    ASSERT_EQ(admin->FindQueue(name.key, &id), MQ_OK);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, deleted{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      const bool own_connection = t % 2 == 1;
      senders.emplace_back([&, own_connection] {
        std::unique_ptr<mqlocal::Store> store;
        std::string e;
        if (mqlocal::Store::Open(store_dir_, &store, &e) != MQ_OK) {
          ++other;
          ++ready;
          return;
        }
        const std::string body = "racing";
        mqlocal::OutgoingMessage m;
        m.body = reinterpret_cast<const uint8_t*>(body.data());
        m.body_size = uint32_t(body.size());
        ++ready;
        while (!go.load()) {
        }
        for (int i = 0; i < 200; ++i) {
          bool after = deleted.load();
          if (own_connection) store->CloseIdleConnections();
          HRESULT hr = store->Append(id, m);
          if (hr == MQ_ERROR_QUEUE_DELETED) break;
          if (hr != MQ_OK) {
            other_status = hr;
            ++other;
            break;
          }
          if (after) ++sent_after_delete;
        }
      });
    }
    while (ready.load() < kSenders) std::this_thread::yield();
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
    ASSERT_EQ(admin->DeleteQueue(name), MQ_OK);
    deleted = true;
    for (auto& t : senders) t.join();
  }
  EXPECT_EQ(other.load(), 0) << "the last other status: 0x" << std::hex << other_status.load();
  EXPECT_EQ(sent_after_delete.load(), 0) << "sends begun after the delete returned were reported sent";
}

}  // namespace
}  // namespace mqlocal_test
