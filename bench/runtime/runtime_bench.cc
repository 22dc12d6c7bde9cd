// Measures the local runtime side by side with what it is built on:
//   express pair     open/send/close + open/receive/close of a 4,000-byte body,
//                    against a bare SQLite insert transaction + delete
//                    transaction on a database with a queue file's settings,
//                    the two taking turns in rounds of a few milliseconds;
//   recoverable send open/send/close with recoverable delivery, against a
//                    bare write + fdatasync loop of 4,000 bytes on the same disk
//                    and against a bare SQLite insert transaction with
//                    synchronous=FULL; the syncs each send makes are counted;
//   wake-up          from the start of a send in one process to the return of
//                    a receive blocked in another.
// The store and the bare databases are warmed first (pairs, and a queue
// filled and drained), as a store in use is. Five repetitions of each
// benchmark are interleaved at random, so that both sides of a ratio see the
// same machine load; the table compares medians of wall-clock time per
// operation (for the pairs, the median of five runs' ratios). --smoke runs
// each once, briefly, for a check that it works; --pair runs the pairs
// alone, once, and appends the express pair's rate to the file that
// TAMBRO_BENCH_RESULTS names (bench/run-ab).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "../table.h"
#include "mqrt/mqrt.h"
#include "runtime/format_name.h"
#include "store/clock.h"
#include "store/connection.h"
#include "store/names.h"
#include "store/store.h"
#include "store/store_dir.h"

namespace {

constexpr size_t kBodySize = 4000;
constexpr int kWakeSamples = 300;
constexpr int kRepetitions = 5;
constexpr int kWarmUpPairs = 2000;
constexpr int kWarmUpDepth = 2000;
const char16_t kPairQueue[] = u"DIRECT=OS:.\\private$\\bench_pair";
const char16_t kDurableQueue[] = u"DIRECT=OS:.\\private$\\bench_durable";
const char16_t kWakeQueue[] = u"DIRECT=OS:.\\private$\\bench_wake";

std::string g_dir;   // benchmark data directory
std::string g_self;  // this program, for the wake-up child
std::vector<uint8_t> g_body(kBodySize, 0x42);
bool g_smoke = false;  // --smoke: one brief run of each

// Every fsync and fdatasync of this process, SQLite's included: the
// benchmark defines them, the C library's versions do the work.
std::atomic<long> g_syncs{0};

}  // namespace

extern "C" int fdatasync(int fd) {
  static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  ++g_syncs;
  return next(fd);
}

extern "C" int fsync(int fd) {
  static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  ++g_syncs;
  return next(fd);
}

namespace {

// The store's clock, signed for differences.
int64_t NowNs() { return static_cast<int64_t>(mqlocal::NowNs()); }

void Die(const char* what, long code) {
  std::fprintf(stderr, "runtime_bench: %s failed (0x%08lX)\n", what, code);
  std::exit(2);
}

HRESULT Send(const char16_t* name, const uint8_t* body, uint32_t size, uint8_t delivery) {
  MSGPROPID ids[] = {PROPID_M_BODY, PROPID_M_DELIVERY};
  MQPROPVARIANT vars[2] = {};
  vars[0].vt = VT_VECTOR | VT_UI1;
  vars[0].caub.cElems = size;
  vars[0].caub.pElems = const_cast<uint8_t*>(body);
  vars[1].vt = VT_UI1;
  vars[1].bVal = delivery;
  MQMSGPROPS props = {2, ids, vars, nullptr};
  QUEUEHANDLE q = nullptr;
  HRESULT hr = MQOpenQueue(name, MQ_SEND_ACCESS, MQ_DENY_NONE, &q);
  if (hr != MQ_OK) return hr;
  hr = MQSendMessage(q, &props, MQ_NO_TRANSACTION);
  MQCloseQueue(q);
  return hr;
}

// The receive the library makes: its own open and close, a body buffer.
HRESULT Receive(const char16_t* name, uint32_t timeout, std::vector<uint8_t>* buffer, uint32_t* size) {
  MSGPROPID ids[] = {PROPID_M_BODY, PROPID_M_BODY_SIZE};
  MQPROPVARIANT vars[2] = {};
  vars[0].vt = VT_VECTOR | VT_UI1;
  vars[0].caub.cElems = uint32_t(buffer->size());
  vars[0].caub.pElems = buffer->data();
  vars[1].vt = VT_NULL;
  MQMSGPROPS props = {2, ids, vars, nullptr};
  QUEUEHANDLE q = nullptr;
  HRESULT hr = MQOpenQueue(name, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q);
  if (hr != MQ_OK) return hr;
  hr = MQReceiveMessage(q, timeout, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr, nullptr);
  MQCloseQueue(q);
  *size = vars[1].ulVal;
  return hr;
}

// One express pair as the library makes it: open, send, close; open,
// receive, close.
void ExpressPair(std::vector<uint8_t>* buffer) {
  uint32_t size;
  HRESULT hr = Send(kPairQueue, g_body.data(), kBodySize, MQMSG_DELIVERY_EXPRESS);
  if (hr != MQ_OK) Die("express send", hr);
  hr = Receive(kPairQueue, 0, buffer, &size);
  if (hr != MQ_OK) Die("receive", hr);
}

// The settings of a queue's file: 8 KiB pages, incremental vacuum, WAL
// kept between uses, synchronous=NORMAL, the store's checkpoint interval and
// journal bound (which set how often a checkpoint syncs, the largest part of
// a warmed pair's time); a prepared statement per step, each statement its
// own transaction.
// Opens the bare database `name` in the data directory with those settings
// and the given synchronous level, its table made.
sqlite3* OpenBareDatabase(const char* name, const char* synchronous) {
  std::string path = g_dir + "/" + name;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open", 0);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  std::string setup = std::string("PRAGMA page_size=8192; PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL;") +
                      " PRAGMA synchronous=" + synchronous +
                      "; PRAGMA wal_autocheckpoint=" + std::to_string(mqlocal::kCheckpointPages) +
                      "; PRAGMA journal_size_limit=" + std::to_string(mqlocal::kJournalSizeLimit) +
                      "; CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body BLOB NOT NULL)";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Die("sqlite set-up", 0);
  return db;
}

// The bare pair's database and statements: an insert transaction, then a
// delete transaction of the row it inserted.
struct BarePair {
  BarePair() {
    db = OpenBareDatabase("bare.db", "NORMAL");
    sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES(?1)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM t WHERE id = ?1", -1, &remove, nullptr);
  }
  ~BarePair() {
    sqlite3_finalize(insert);
    sqlite3_finalize(remove);
    sqlite3_close(db);
  }
  void Run() {
    sqlite3_bind_blob(insert, 1, g_body.data(), int(kBodySize), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Die("sqlite insert", 0);
    sqlite3_reset(insert);
    sqlite3_bind_int64(remove, 1, sqlite3_last_insert_rowid(db));
    if (sqlite3_step(remove) != SQLITE_DONE) Die("sqlite delete", 0);
    sqlite3_reset(remove);
  }
  sqlite3* db;
  sqlite3_stmt *insert = nullptr, *remove = nullptr;
};

// The express pair and the bare pair, timed side by side: they take turns
// in rounds of kPairsPerTurn pairs each (a few milliseconds), so that both
// meet the same load of a shared machine and the same share of its slow
// syncs, until each has run `seconds`. Seconds per pair of each, into
// *express and *bare.
void AlternatingPairs(double seconds, double* express, double* bare) {
  constexpr int kPairsPerTurn = 128;
  std::vector<uint8_t> buffer(kBodySize);
  BarePair bare_pair;
  int64_t express_ns = 0, bare_ns = 0, turns = 0;
  while (express_ns < int64_t(seconds * 1e9) || bare_ns < int64_t(seconds * 1e9)) {
    int64_t start = NowNs();
    for (int i = 0; i < kPairsPerTurn; ++i) ExpressPair(&buffer);
    int64_t middle = NowNs();
    for (int i = 0; i < kPairsPerTurn; ++i) bare_pair.Run();
    express_ns += middle - start;
    bare_ns += NowNs() - middle;
    ++turns;
  }
  *express = double(express_ns) / 1e9 / double(turns * kPairsPerTurn);
  *bare = double(bare_ns) / 1e9 / double(turns * kPairsPerTurn);
}

void BM_RecoverableSend(benchmark::State& state) {
  long syncs_before = g_syncs.load();
  for (auto _ : state) {
    HRESULT hr = Send(kDurableQueue, g_body.data(), kBodySize, MQMSG_DELIVERY_RECOVERABLE);
    if (hr != MQ_OK) Die("recoverable send", hr);
  }
  state.counters["syncs_per_send"] = double(g_syncs.load() - syncs_before) / double(state.iterations());
  // Untimed: the loop is over.
  std::vector<uint8_t> buffer(kBodySize);
  uint32_t size;
  while (Receive(kDurableQueue, 0, &buffer, &size) == MQ_OK) {
  }
}

// One insert transaction of the body with the store's settings but
// synchronous=FULL, so that each commit syncs the write-ahead log.
void BM_BareSqliteFullInsert(benchmark::State& state) {
  sqlite3* db = OpenBareDatabase("bare-full.db", "FULL");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES(?1)", -1, &insert, nullptr);
  long syncs_before = g_syncs.load();
  for (auto _ : state) {
    sqlite3_bind_blob(insert, 1, g_body.data(), int(kBodySize), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Die("sqlite insert", 0);
    sqlite3_reset(insert);
  }
  state.counters["syncs_per_send"] = double(g_syncs.load() - syncs_before) / double(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_BareWriteSync(benchmark::State& state) {
  std::string path = g_dir + "/bare.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("open bare.log", errno);
  for (auto _ : state) {
    if (write(fd, g_body.data(), kBodySize) != ssize_t(kBodySize)) Die("write", errno);
    if (fdatasync(fd) != 0) Die("fdatasync", errno);
  }
  close(fd);
}

// The wake-up child: receives for ever, answering each message with the
// latency it measured, as 8 bytes on standard output.
int WakeChild() {
  std::vector<uint8_t> buffer(64);
  uint32_t size;
  for (;;) {
    HRESULT hr = Receive(kWakeQueue, MQ_INFINITE_TIMEOUT, &buffer, &size);
    int64_t now = NowNs();
    if (hr != MQ_OK || size != sizeof(int64_t)) return 1;
    int64_t sent;
    std::memcpy(&sent, buffer.data(), sizeof sent);
    int64_t latency = now - sent;
    if (write(1, &latency, sizeof latency) != ssize_t(sizeof latency)) return 0;
  }
}

void BM_WakeUpAcrossProcesses(benchmark::State& state) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) Die("pipe", errno);
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    execl(g_self.c_str(), g_self.c_str(), "--wake-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  usleep(200000);  // the child starts and blocks in its first receive
  std::vector<double> samples;
  for (auto _ : state) {
    usleep(2000);  // let the child fall asleep again before each send
    int64_t sent = NowNs();
    HRESULT hr = Send(kWakeQueue, reinterpret_cast<const uint8_t*>(&sent), sizeof sent, MQMSG_DELIVERY_EXPRESS);
    if (hr != MQ_OK) Die("wake send", hr);
    int64_t latency;
    if (read(pipe_fds[0], &latency, sizeof latency) != ssize_t(sizeof latency)) Die("wake child", 0);
    state.SetIterationTime(double(latency) / 1e9);
    samples.push_back(double(latency) / 1e6);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(pipe_fds[0]);
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples.empty() ? 0 : samples[samples.size() / 2];
  state.counters["p90_ms"] = samples.empty() ? 0 : samples[samples.size() * 9 / 10];
}

// Registers the benchmarks: each for 0.5 s (the wake-up for its samples),
// or briefly under --smoke.
void RegisterAll() {
  const double min_time = g_smoke ? 0.01 : 0.5;
  benchmark::RegisterBenchmark("BM_RecoverableSend", BM_RecoverableSend)->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_BareSqliteFullInsert", BM_BareSqliteFullInsert)->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_BareWriteSync", BM_BareWriteSync)->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_WakeUpAcrossProcesses", BM_WakeUpAcrossProcesses)
      ->Iterations(g_smoke ? 5 : kWakeSamples)
      ->UseManualTime();
}

// Inserts `count` bodies into the bare database `db`, then deletes them one
// by one, each statement its own transaction.
void FillAndDrain(sqlite3* db, int count) {
  sqlite3_stmt *insert = nullptr, *remove = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES(?1)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE id = ?1", -1, &remove, nullptr);
  std::vector<int64_t> ids;
  for (int i = 0; i < count; ++i) {
    sqlite3_bind_blob(insert, 1, g_body.data(), int(kBodySize), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Die("sqlite warm-up insert", 0);
    sqlite3_reset(insert);
    ids.push_back(sqlite3_last_insert_rowid(db));
  }
  for (int64_t id : ids) {
    sqlite3_bind_int64(remove, 1, id);
    if (sqlite3_step(remove) != SQLITE_DONE) Die("sqlite warm-up delete", 0);
    sqlite3_reset(remove);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
}

// Brings the store and the bare databases to the state of ones in use:
// their files grown and their pages reused, the journal at its working size.
void WarmUp() {
  std::vector<uint8_t> buffer(kBodySize);
  uint32_t size;
  const int pairs = g_smoke ? 20 : kWarmUpPairs, depth = g_smoke ? 20 : kWarmUpDepth;
  for (int i = 0; i < pairs; ++i) {
    if (Send(kPairQueue, g_body.data(), kBodySize, MQMSG_DELIVERY_EXPRESS) != MQ_OK ||
        Receive(kPairQueue, 0, &buffer, &size) != MQ_OK) {
      Die("warm-up pair", 0);
    }
  }
  for (int i = 0; i < depth; ++i) {
    HRESULT hr = Send(kPairQueue, g_body.data(), kBodySize, MQMSG_DELIVERY_EXPRESS);
    if (hr != MQ_OK) Die("warm-up send", hr);
  }
  while (Receive(kPairQueue, 0, &buffer, &size) == MQ_OK) {
  }
  sqlite3* bare = OpenBareDatabase("bare.db", "NORMAL");
  for (int i = 0; i < pairs; ++i) FillAndDrain(bare, 1);
  FillAndDrain(bare, depth);
  sqlite3_close(bare);
  // Each of these commits syncs: a smaller round grows the file as well.
  sqlite3* bare_full = OpenBareDatabase("bare-full.db", "FULL");
  FillAndDrain(bare_full, depth / 10);
  sqlite3_close(bare_full);
}

// Keeps each repetition's time per iteration, and the wake-up medians.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.run_name.function_name;
      seconds[name].push_back(r.real_accumulated_time / double(r.iterations));
      auto it = r.counters.find("median_ms");
      if (it != r.counters.end()) wake_median_ms.push_back(it->second.value);
      it = r.counters.find("syncs_per_send");
      if (it != r.counters.end()) syncs_per_send[name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> seconds;
  std::vector<double> wake_median_ms;
  std::map<std::string, std::vector<double>> syncs_per_send;
};

void CreateQueues() {
  std::string error;
  std::unique_ptr<mqlocal::Store> store;
  if (mqlocal::PrepareStoreDirectory(g_dir + "/store", &error) != MQ_OK ||
      mqlocal::Store::Open(g_dir + "/store", &store, &error) != MQ_OK) {
    std::fprintf(stderr, "runtime_bench: %s\n", error.c_str());
    std::exit(2);
  }
  for (const char* path : {"private$\\bench_pair", "private$\\bench_durable", "private$\\bench_wake"}) {
    mqlocal::QueueName name;
    mqlocal::ParseQueuePath(path, &name);
    HRESULT hr = store->CreateQueue(name, "");
    if (hr != MQ_OK && hr != MQ_ERROR_QUEUE_EXISTS) Die("create queue", hr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--wake-child") == 0) return WakeChild();
  std::vector<char*> args;
  bool pair_only = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0)
      g_smoke = true;
    else if (std::strcmp(argv[i], "--pair") == 0)
      pair_only = true;
    else
      args.push_back(argv[i]);
  }
  g_self = std::filesystem::canonical("/proc/self/exe").string();

  // Data on the disk given by RUNTIME_BENCH_DIR, else beside this program.
  const char* base = std::getenv("RUNTIME_BENCH_DIR");
  std::string parent = base && *base ? base : std::filesystem::path(g_self).parent_path().string();
  g_dir = parent + "/runtime-bench-data";
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir);
  setenv("MQLOCAL_STORE", (g_dir + "/store").c_str(), 1);
  CreateQueues();
  WarmUp();
  if (pair_only) {
    double express_s, bare_s;
    AlternatingPairs(1.0, &express_s, &bare_s);
    std::printf("express pair: %.1f us, bare SQLite pair: %.1f us\n", express_s * 1e6, bare_s * 1e6);
    bench::appendResult("single thread express pair", 1 / express_s, 0);
    std::filesystem::remove_all(g_dir);
    return 0;
  }
  RegisterAll();

  std::string reps = "--benchmark_repetitions=" + std::to_string(g_smoke ? 1 : kRepetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps.data());
  args.push_back(interleave.data());
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  // The pairs, after the benchmarks above: each run of them a ratio of its
  // own, the median of those.
  std::vector<double> pairs, bare_pairs, pair_ratios;
  for (int run = 0; run < (g_smoke ? 1 : kRepetitions); ++run) {
    double express_s, bare_s;
    AlternatingPairs(g_smoke ? 0.01 : 0.5, &express_s, &bare_s);
    pairs.push_back(express_s);
    bare_pairs.push_back(bare_s);
    pair_ratios.push_back(express_s / bare_s);
  }
  double pair = Collector::Median(pairs);
  double bare_pair = Collector::Median(bare_pairs);
  double pair_ratio = Collector::Median(pair_ratios);
  double durable = Collector::Median(collector.seconds["BM_RecoverableSend"]);
  double bare_sync = Collector::Median(collector.seconds["BM_BareWriteSync"]);
  double bare_full = Collector::Median(collector.seconds["BM_BareSqliteFullInsert"]);
  double durable_syncs = Collector::Median(collector.syncs_per_send["BM_RecoverableSend"]);
  double bare_full_syncs = Collector::Median(collector.syncs_per_send["BM_BareSqliteFullInsert"]);
  double wake_ms = Collector::Median(collector.wake_median_ms);
  bool all_met = true;
  auto row = [&](const char* what, const std::string& measured, double ratio, const char* target, bool met) {
    all_met &= met;
    bench::printRow(stdout, what, measured, ratio, target, met);
  };
  char buf[128];
  std::printf("\nsingle thread on a warmed store, 4,000-byte bodies, medians of %d runs\n", g_smoke ? 1 : kRepetitions);
  bench::printHeader(stdout);
  std::snprintf(buf, sizeof buf, "%.1f us vs %.1f us", pair * 1e6, bare_pair * 1e6);
  row("express pair / bare SQLite pair", buf, pair_ratio, "<= 0.60", pair_ratio <= 0.6);
  std::snprintf(buf, sizeof buf, "%.0f/s vs %.0f/s", 1 / durable, 1 / bare_full);
  row("recoverable sends / SQLite FULL inserts", buf, bare_full / durable, ">= 0.80", bare_full / durable >= 0.8);
  std::snprintf(buf, sizeof buf, "%.0f/s vs %.0f/s", 1 / durable, 1 / bare_sync);
  row("recoverable sends / write+fsync", buf, bare_sync / durable, ">= 0.80", bare_sync / durable >= 0.8);
  std::snprintf(buf, sizeof buf, "%.2f vs %.2f (SQLite FULL insert)", durable_syncs, bare_full_syncs);
  row("syncs per recoverable send", buf, durable_syncs, ">= 1.00", durable_syncs >= 1.0);
  std::snprintf(buf, sizeof buf, "%.3f ms median", wake_ms);
  row("wake-up across processes / 2 ms", buf, wake_ms / 2.0, "<= 1.00", wake_ms <= 2.0);
  std::printf("data directory: %s\n", g_dir.c_str());
  std::filesystem::remove_all(g_dir);
  return all_met ? 0 : 1;
}
