// Tail cost of filling and draining a deep queue: every send and every
// receive of COUNT messages (4,000-byte bodies, the library's label), one
// after another from one thread on a warmed store, each timed on the wall
// clock, with the size of the queue's journal looked at after each call. A call that costs many
// times the median of its run is a stall that every caller of the queue
// waits through; the journal's largest size is the disk it took. A call
// during which the queue's database file was written (its modification
// time moved) made a checkpoint or waited for one, and the call after it
// began the journal again: the rows say how many of the stalls were one of
// those. The receive that empties the queue is shown against the median,
// for information. For express messages, a file of the memory directory
// grown by bare 8 KiB writes, as large as the express file grows, and cut
// back 4 pages at a time, each timed against the median send or receive,
// shows the stalls that the kernel's memory makes, whoever calls it.
//
// Usage: drain_bench FORMAT_NAME JOURNAL_PATH COUNT express|recoverable
// (the queue empty at the start, JOURNAL_PATH its file's "-wal"). Exit 0 when
// every target is met, 1 when not, 2 when a call failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../bare_calls.h"
#include "../table.h"

namespace {

constexpr uint32_t kBodySize = 4000;
constexpr double kTargetWorstOverMedian = 10.0;
constexpr double kJournalBoundBytes = 64.0 * 1024 * 1024;

void Fail(const char* what, HRESULT hr) { bench::failCall("drain_bench", what, hr); }

struct Times {
  std::vector<double> each;
  std::vector<bool> checkpointed;  // per call: the database file was written during it
  double largest_journal = 0;
};

// The database file's modification time, in nanoseconds; 0 when unknown.
int64_t ModifiedNs(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
}

// After a call: the journal's size, and whether the database file was
// written since `*modified_ns`, which it moves on.
void NoteFiles(const char* journal, const std::string& database, int64_t* modified_ns, Times* t) {
  struct stat st;
  if (stat(journal, &st) == 0) t->largest_journal = std::max(t->largest_journal, double(st.st_size));
  const int64_t now = ModifiedNs(database);
  t->checkpointed.push_back(now != *modified_ns);
  *modified_ns = now;
}

// One row for the calls of one kind; true when both targets are met.
bool Report(const char* kind, const char* delivery, long count, const Times& t) {
  const double median = bench::median(t.each);
  const auto worst_at = std::max_element(t.each.begin(), t.each.end());
  const double worst = *worst_at;
  const double ratio = worst / median;
  const bool met = ratio <= kTargetWorstOverMedian;
  char what[96], measured[96];
  std::snprintf(what, sizeof what, "worst %s / median, %ld %s", kind, count, delivery);
  // The call after a checkpoint's begins the journal again, and syncs its
  // new header: its stall is the checkpoint's too.
  long over = 0, over_at_checkpoint = 0;
  for (size_t i = 0; i < t.each.size(); ++i) {
    if (t.each[i] <= kTargetWorstOverMedian * median) continue;
    ++over;
    over_at_checkpoint += t.checkpointed[i] || (i > 0 && t.checkpointed[i - 1]);
  }
  std::snprintf(measured, sizeof measured, "%.2f ms vs %.1f us, %ld over 10x", worst * 1e3, median * 1e6, over);
  bench::printRow(stdout, what, measured, ratio, "<= 10", met);
  std::snprintf(what, sizeof what, "%ss over 10x at a checkpoint or just after", kind);
  std::snprintf(measured, sizeof measured, "%ld of %ld; worst: call %ld", over_at_checkpoint, over,
                long(worst_at - t.each.begin()) + 1);
  bench::printRowText(stdout, what, measured, "-", "-", -1);
  const bool bounded = t.largest_journal <= kJournalBoundBytes;
  std::snprintf(what, sizeof what, "largest journal while %s, %ld %s",
                kind == std::string("send") ? "filling" : "draining", count, delivery);
  std::snprintf(measured, sizeof measured, "%.1f MB", t.largest_journal / 1e6);
  bench::printRow(stdout, what, measured, t.largest_journal / kJournalBoundBytes, "<= 64 MB", bounded);
  return met && bounded;
}

// The same memory without SQLite or the store: a file beside the express
// file, grown by 8 KiB writes before the queue is filled (as the express
// file's checkpoints grow it, two messages to a page), kept while the queue
// fills and drains, so that neither file is given the pages the other gave
// back, then cut back 4 pages at a time (as the express file's checkpoints
// cut it after a receive's give-back), each write and cut timed.
class BareMemoryFile {
 public:
  static constexpr long kPage = 8192, kCutPages = 4;

  // Makes the file in `dir` and grows it to `pages` pages; no file, and no
  // rows, when it cannot be made.
  BareMemoryFile(const std::string& dir, long pages) : path_(dir + "/drain-bench-bare-file") {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    std::vector<char> page(kPage, 'b');
    writes_.reserve(size_t(pages));
    for (long i = 0; i < pages; ++i) {
      const double start = bench::clockSeconds(CLOCK_MONOTONIC);
      const bool written = pwrite(fd_, page.data(), kPage, off_t(i) * kPage) == kPage;
      writes_.push_back(bench::clockSeconds(CLOCK_MONOTONIC) - start);
      if (!written) break;
    }
  }
  ~BareMemoryFile() {
    if (fd_ < 0) return;
    close(fd_);
    unlink(path_.c_str());
  }
  BareMemoryFile(const BareMemoryFile&) = delete;
  BareMemoryFile& operator=(const BareMemoryFile&) = delete;

  // Cuts the file back to nothing, then prints how many writes and cuts
  // cost more than ten times `send_median` and `receive_median`, for
  // information: a stall of the kernel's, which no caller that grows or
  // shrinks a file in memory escapes.
  void CutAndReport(double send_median, double receive_median) {
    if (fd_ < 0) return;
    std::vector<double> cuts;
    for (long left = long(writes_.size()); left > 0; left -= kCutPages) {
      const double start = bench::clockSeconds(CLOCK_MONOTONIC);
      if (ftruncate(fd_, off_t(std::max(0L, left - kCutPages)) * kPage) != 0) break;
      cuts.push_back(bench::clockSeconds(CLOCK_MONOTONIC) - start);
    }
    Row("bare 8 KiB writes growing a memory file / median send", writes_, send_median);
    Row("bare 4-page cuts of that file / median receive", cuts, receive_median);
  }

 private:
  static void Row(const char* what, const std::vector<double>& each, double median) {
    if (each.empty()) return;
    const double worst = *std::max_element(each.begin(), each.end());
    const long over = long(std::count_if(each.begin(), each.end(),
                                         [median](double t) { return t > kTargetWorstOverMedian * median; }));
    char measured[96];
    std::snprintf(measured, sizeof measured, "%ld of %zu > 10x, worst %.2f ms", over, each.size(), worst * 1e3);
    bench::printRow(stdout, what, measured, worst / median, "-", -1);
  }

  const std::string path_;
  int fd_ = -1;
  std::vector<double> writes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[4], "express") != 0 && std::strcmp(argv[4], "recoverable") != 0)) {
    std::fprintf(stderr, "usage: %s FORMAT_NAME JOURNAL_PATH COUNT express|recoverable\n", argv[0]);
    return 2;
  }
  const char* journal = argv[2];
  const long count = std::atol(argv[3]);
  const bool recoverable = std::strcmp(argv[4], "recoverable") == 0;
  if (count < 1) {
    std::fprintf(stderr, "drain_bench: COUNT must be positive\n");
    return 2;
  }
  const std::u16string name = bench::widen(argv[1]);
  QUEUEHANDLE send = nullptr, receive = nullptr;
  HRESULT hr = MQOpenQueue(name.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &send);
  if (hr < 0) Fail("open for sending", hr);
  hr = MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &receive);
  if (hr < 0) Fail("open for receiving", hr);

  const std::string database(journal, std::strlen(journal) - 4);  // JOURNAL_PATH less "-wal"
  std::vector<uint8_t> body(kBodySize, 'd'), buffer(kBodySize);
  Times sends, receives;
  sends.each.reserve(size_t(count));
  receives.each.reserve(size_t(count));
  sends.checkpointed.reserve(size_t(count));
  receives.checkpointed.reserve(size_t(count));
  // One send and one receive, not timed, warm the store first: the first
  // call of a process opens the queue's connections and reads its files,
  // a cost of the first call, not of the messages before it.
  auto send_one = [&]() {
    bench::SendProperties properties(body.data(), kBodySize);
    MSGPROPID ids[3] = {PROPID_M_LABEL, PROPID_M_BODY, PROPID_M_DELIVERY};
    MQPROPVARIANT values[3] = {properties.values[0], properties.values[1], {}};
    values[2].vt = VT_UI1;
    values[2].bVal = recoverable ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS;
    MQMSGPROPS props = {3, ids, values, nullptr};
    const double start = bench::clockSeconds(CLOCK_MONOTONIC);
    hr = MQSendMessage(send, &props, MQ_NO_TRANSACTION);
    const double took = bench::clockSeconds(CLOCK_MONOTONIC) - start;
    if (hr < 0) Fail("send", hr);
    return took;
  };
  auto receive_one = [&]() {
    bench::ReceiveProperties properties(buffer.data(), uint32_t(buffer.size()));
    const double start = bench::clockSeconds(CLOCK_MONOTONIC);
    hr = MQReceiveMessage(receive, 0, MQ_ACTION_RECEIVE, &properties.props, nullptr, nullptr, nullptr,
                          MQ_NO_TRANSACTION);
    const double took = bench::clockSeconds(CLOCK_MONOTONIC) - start;
    if (hr < 0 || properties.bodySize() != kBodySize) Fail("receive", hr);
    return took;
  };
  send_one();
  receive_one();
  const std::string memory_dir = database.substr(0, database.rfind('/'));
  std::unique_ptr<BareMemoryFile> bare;
  if (!recoverable) bare = std::make_unique<BareMemoryFile>(memory_dir, count / 2);
  int64_t modified_ns = ModifiedNs(database);
  for (long i = 0; i < count; ++i) {
    sends.each.push_back(send_one());
    NoteFiles(journal, database, &modified_ns, &sends);
  }
  for (long i = 0; i < count; ++i) {
    receives.each.push_back(receive_one());
    NoteFiles(journal, database, &modified_ns, &receives);
  }
  MQCloseQueue(send);
  MQCloseQueue(receive);
  struct stat file;
  const double left = stat(database.c_str(), &file) == 0 ? double(file.st_size) : -1;

  const char* delivery = recoverable ? "recoverable" : "express";
  std::printf("\nfilling and draining one queue, 4,000-byte bodies, one thread, wall clock\n");
  bench::printHeader(stdout);
  const bool sends_met = Report("send", delivery, count, sends);
  const bool receives_met = Report("receive", delivery, count, receives);
  // The last receive takes the queue's last message: whatever the store does
  // once a queue is empty, that caller waits through.
  char what[96], measured[96];
  const double last = receives.each.back(), median = bench::median(receives.each);
  std::snprintf(what, sizeof what, "receive that empties the queue / median, %ld %s", count, delivery);
  std::snprintf(measured, sizeof measured, "%.2f ms vs %.1f us", last * 1e3, median * 1e6);
  bench::printRow(stdout, what, measured, last / median, "-", -1);
  std::snprintf(measured, sizeof measured, "%.2f MB", left / 1e6);
  bench::printRowText(stdout, "queue file once drained", measured, "-", "-", -1);
  if (bare) bare->CutAndReport(bench::median(sends.each), median);
  return sends_met && receives_met ? 0 : 1;
}
