// Crash consistency: each workload runs with the crash recorder preloaded,
// which traces every change its processes make to the store directory and
// the moments its operations return; then every disk image that a power cut
// at a point of the trace could leave (crash_images.h) is opened with the
// runtime and checked: the store opens, `mqlocal check` finds it sound,
// every queue whose creation returned is there and every one whose deletion
// returned is not, every recoverable message whose send returned is there
// exactly once, no message is there twice or is one never sent, and none
// comes back that a receive took whose deletion was synced.
//
// The binary is also the workloads' driver ("drive WORKLOAD DIR MARKS"),
// and the holder of workload c ("hold DIR"). --crash-cuts=N sets the cut
// points tried per recording (0: every one of the trace, the default but
// under the sanitizers), --crash-seeds=N the random images per cut point,
// --crash-rounds=N how many times each workload is recorded and checked
// (the threads' writes meet differently each time); --crash-keep=DIR keeps
// there the traces and the images that fail.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "receive_record.h"
#include "runtime/format_name.h"
#include "store/clock.h"
#include "store/filename.h"
#include "store/names.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "tests/crash_images.h"
#include "tests/crash_trace.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace crash_test {
namespace {

using mqlocal_test::Child;
using mqlocal_test::RunProgram;
using mqlocal_test::RunResult;

struct Options {
  int cuts = CRASH_DEFAULT_CUTS;
  int seeds = 2;
  int rounds = 1;
  std::string keep;
} g_options;

std::string SelfPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : "";
}

std::string QueuePath(const std::string& queue) { return "private$\\" + queue; }
std::string FormatName(const std::string& queue) { return "DIRECT=OS:.\\" + QueuePath(queue); }

// ---- the workloads' side -------------------------------------------------

// Writes the marks of the operations, which the recorder puts in the trace
// at the moment they are written: "begin ID WHAT" as one starts and
// "end ID WHAT [RESULT]" once it returned successfully, ID telling one
// operation from the others under way at the same time.
class Marks {
 public:
  explicit Marks(const std::string& path) : fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  ~Marks() { close(fd_); }
  // The id of the operation begun.
  std::string Begin(const std::string& what) const {
    std::string id = std::to_string(getpid()) + "." + std::to_string(++count_);
    Put("begin " + id + " " + what);
    return id;
  }
  void End(const std::string& id, const std::string& what) const { Put("end " + id + " " + what); }

 private:
  void Put(const std::string& words) const {
    std::string line = words + "\n";
    if (write(fd_, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
  }
  int fd_;
  mutable std::atomic<unsigned> count_{0};
};

// Creates or deletes a queue as `mqlocal create` and `delete` do, in this
// process, on a store opened for it.
bool Administer(const std::string& dir, const Marks& marks, const char* verb, const std::string& queue) {
  std::string id = marks.Begin(std::string(verb) + " " + queue);
  std::unique_ptr<mqlocal::Store> store;
  std::string error;
  mqlocal::QueueName name;
  if (mqlocal::Store::Open(dir, &store, &error) != MQ_OK || mqlocal::ParseQueuePath(QueuePath(queue), &name) != MQ_OK) {
    return false;
  }
  HRESULT hr = std::strcmp(verb, "create") == 0 ? store->CreateQueue(name, "") : store->DeleteQueue(name);
  if (hr != MQ_OK) return false;
  // Marked before the store closes: the call's return is what promises.
  marks.End(id, std::string(verb) + " " + queue);
  return true;
}

bool Send(QUEUEHANDLE q, const Marks& marks, const std::string& queue, const std::string& body, bool recoverable) {
  std::string what = "send " + queue + " " + body + (recoverable ? " recoverable" : " express");
  std::string id = marks.Begin(what);
  HRESULT hr = mqlocal_test::SendBody(q, body, nullptr, MQ_DEFAULT_PRIORITY,
                                      recoverable ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS);
  if (hr != MQ_OK) return false;
  marks.End(id, what);
  return true;
}

// One receive, at once; false only when it failed.
bool Receive(QUEUEHANDLE q, const Marks& marks, const std::string& queue) {
  std::string id = marks.Begin("receive " + queue);
  mqlocal::ReceiveRecord record(4096);
  HRESULT hr = record.Receive(q, 0);
  if (hr != MQ_OK && hr != MQ_ERROR_IO_TIMEOUT) return false;
  marks.End(id, "receive " + queue + " " + (hr == MQ_OK ? record.body() : "-"));
  return true;
}

QUEUEHANDLE Open(const std::string& queue, uint32_t access) {
  QUEUEHANDLE q = nullptr;
  return MQOpenQueue(mqlocal_test::DirectName(QueuePath(queue)).c_str(), access, MQ_DENY_NONE, &q) == MQ_OK ? q
                                                                                                            : nullptr;
}

// a: one process creates queues, sends to them (recoverable and express),
// receives some of their messages and deletes them, one after another.
int DriveSequential(const std::string& dir, const Marks& marks) {
  for (int round = 0; round < 3; ++round) {
    std::string queue = "a" + std::to_string(round);
    if (!Administer(dir, marks, "create", queue)) return 1;
    QUEUEHANDLE s = Open(queue, MQ_SEND_ACCESS);
    QUEUEHANDLE r = Open(queue, MQ_RECEIVE_ACCESS);
    if (s == nullptr || r == nullptr) return 1;
    for (int i = 0; i < 6; ++i) {
      if (!Send(s, marks, queue, "a-" + std::to_string(round) + "-" + std::to_string(i), i % 2 == 0)) return 1;
      if (i % 3 == 2 && !Receive(r, marks, queue)) return 1;
    }
    MQCloseQueue(s);
    MQCloseQueue(r);
    if (round > 0 && !Administer(dir, marks, "delete", "a" + std::to_string(round - 1))) return 1;
  }
  return 0;
}

// b: threads of one process send (a third of them recoverable) and receive
// on one queue at once, so that their writes share commits.
int DriveThreads(const Marks& marks) {
  constexpr int kThreads = 4, kWrites = 30;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      QUEUEHANDLE s = Open("b", MQ_SEND_ACCESS);
      QUEUEHANDLE r = Open("b", MQ_RECEIVE_ACCESS);
      if (s == nullptr || r == nullptr) failed = true;
      for (int i = 0; i < kWrites && !failed; ++i) {
        if (!Send(s, marks, "b", "b-" + std::to_string(t) + "-" + std::to_string(i), (i + t) % 3 == 0) ||
            (i % 2 == 1 && !Receive(r, marks, "b"))) {
          failed = true;
        }
      }
      MQCloseQueue(s);
      MQCloseQueue(r);
    });
  }
  for (std::thread& t : threads) t.join();
  return failed ? 1 : 0;
}

// One mqlocal command, marked as begun and, when it succeeded, as ended.
bool Mqlocal(const Marks& marks, const std::string& what, const std::vector<std::string>& argv) {
  std::string id = marks.Begin(what);
  std::vector<std::string> command = {MQLOCAL_CLI};
  command.insert(command.end(), argv.begin(), argv.end());
  if (RunProgram(command).exit_code != 0) return false;
  marks.End(id, what);
  return true;
}

// c: while another process keeps the store open (a receiver waiting on a
// queue of its own), mqlocal creates queues, sends recoverable messages to
// them and deletes one.
int DriveHeldOpen(const std::string& dir, const Marks& marks) {
  Child holder({SelfPath(), "hold", dir});
  std::string line;
  if (!holder.ReadLine(&line, 30000) || line != "waiting") return 1;
  for (int j = 0; j < 3; ++j) {
    std::string queue = "c" + std::to_string(j);
    if (!Mqlocal(marks, "create " + queue, {"create", QueuePath(queue)})) return 1;
    for (int i = 0; i < 3; ++i) {
      std::string body = "c-" + std::to_string(j) + "-" + std::to_string(i);
      if (!Mqlocal(marks, "send " + queue + " " + body + " recoverable",
                   {"send", FormatName(queue), "--text", body, "--recoverable"})) {
        return 1;
      }
    }
    if (j == 2 && !Mqlocal(marks, "delete c0", {"delete", QueuePath("c0")})) return 1;
  }
  return 0;
}

// d: the first opener of a schema 1 store moves its messages into the queue
// files; then a recoverable send to the moved queue.
int DriveSchemaOneMove(const Marks& marks) {
  if (!Mqlocal(marks, "open", {"list"})) return 1;
  return Mqlocal(marks, "send d1 d-after recoverable", {"send", FormatName("d1"), "--text", "d-after", "--recoverable"})
             ? 0
             : 1;
}

int Drive(const std::string& workload, const std::string& dir, const std::string& marks_path) {
  Marks marks(marks_path);
  if (workload == "a") return DriveSequential(dir, marks);
  if (workload == "b") return DriveThreads(marks);
  if (workload == "c") return DriveHeldOpen(dir, marks);
  if (workload == "d") return DriveSchemaOneMove(marks);
  return 2;
}

// Keeps the store open with a receive waiting on queue "hold".
int Hold() {
  QUEUEHANDLE q = Open("hold", MQ_RECEIVE_ACCESS);
  if (q == nullptr) return 1;
  if (write(1, "waiting\n", 8) != 8) return 1;
  mqlocal::ReceiveRecord record(4096);
  record.Receive(q, 120000);
  return 0;
}

// ---- the check's side ----------------------------------------------------

// One mark of the trace: "begin|end ID OP QUEUE [BODY [recoverable|express]]".
struct Mark {
  size_t at;  // index in the trace
  bool end;
  std::string id, op, queue, body;
  bool recoverable = false;
  const Mark* ended = nullptr;  // a begin's end, if it returned
};

std::vector<Mark> MarksOf(const std::vector<Event>& events) {
  std::vector<Mark> marks;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != crash_trace::kMark) continue;
    std::istringstream words(events[i].data);
    std::string phase, delivery;
    Mark m;
    m.at = i;
    words >> phase >> m.id >> m.op >> m.queue >> m.body >> delivery;
    m.end = phase == "end";
    m.recoverable = delivery == "recoverable";
    marks.push_back(m);
  }
  std::map<std::string, Mark*> begun;
  for (Mark& m : marks) {
    if (!m.end) begun[m.id] = &m;
    if (m.end && begun.count(m.id)) begun[m.id]->ended = &m;
  }
  return marks;
}

// What a store held before the recording began, all of it durable.
struct Initial {
  std::set<std::string> queues;
  std::map<std::string, std::string> messages;  // body: queue
};

// What the operations that had begun and returned before a cut promise.
struct Promises {
  std::set<std::string> created, creating, deleted, deleting;
  std::map<std::string, std::string> sent;  // body: queue, for every send begun
  std::map<std::string, std::string> kept;  // body: queue, recoverable sends returned
  struct Taken {
    size_t at;
    std::string queue, body;
  };
  std::vector<Taken> taken;
  // What receives under way at the cut took: gone, or not.
  std::set<std::string> taking;
};

Promises PromisesBefore(const std::vector<Mark>& marks, size_t cut, const Initial& initial) {
  Promises p;
  p.created = initial.queues;
  p.sent = p.kept = initial.messages;
  for (const Mark& m : marks) {
    if (m.at >= cut) break;
    if (m.op == "create") (m.end ? p.created : p.creating).insert(m.queue);
    if (m.op == "delete") (m.end ? p.deleted : p.deleting).insert(m.queue);
    if (m.op == "send" && !m.end) p.sent[m.body] = m.queue;
    if (m.op == "send" && m.end && m.recoverable) p.kept[m.body] = m.queue;
    if (m.op == "receive" && m.end && m.body != "-") p.taken.push_back({m.at, m.queue, m.body});
    if (m.op == "receive" && !m.end && m.ended != nullptr && m.ended->at >= cut) p.taking.insert(m.ended->body);
  }
  return p;
}

// A queue of an image, as the runtime reads it.
struct ImageQueue {
  int64_t id;
  std::vector<std::string> bodies;
};

// Opens the image as the runtime's first user after the cut would (which
// makes a store not yet there, and mends what an opening mends), runs
// mqlocal check and mqlocal list on it, then takes every message of every
// queue; the problems found, each beginning with its kind.
std::vector<std::string> ReadImage(const std::string& dir, std::map<std::string, ImageQueue>* queues) {
  std::vector<std::string> problems;
  std::unique_ptr<mqlocal::Store> store;
  std::string error;
  if (mqlocal::Store::Open(dir, &store, &error) != MQ_OK) return {"does not open: " + error};
  RunResult checked = RunProgram({MQLOCAL_CLI, "check"}, "", {"MQLOCAL_STORE=" + dir});
  if (checked.exit_code != 0) problems.push_back("check fails: " + checked.out + checked.err);
  RunResult listed = RunProgram({MQLOCAL_CLI, "list"}, "", {"MQLOCAL_STORE=" + dir});
  if (listed.exit_code != 0) problems.push_back("does not open: mqlocal list: " + listed.err);
  std::vector<mqlocal::QueueSummary> summaries;
  if (store->ListQueues(&summaries) != MQ_OK) {
    problems.push_back("does not open: the queues cannot be listed");
    return problems;
  }
  for (const mqlocal::QueueSummary& s : summaries) {
    mqlocal::QueueName name;
    ImageQueue q;
    if (mqlocal::ParseQueuePath(s.path, &name) != MQ_OK || store->FindQueue(name.key, &q.id) != MQ_OK) {
      problems.push_back("does not open: queue " + s.path + " listed but not found");
      continue;
    }
    // Never more takes than the queue holds: a take that deleted nothing
    // would hand out its message for ever.
    HRESULT hr = MQ_OK;
    for (int64_t taken = 0; taken <= s.messages && hr == MQ_OK; ++taken) {
      hr = store->TakeFirst(
          q.id, true, {},
          [&](const mqlocal::MessageView& m) {
            q.bodies.emplace_back(reinterpret_cast<const char*>(m.body), m.body_size);
            return MQ_OK;
          },
          mqlocal::DefaultLockDeadline());
    }
    if (hr == MQ_OK) {
      problems.push_back("duplicate message: " + s.path + " lists " + std::to_string(s.messages) +
                         " messages and gives more");
    } else if (hr != MQ_ERROR_MESSAGE_NOT_FOUND) {
      problems.push_back("does not open: taking the messages of " + s.path + " failed with " + std::to_string(hr));
    }
    (*queues)[s.path.substr(QueuePath("").size())] = std::move(q);
  }
  return problems;
}

// The problems of an image of a cut at `cut`; `syncs` holds the index and
// file name of every sync in the trace.
std::vector<std::string> CheckImage(const std::string& dir, const Promises& p, size_t cut,
                                    const std::vector<std::pair<size_t, std::string>>& syncs) {
  std::map<std::string, ImageQueue> queues;
  std::vector<std::string> problems = ReadImage(dir, &queues);
  if (!problems.empty() && problems[0].rfind("does not open", 0) == 0) return problems;
  for (const std::string& q : p.created) {
    if (!p.deleting.count(q) && !p.deleted.count(q) && !queues.count(q)) {
      problems.push_back("lost queue: " + q + ", created before the cut, is not there");
    }
  }
  std::map<std::string, int> seen;
  for (const auto& [q, image] : queues) {
    if (p.deleted.count(q)) {
      problems.push_back("zombie queue: " + q + ", deleted before the cut, is there with " +
                         std::to_string(image.bodies.size()) + " messages");
    }
    if (!p.created.count(q) && !p.creating.count(q)) problems.push_back("unknown queue: " + q + " was never created");
    for (const std::string& body : image.bodies) {
      ++seen[body];
      auto sent = p.sent.find(body);
      if (sent == p.sent.end()) {
        problems.push_back("unknown message: " + body + " in " + q + " was never sent");
      } else if (sent->second != q) {
        problems.push_back("unknown message: " + body + " in " + q + " was sent to " + sent->second);
      }
    }
  }
  for (const auto& [body, count] : seen) {
    if (count > 1) problems.push_back("duplicate message: " + body + " is there " + std::to_string(count) + " times");
  }
  std::set<std::string> taken;
  for (const Promises::Taken& t : p.taken) taken.insert(t.body);
  for (const auto& [body, q] : p.kept) {
    if (p.deleting.count(q) || p.deleted.count(q) || taken.count(body) || p.taking.count(body)) continue;
    if (!seen.count(body)) {
      problems.push_back("lost message: recoverable " + body + " sent to " + q + " is not there" +
                         (queues.count(q) ? "" : ", nor its queue"));
    }
  }
  // A receive's deletion is durable once the queue's journal was synced
  // after the receive returned.
  for (const Promises::Taken& t : p.taken) {
    auto q = queues.find(t.queue);
    if (q == queues.end() || !seen.count(t.body)) continue;
    std::string journal = mqlocal::QueueDatabaseName(q->second.id) + "-wal";
    for (const auto& [at, name] : syncs) {
      if (at > t.at && at < cut && name == journal) {
        problems.push_back("received again: " + t.body + ", taken from " + t.queue +
                           " before the cut and its deletion synced, is back");
        break;
      }
    }
  }
  return problems;
}

// How a store is made before its workload is recorded.
using MakeStore = std::function<void(const std::string& dir, Initial* initial)>;

void CreateQueues(const std::string& dir, const std::vector<std::string>& names, Initial* initial) {
  for (const std::string& q : names) {
    RunResult r = RunProgram({MQLOCAL_CLI, "create", QueuePath(q)}, "", {"MQLOCAL_STORE=" + dir});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    initial->queues.insert(q);
  }
}

// A store of schema version 1, as the earliest release left it: three
// queues, their messages (of several priorities) in store.db.
void MakeSchemaOneStore(const std::string& dir, Initial* initial) {
  std::string sql =
      std::string("PRAGMA page_size=8192; PRAGMA journal_mode=WAL;") + mqlocal_test::kEarliestReleaseSchema;
  for (int q = 1; q <= 3; ++q) {
    std::string queue = "d" + std::to_string(q);
    sql += "INSERT INTO queues(name_key, path, label, created_time) VALUES ('" + QueuePath(queue) + "', '" +
           QueuePath(queue) + "', '', 0);";
    initial->queues.insert(queue);
    for (int i = 0; i < 6; ++i) {
      int priority = i % 2 == 0 ? 3 : 5;
      int64_t key = (int64_t(q) << 40) | (int64_t(7 - priority) << 37) | i;
      std::string body = "d-" + std::to_string(q) + "-" + std::to_string(i);
      sql += "INSERT INTO messages VALUES(" + std::to_string(key) + ", " + std::to_string(priority) +
             ", 1, 0, 0, 0, zeroblob(20), zeroblob(20), x'', CAST('" + body + "' AS BLOB));";
      initial->messages[body] = queue;
    }
  }
  sql += "PRAGMA application_id=" + std::to_string(mqlocal::kStoreApplicationId) + "; PRAGMA user_version=1;";
  mqlocal_test::MakeDatabase(dir + "/store.db", sql);
}

struct Figures {
  int images = 0, failed = 0;
  std::map<std::string, int> kinds;  // images failed by each kind of problem they showed
  std::vector<std::string> samples;
};

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mqlocal-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/store";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Records the workload on a store made by `setup`, then checks the images
  // of its cut points, as many rounds as asked.
  void Run(const std::string& workload, const MakeStore& setup) {
    for (int round = 0; round < g_options.rounds && !HasFatalFailure() && !IsSkipped(); ++round) {
      TearDown();
      SetUp();
      RunOnce(workload, setup);
    }
  }

  void RunOnce(const std::string& workload, const MakeStore& setup) {
    Initial initial;
    setup(dir_, &initial);
    if (HasFatalFailure()) return;
    sync();
    DirectoryState start;
    std::string error;
    ASSERT_TRUE(ReadDirectory(dir_, &start, &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    const std::string trace = root_ + "/trace", marks = root_ + "/marks";
    RunResult driven = RunProgram(
        {SelfPath(), "drive", workload, dir_, marks}, "",
        {std::string("LD_PRELOAD=") + CRASH_RECORDER, std::string(crash_trace::kDirVariable) + "=" + dir_,
         std::string(crash_trace::kTraceVariable) + "=" + trace, std::string(crash_trace::kMarkVariable) + "=" + marks,
         "MQLOCAL_STORE=" + dir_, "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_EQ(driven.exit_code, 0) << "workload " << workload << ": " << driven.out << driven.err;
    std::vector<Event> events;
    ASSERT_TRUE(ReadTrace(trace, &events, &error)) << error;
    std::vector<Mark> all_marks = MarksOf(events);
    if (!g_options.keep.empty()) {
      std::filesystem::create_directories(g_options.keep);
      std::filesystem::copy_file(trace, g_options.keep + "/" + workload + ".trace",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    if (all_marks.empty()) GTEST_SKIP() << "the recorder left no trace (it cannot be preloaded in this build)";

    // The cuts: just before each sync, where the most has returned and the
    // least is durable, and just after each operation returned, before any
    // other begins (a queue deleted or a message taken next is no longer
    // promised); spread evenly when fewer are asked for.
    std::set<size_t> points = {events.size()};
    size_t sync_count = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == crash_trace::kSync) points.insert(i), ++sync_count;
      if (events[i].kind == crash_trace::kMark && events[i].data.rfind("end ", 0) == 0) points.insert(i + 1);
    }
    std::vector<size_t> candidates(points.begin(), points.end());
    std::vector<size_t> cuts;
    size_t wanted = g_options.cuts <= 0 ? candidates.size() : std::min(candidates.size(), size_t(g_options.cuts));
    for (size_t i = 0; i < wanted; ++i) cuts.push_back(candidates[i * candidates.size() / wanted]);
    if (wanted > 0) cuts.back() = events.size();

    ImageBuilder builder(start, st.st_ino);
    std::vector<std::pair<size_t, std::string>> syncs;
    Figures strict, random;
    size_t next = 0;
    for (size_t i = 0; i <= events.size() && next < cuts.size(); ++i) {
      while (next < cuts.size() && cuts[next] == i) {
        Promises promises = PromisesBefore(all_marks, i, initial);
        Try(builder, Model::kStrict, 0, next, i, promises, syncs, &strict);
        for (int s = 0; s < g_options.seeds; ++s) {
          Try(builder, Model::kRandom, uint64_t(i) * 1000 + uint64_t(s), next + uint64_t(s) + 1, i, promises, syncs,
              &random);
        }
        ++next;
      }
      if (i == events.size()) break;
      if (events[i].kind == crash_trace::kSync) syncs.emplace_back(i, builder.NameOf(events[i].ino));
      builder.Apply(events[i]);
    }
    size_t mark_count = all_marks.size();
    std::cout << "workload " << workload << ": " << events.size() << " events, " << sync_count << " syncs, "
              << mark_count << " marks\n";
    Report(workload, "strict", cuts.size(), strict);
    Report(workload, "random", cuts.size(), random);
    EXPECT_EQ(strict.failed, 0) << "workload " << workload << ", strict model";
    EXPECT_EQ(random.failed, 0) << "workload " << workload << ", random model";
  }

 private:
  void Try(const ImageBuilder& builder, Model model, uint64_t seed, uint64_t variant, size_t cut,
           const Promises& promises, const std::vector<std::pair<size_t, std::string>>& syncs, Figures* figures) {
    static const Mapped kMapped[] = {Mapped::kRemoved, Mapped::kZerosDurableSize, Mapped::kZerosLastSize};
    static const char* const kMappedText[] = {"removed", "zeros", "zeros of the last size"};
    std::string image = root_ + "/image";
    std::string error;
    Mapped mapped = kMapped[variant % 3];
    ASSERT_TRUE(WriteImage(image, builder.Image(model, seed, mapped), &error)) << error;
    ++figures->images;
    std::vector<std::string> problems = CheckImage(image, promises, cut, syncs);
    if (!problems.empty()) {
      ++figures->failed;
      std::set<std::string> kinds;
      for (const std::string& problem : problems) kinds.insert(problem.substr(0, problem.find(':')));
      for (const std::string& kind : kinds) ++figures->kinds[kind];
      if (figures->samples.size() < 6) {
        std::string sample = "cut at event " + std::to_string(cut) + " (mapped files " + kMappedText[variant % 3] +
                             (model == Model::kRandom ? ", seed " + std::to_string(seed) : std::string()) + "):";
        for (size_t i = 0; i < problems.size() && i < 4; ++i) sample += "\n      " + problems[i];
        figures->samples.push_back(sample);
      }
      if (!g_options.keep.empty()) {
        std::filesystem::create_directories(g_options.keep);
        std::string kept = g_options.keep + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           "-" + (model == Model::kStrict ? "strict" : "random") + "-" + std::to_string(cut) + "-" +
                           std::to_string(seed);
        std::filesystem::remove_all(kept);
        std::filesystem::rename(image, kept);
        return;
      }
    }
    std::filesystem::remove_all(image);
  }

  static void Report(const std::string& workload, const char* model, size_t cuts, const Figures& f) {
    std::cout << "workload " << workload << ", " << model << ": " << cuts << " cut points, " << f.images << " images, "
              << f.failed << " failed";
    for (const auto& [kind, count] : f.kinds) std::cout << "; " << kind << " " << count;
    std::cout << "\n";
    for (const std::string& s : f.samples) std::cout << "    " << s << "\n";
  }

  std::string root_, dir_;
};

// The images of hand-made traces: what each model keeps of a file written,
// synced, cut, renamed and removed, with and without its directory synced.
TEST(CrashImages, KeepWhatWasSyncedAndNamesOnceTheirDirectoryWas) {
  constexpr uint64_t kDir = 1, kOld = 2, kNew = 3;
  auto write = [](uint64_t ino, int64_t at, const std::string& data) {
    return Event{crash_trace::kWrite, 0, ino, at, "", data};
  };
  auto sync = [](uint64_t ino) { return Event{crash_trace::kSync, 0, ino, 0, "", ""}; };
  auto create = [](uint64_t ino, const std::string& name) { return Event{crash_trace::kCreate, 0, ino, 0, name, ""}; };
  auto unlink = [](const std::string& name) { return Event{crash_trace::kUnlink, 0, 0, 0, name, ""}; };
  auto rename = [](const std::string& from, const std::string& to) {
    return Event{crash_trace::kRename, 0, 0, 0, from + std::string(1, '\0') + to, ""};
  };
  auto truncate = [](uint64_t ino, int64_t size) { return Event{crash_trace::kTruncate, 0, ino, size, "", ""}; };
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<Event> events;
    Files strict;
  } cases[] = {
      {"nothing synced", {write(kOld, 0, "xy"), create(kNew, "new"), write(kNew, 0, "n")}, {{"old", "ab"}}},
      {"a file synced", {write(kOld, 1, "xy"), sync(kOld), write(kOld, 0, "z")}, {{"old", "axy"}}},
      {"a cut synced", {truncate(kOld, 1), sync(kOld), write(kOld, 4, "q")}, {{"old", "a"}}},
      {"a new file synced, its directory not", {create(kNew, "new"), write(kNew, 0, "n"), sync(kNew)}, {{"old", "ab"}}},
      {"its directory synced, the file not",
       {create(kNew, "new"), write(kNew, 0, "n"), sync(kDir)},
       {{"old", "ab"}, {"new", ""}}},
      {"both synced",
       {create(kNew, "new"), write(kNew, 0, "n"), sync(kNew), sync(kDir)},
       {{"old", "ab"}, {"new", "n"}}},
      {"a removal not synced", {unlink("old")}, {{"old", "ab"}}},
      {"a removal synced", {unlink("old"), sync(kDir)}, {}},
      {"a rename synced", {rename("old", "moved"), sync(kDir), write(kOld, 0, "c")}, {{"moved", "ab"}}},
      {"a removed file's name synced away and its inode's new file",
       {unlink("old"), create(kOld, "again"), write(kOld, 0, "new"), sync(kOld), sync(kDir)},
       {{"again", "new"}}},
      {"a mapped file",
       {create(kNew, "wake"), write(kNew, 0, "live"), sync(kNew), sync(kDir)},
       {{"old", "ab"}, {"wake", std::string(4, '\0')}}},
  };
  DirectoryState initial;
  initial.files = {{"old", "ab"}};
  initial.inodes = {{"old", kOld}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder builder(initial, kDir);
    for (const Event& e : c.events) builder.Apply(e);
    EXPECT_EQ(builder.Image(Model::kStrict, 0, Mapped::kZerosDurableSize), c.strict);
  }

  // The random model keeps the strict image and, over its seeds, each page
  // of an unsynced write both applied and not, and a prefix of the unsynced
  // names.
  ImageBuilder builder(initial, kDir);
  for (const Event& e : {write(kOld, 0, std::string(8192, 'w')), create(kNew, "new"), unlink("old")}) builder.Apply(e);
  std::set<Files> seen;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    Files image = builder.Image(Model::kRandom, seed, Mapped::kRemoved);
    // Each page of the write applied or not: none, the first, the second
    // (the first keeping the old bytes), or both.
    const std::string w(4096, 'w'), old_page = "ab" + std::string(4094, '\0');
    if (image.count("old")) {
      ASSERT_TRUE((std::set<std::string>{"ab", w, old_page + w, w + w}).count(image["old"]))
          << "neither the old bytes nor pages of the write: " << image["old"].size() << " bytes";
    }
    seen.insert(image);
  }
  bool old_only = false, both = false, new_only = false, first_page_old = false, first_page_new = false;
  for (const Files& image : seen) {
    old_only |= image.count("old") && !image.count("new");
    both |= image.count("old") && image.count("new");
    new_only |= !image.count("old") && image.count("new");
    if (image.count("old")) (image.at("old")[0] == 'w' ? first_page_new : first_page_old) = true;
  }
  EXPECT_TRUE(old_only && both && new_only) << "not every prefix of the names was kept";
  EXPECT_TRUE(first_page_old && first_page_new) << "a page of the write was always or never kept";
  EXPECT_EQ(builder.Image(Model::kStrict, 0, Mapped::kRemoved), (Files{{"old", "ab"}}));
}

TEST_F(CrashConsistency, SequentialOperations) {
  Run("a", [](const std::string&, Initial*) {});
}

TEST_F(CrashConsistency, ThreadsSharingCommits) {
  Run("b", [](const std::string& dir, Initial* initial) { CreateQueues(dir, {"b"}, initial); });
}

TEST_F(CrashConsistency, AnotherProcessHoldingTheStore) {
  Run("c", [](const std::string& dir, Initial* initial) { CreateQueues(dir, {"hold"}, initial); });
}

TEST_F(CrashConsistency, SchemaOneMove) { Run("d", MakeSchemaOneStore); }

}  // namespace
}  // namespace crash_test

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "drive") == 0) return crash_test::Drive(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return crash_test::Hold();
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* flag) -> const char* {
      size_t len = std::strlen(flag);
      return arg.compare(0, len, flag) == 0 ? argv[i] + len : nullptr;
    };
    if (const char* v = value("--crash-cuts=")) {
      crash_test::g_options.cuts = atoi(v);
    } else if (const char* v = value("--crash-seeds=")) {
      crash_test::g_options.seeds = atoi(v);
    } else if (const char* v = value("--crash-rounds=")) {
      crash_test::g_options.rounds = atoi(v);
    } else if (const char* v = value("--crash-keep=")) {
      crash_test::g_options.keep = v;
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
