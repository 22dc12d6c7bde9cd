// Throughput of N sending and N receiving processes, 4,000-byte bodies, each
// operation with its own open and close as the library makes them:
//   runtime  libmqrt's four calls (bench::bareSend / bareReceiveStatus);
//   posix    mq_open/mq_send/mq_close and mq_open/mq_receive/mq_close, the
//            machine's floor for local messaging, for information.
// N = 1, 2, 4, 8, on N distinct queues (sender i and receiver i share queue
// i) and on one shared queue. Every trial starts on a fresh store, runs a
// warm-up, then counts the messages received in the measured window; the
// trials of all layouts are shuffled within each round, and the table gives
// the median rate of each against the N = 1 rate of the same transport.
// During each runtime trial the store's journal (every *-wal file in it) is
// sampled; its largest size and its size at the end of the window are
// checked against a bound, reported but never failing the run.
//
// Senders and receivers run flat out: a send and a receive compete for the
// store as they would in use. Only a sender that gets kWindow messages ahead
// of the receivers of its queue pauses, a guard against a queue growing
// without end in a long run; it is far above what a trial reaches when
// receives keep up (a small window paces the senders in step with the
// receivers and changes what is measured).
//
// Usage: proc_throughput MQLOCAL ROUNDS WARMUP_MS MEASURE_MS [runtime]
// "runtime" leaves out the POSIX layouts (bench/run-ab). With
// TAMBRO_BENCH_RESULTS set, each runtime row's median rate and largest
// journal are also appended to the file it names (bench::appendResult).
// Exit 0 when every target is met, 1 when one is not, 2 when a run failed.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <random>
#include <string>
#include <vector>

#include "../bare_calls.h"
#include "../table.h"

namespace {

constexpr uint32_t kBodySize = 4000;
constexpr int kMaxPairs = 8;
constexpr uint64_t kWindow = 20000;
constexpr uint32_t kPollMs = 100;  // how soon a blocked receiver sees the stop
constexpr double kJournalBoundBytes = 64.0 * 1024 * 1024;

enum class Transport { kRuntime, kPosix };

struct Layout {
  Transport transport;
  int pairs;
  bool shared;  // one queue for all, else one per pair
  int queues() const { return shared ? 1 : pairs; }
};

// Shared with the child processes (an anonymous shared mapping).
struct Board {
  std::atomic<int> ready;  // children that have opened their queue once
  std::atomic<int> go;     // set when every child is ready
  std::atomic<int> stop;
  std::atomic<int> failed;
  std::atomic<uint64_t> sent[kMaxPairs];
  std::atomic<uint64_t> received[kMaxPairs];
};
Board* g_board = nullptr;

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void Fail(const char* what) {
  std::fprintf(stderr, "proc_throughput: %s\n", what);
  std::exit(2);
}

std::string RuntimeQueuePath(int q) { return "private$\\tp" + std::to_string(q); }
std::string PosixQueueName(int q) { return "/tambro-bench-" + std::to_string(getpid()) + "-" + std::to_string(q); }

// Received on queue q, or on all queues when shared.
uint64_t Received(const Layout& l, int q) {
  uint64_t n = 0;
  for (int i = 0; i < l.pairs; ++i)
    if (l.shared || i == q) n += g_board->received[i].load();
  return n;
}
uint64_t Sent(const Layout& l, int q) {
  uint64_t n = 0;
  for (int i = 0; i < l.pairs; ++i)
    if (l.shared || i == q) n += g_board->sent[i].load();
  return n;
}

// kPollMs from now on the clock of mq_timedsend and mq_timedreceive.
timespec PollDeadline() {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += long(kPollMs) * 1000000;
  deadline.tv_sec += deadline.tv_nsec / 1000000000;
  deadline.tv_nsec %= 1000000000;
  return deadline;
}

// Opens and closes `queue` once from a runtime child (the process's first
// open finds and opens the store), then waits for the start, so that a
// child slow over its first open does not find the others far along, its
// queue thousands deep, with the window then measuring that queue.
void OpenOnceAndWaitForTheStart(const Layout& l, const std::u16string& queue, uint32_t access) {
  if (l.transport == Transport::kRuntime) {
    QUEUEHANDLE handle = nullptr;
    if (MQOpenQueue(queue.c_str(), access, MQ_DENY_NONE, &handle) < 0) {
      g_board->failed.store(1);
    } else {
      MQCloseQueue(handle);
    }
  }
  g_board->ready.fetch_add(1);
  while (!g_board->go.load() && !g_board->stop.load()) usleep(100);
}

// A sender's loop: one send per turn while the queue is not too far ahead.
void RunSender(const Layout& l, int slot, const std::string& queue) {
  std::vector<uint8_t> body(kBodySize, 'x');
  const std::u16string wide = bench::widen(("DIRECT=OS:.\\" + queue).c_str());
  OpenOnceAndWaitForTheStart(l, wide, MQ_SEND_ACCESS);
  const int q = l.shared ? 0 : slot;
  const uint64_t window = kWindow * uint64_t(l.shared ? l.pairs : 1);
  while (!g_board->stop.load()) {
    bool ok;
    if (l.transport == Transport::kRuntime) {
      if (Sent(l, q) - Received(l, q) >= window) {
        usleep(100);
        continue;
      }
      ok = bench::bareSend(wide.c_str(), body.data(), kBodySize);
    } else {
      // The kernel's queue holds at most a few messages: a full one blocks.
      mqd_t mq = mq_open(queue.c_str(), O_WRONLY);
      if (mq == mqd_t(-1)) Fail("mq_open for sending");
      const timespec deadline = PollDeadline();
      int rc = mq_timedsend(mq, reinterpret_cast<const char*>(body.data()), kBodySize, 0, &deadline);
      mq_close(mq);
      if (rc != 0 && errno == ETIMEDOUT) continue;
      ok = rc == 0;
    }
    if (!ok) {
      g_board->failed.store(1);
      return;
    }
    g_board->sent[slot].fetch_add(1);
  }
}

void RunReceiver(const Layout& l, int slot, const std::string& queue) {
  std::vector<uint8_t> body(kBodySize);
  const std::u16string wide = bench::widen(("DIRECT=OS:.\\" + queue).c_str());
  OpenOnceAndWaitForTheStart(l, wide, MQ_RECEIVE_ACCESS);
  while (!g_board->stop.load()) {
    uint32_t size = 0;
    if (l.transport == Transport::kRuntime) {
      HRESULT hr = bench::bareReceiveStatus(wide.c_str(), body.data(), kBodySize, kPollMs, &size);
      if (hr == MQ_ERROR_IO_TIMEOUT) continue;
      if (hr < 0) {
        std::fprintf(stderr, "proc_throughput: receive failed (0x%08X)\n", unsigned(hr));
        g_board->failed.store(1);
        return;
      }
    } else {
      mqd_t mq = mq_open(queue.c_str(), O_RDONLY);
      if (mq == mqd_t(-1)) Fail("mq_open for receiving");
      const timespec deadline = PollDeadline();
      ssize_t n = mq_timedreceive(mq, reinterpret_cast<char*>(body.data()), kBodySize, nullptr, &deadline);
      mq_close(mq);
      if (n < 0 && errno == ETIMEDOUT) continue;
      if (n < 0) {
        g_board->failed.store(1);
        return;
      }
      size = uint32_t(n);
    }
    if (size != kBodySize) {
      g_board->failed.store(1);
      return;
    }
    g_board->received[slot].fetch_add(1);
  }
}

// The bytes of every journal (*-wal) file in the store directory.
double JournalBytes(const std::string& dir) {
  double total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "-wal") == 0) {
      std::error_code size_ec;
      uintmax_t size = std::filesystem::file_size(it->path(), size_ec);
      if (!size_ec) total += double(size);
    }
  }
  return total;
}

struct Trial {
  double rate;          // messages received per second in the window
  double journal_peak;  // bytes
  double journal_end;
};

std::string g_mqlocal;
std::string g_base;  // this run's scratch directory

void CreateRuntimeQueues(const std::string& store, int count) {
  for (int q = 0; q < count; ++q) {
    std::string command =
        "MQLOCAL_STORE='" + store + "' '" + g_mqlocal + "' create '" + RuntimeQueuePath(q) + "' >/dev/null";
    if (std::system(command.c_str()) != 0) Fail("mqlocal create failed");
  }
}

// One trial: a fresh store (or fresh kernel queues), the children, the window.
Trial RunTrial(const Layout& l, int trial_number, double warmup_s, double measure_s) {
  std::string store = g_base + "/trial" + std::to_string(trial_number);
  std::vector<std::string> queues;
  if (l.transport == Transport::kRuntime) {
    std::filesystem::create_directories(store);
    CreateRuntimeQueues(store, l.queues());
    setenv("MQLOCAL_STORE", store.c_str(), 1);
    for (int q = 0; q < l.queues(); ++q) queues.push_back(RuntimeQueuePath(q));
  } else {
    for (int q = 0; q < l.queues(); ++q) {
      queues.push_back(PosixQueueName(q));
      mq_unlink(queues.back().c_str());
      mq_attr attr = {};
      attr.mq_maxmsg = 8;
      attr.mq_msgsize = kBodySize;
      mqd_t mq = mq_open(queues.back().c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
      if (mq == mqd_t(-1)) Fail("cannot create a POSIX message queue (is /proc/sys/fs/mqueue limited?)");
      mq_close(mq);
    }
  }
  std::memset(static_cast<void*>(g_board), 0, sizeof *g_board);

  std::vector<pid_t> children;
  for (int i = 0; i < 2 * l.pairs; ++i) {
    const int slot = i % l.pairs;
    const bool sender = i < l.pairs;
    pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
      const std::string& queue = queues[l.shared ? 0 : slot];
      if (sender)
        RunSender(l, slot, queue);
      else
        RunReceiver(l, slot, queue);
      _exit(0);
    }
    children.push_back(pid);
  }

  const double ready_by = NowSeconds() + 30;
  while (g_board->ready.load() < 2 * l.pairs && NowSeconds() < ready_by) usleep(1000);
  if (g_board->ready.load() < 2 * l.pairs) Fail("the children did not open their queues within 30 s");
  g_board->go.store(1);
  Trial t = {0, 0, 0};
  auto sample = [&] {
    if (l.transport == Transport::kRuntime) t.journal_peak = std::max(t.journal_peak, JournalBytes(store));
  };
  const double start = NowSeconds();
  while (NowSeconds() - start < warmup_s) {
    sample();
    usleep(20000);
  }
  auto total_received = [&] {
    uint64_t n = 0;
    for (int i = 0; i < l.pairs; ++i) n += g_board->received[i].load();
    return n;
  };
  const uint64_t before = total_received();
  const double t0 = NowSeconds();
  while (NowSeconds() - t0 < measure_s) {
    sample();
    usleep(20000);
  }
  const uint64_t after = total_received();
  const double t1 = NowSeconds();
  sample();
  if (l.transport == Transport::kRuntime) t.journal_end = JournalBytes(store);
  t.rate = double(after - before) / (t1 - t0);

  g_board->stop.store(1);
  bool child_failed = false;
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) child_failed = true;
  }
  uint64_t sent = 0, received = 0;
  for (int i = 0; i < l.pairs; ++i) {
    sent += g_board->sent[i].load();
    received += g_board->received[i].load();
  }
  if (child_failed || g_board->failed.load()) Fail("a sending or receiving process failed");
  if (received > sent) Fail("more messages received than sent");
  if (l.transport == Transport::kRuntime) {
    unsetenv("MQLOCAL_STORE");
    std::filesystem::remove_all(store);
  } else {
    for (const std::string& q : queues) mq_unlink(q.c_str());
  }
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Name(const Layout& l) {
  std::string n = std::to_string(l.pairs) + "+" + std::to_string(l.pairs);
  if (l.pairs == 1) return n;
  return n + (l.shared ? ", 1 shared queue" : ", " + std::to_string(l.pairs) + " queues");
}

bool g_all_met = true;

}  // namespace

int main(int argc, char** argv) {
  const bool runtime_only = argc == 6 && std::strcmp(argv[5], "runtime") == 0;
  if (argc != 5 && !runtime_only) {
    std::fprintf(stderr, "usage: %s MQLOCAL ROUNDS WARMUP_MS MEASURE_MS [runtime]\n", argv[0]);
    return 2;
  }
  g_mqlocal = argv[1];
  const int rounds = std::atoi(argv[2]);
  const double warmup_s = std::atof(argv[3]) / 1000, measure_s = std::atof(argv[4]) / 1000;
  if (rounds < 1 || measure_s <= 0 || warmup_s < 0) Fail("rounds and the measured window must be positive");
  void* board = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (board == MAP_FAILED) Fail("mmap");
  g_board = static_cast<Board*>(board);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tambro-proc-bench.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) Fail("mkdtemp");
  g_base = buffer.data();

  std::vector<Layout> layouts;
  for (Transport t : {Transport::kRuntime, Transport::kPosix}) {
    if (t == Transport::kPosix && runtime_only) break;
    layouts.push_back({t, 1, false});
    for (int n : {2, 4, 8}) {
      layouts.push_back({t, n, false});
      layouts.push_back({t, n, true});
    }
  }
  std::map<size_t, std::vector<Trial>> trials;
  std::mt19937 shuffle_rng(12345);
  int trial_number = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<size_t> order(layouts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), shuffle_rng);
    for (size_t i : order) trials[i].push_back(RunTrial(layouts[i], trial_number++, warmup_s, measure_s));
  }
  std::filesystem::remove_all(g_base);

  auto rate = [&](size_t i) {
    std::vector<double> r;
    for (const Trial& t : trials[i]) r.push_back(t.rate);
    return Median(r);
  };
  const double runtime_base = rate(0);
  const size_t posix_first = runtime_only ? layouts.size() : layouts.size() / 2;
  const double posix_base = runtime_only ? 0 : rate(posix_first);
  std::printf(
      "\nN sending + N receiving processes, 4,000-byte bodies, open and close per operation;\n"
      "median of %d trials of %.1f s after %.1f s of warm-up, each on a fresh store; %ld processors\n",
      rounds, measure_s, warmup_s, sysconf(_SC_NPROCESSORS_ONLN));
  bench::printHeader(stdout);
  char measured[128];
  for (size_t i = 0; i < layouts.size(); ++i) {
    const Layout& l = layouts[i];
    const bool runtime = l.transport == Transport::kRuntime;
    const double r = rate(i), base = runtime ? runtime_base : posix_base;
    std::string what = std::string(runtime ? "processes: " : "POSIX mq processes: ") + Name(l) + " received/s";
    if (l.pairs == 1) {
      std::snprintf(measured, sizeof measured, "%.0f/s (the base)", r);
      bench::printRow(stdout, what, measured, 1.0, "-", -1);
    } else {
      std::snprintf(measured, sizeof measured, "%.0f/s vs %.0f/s", r, base);
      // A base that received nothing in its window (a machine too busy for
      // the short windows of a smoke run) gives no ratio and meets nothing.
      int met = -1;
      const char* target = "-";
      if (runtime && l.pairs == kMaxPairs) {
        const double wanted = l.shared ? 1.0 : 5.0;
        target = l.shared ? ">= 1.00" : ">= 5.00";
        met = base > 0 && r / base >= wanted;
        g_all_met &= bool(met);
      }
      bench::printRow(stdout, what + " vs 1+1", measured, r / base, target, met);
    }
    if (runtime) {
      double peak = 0, end = 0;
      for (const Trial& t : trials[i]) {
        peak = std::max(peak, t.journal_peak);
        end = std::max(end, t.journal_end);
      }
      std::snprintf(measured, sizeof measured, "%.1f MB, %.1f MB at the end", peak / 1048576, end / 1048576);
      bench::printRow(stdout, "journal after " + Name(l) + " (largest)", measured, peak / kJournalBoundBytes,
                      "<= 64 MB", peak <= kJournalBoundBytes);
      bench::appendResult("processes " + Name(l), r, peak);
    }
  }
  for (size_t i = 0; !runtime_only && i < posix_first; ++i) {
    const double r = rate(i), floor = rate(posix_first + i);
    std::snprintf(measured, sizeof measured, floor > 0 ? "%.0f/s vs %.0f/s (%.1f %%)" : "%.0f/s vs %.0f/s", r, floor,
                  100 * r / floor);
    bench::printRow(stdout, "runtime / POSIX mq, " + Name(layouts[i]), measured, r / floor, "-", -1);
  }
  return g_all_met ? 0 : 1;
}
