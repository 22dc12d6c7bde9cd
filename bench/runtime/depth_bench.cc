// Cost of a receive by queue depth: MQReceiveMessage of the head of a queue
// holding DEPTH messages against the same receive from a queue of 10, in CPU
// time of the receiving thread (the machine's other load does not count).
// After each timed receive one message is sent back, untimed, so that both
// queues keep their depth. Rounds of the two queues alternate, which goes
// first alternating too; the table compares the medians of the rounds.
//
// Then the bytes this process has the kernel write to the disk per message
// (write_bytes of /proc/self/io: the page-cache pages it dirtied, the
// memory file system's excepted), of a send and a receive each, on an empty
// queue and on one kept at kBacklogDepth messages, for each delivery:
// express messages write nothing, and a recoverable one at depth costs at
// most twice what it costs on an empty queue. Rounds alternate as above.
//
// Usage: depth_bench DEEP_FORMAT_NAME SHALLOW_FORMAT_NAME DEPTH ROUNDS RECEIVES_PER_ROUND
//                    EMPTY_FORMAT_NAME BACKLOG_FORMAT_NAME
// (every queue empty at the start). Exit 0 when the targets are met, 1 when
// not, 2 when a call failed.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../bare_calls.h"
#include "../table.h"

namespace {

constexpr uint32_t kBodySize = 4000;
constexpr long kShallowDepth = 10;
constexpr double kTargetRatio = 1.2;
constexpr long kBacklogDepth = 2000;
constexpr int kByteRounds = 5;
constexpr double kRecoverableBacklogRatio = 2.0;

void Fail(const char* what, HRESULT hr) { bench::failCall("depth_bench", what, hr); }

struct Queue {
  QUEUEHANDLE send = nullptr;
  QUEUEHANDLE receive = nullptr;
};

Queue OpenBoth(const char* format_name) {
  const std::u16string wide = bench::widen(format_name);
  Queue q;
  HRESULT hr = MQOpenQueue(wide.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q.send);
  if (hr < 0) Fail("open for sending", hr);
  hr = MQOpenQueue(wide.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q.receive);
  if (hr < 0) Fail("open for receiving", hr);
  return q;
}

std::vector<uint8_t> g_body(kBodySize, 'd');

void SendOne(const Queue& q, uint8_t delivery = MQMSG_DELIVERY_EXPRESS) {
  // The library's properties, and the delivery.
  bench::SendProperties library(g_body.data(), kBodySize);
  MSGPROPID ids[3] = {library.ids[0], library.ids[1], PROPID_M_DELIVERY};
  MQPROPVARIANT values[3] = {library.values[0], library.values[1], {}};
  values[2].vt = VT_UI1;
  values[2].bVal = delivery;
  MQMSGPROPS props = {3, ids, values, nullptr};
  HRESULT hr = MQSendMessage(q.send, &props, MQ_NO_TRANSACTION);
  if (hr < 0) Fail("send", hr);
}

void ReceiveOne(const Queue& q, std::vector<uint8_t>* buffer) {
  bench::ReceiveProperties properties(buffer->data(), uint32_t(buffer->size()));
  HRESULT hr = MQReceiveMessage(q.receive, 0, MQ_ACTION_RECEIVE, &properties.props, nullptr, nullptr, nullptr,
                                MQ_NO_TRANSACTION);
  if (hr < 0 || properties.bodySize() != kBodySize) Fail("receive", hr);
}

// The bytes this process has had the kernel write, or count for writing, to
// a disk so far: write_bytes of /proc/self/io.
double WrittenBytes() {
  FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) Fail("reading /proc/self/io", 0);
  char line[128];
  unsigned long long bytes = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, io) != nullptr) {
    found = std::sscanf(line, "write_bytes: %llu", &bytes) == 1;
  }
  std::fclose(io);
  if (!found) Fail("finding write_bytes in /proc/self/io", 0);
  return double(bytes);
}

// One round of `pairs` sends of `delivery` and receives of the head: the
// bytes written per message.
double BytesRound(const Queue& q, uint8_t delivery, int pairs, std::vector<uint8_t>* buffer) {
  const double start = WrittenBytes();
  for (int i = 0; i < pairs; ++i) {
    SendOne(q, delivery);
    ReceiveOne(q, buffer);
  }
  return (WrittenBytes() - start) / pairs;
}

// The bytes per message of `delivery` on the empty queue and on the backlog
// queue, filled to kBacklogDepth for the rounds and emptied after: medians of
// kByteRounds alternating rounds, into *empty and *backlog.
void BytesByDepth(const Queue& empty_q, const Queue& backlog_q, uint8_t delivery, int pairs,
                  std::vector<uint8_t>* buffer, double* empty, double* backlog) {
  for (long i = 0; i < kBacklogDepth; ++i) SendOne(backlog_q, delivery);
  BytesRound(empty_q, delivery, pairs, buffer);  // warm-up of each, not counted
  BytesRound(backlog_q, delivery, pairs, buffer);
  std::vector<double> empty_rounds, backlog_rounds;
  for (int r = 0; r < kByteRounds; ++r) {
    if (r % 2 == 0) {
      empty_rounds.push_back(BytesRound(empty_q, delivery, pairs, buffer));
      backlog_rounds.push_back(BytesRound(backlog_q, delivery, pairs, buffer));
    } else {
      backlog_rounds.push_back(BytesRound(backlog_q, delivery, pairs, buffer));
      empty_rounds.push_back(BytesRound(empty_q, delivery, pairs, buffer));
    }
  }
  for (long i = 0; i < kBacklogDepth; ++i) ReceiveOne(backlog_q, buffer);
  *empty = bench::median(empty_rounds);
  *backlog = bench::median(backlog_rounds);
}

// One round: the mean CPU time of a receive of the head, in seconds.
double Round(const Queue& q, int receives, std::vector<uint8_t>* buffer) {
  double total = 0;
  for (int i = 0; i < receives; ++i) {
    bench::ReceiveProperties properties(buffer->data(), uint32_t(buffer->size()));
    const double start = bench::clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    HRESULT hr = MQReceiveMessage(q.receive, 0, MQ_ACTION_RECEIVE, &properties.props, nullptr, nullptr, nullptr,
                                  MQ_NO_TRANSACTION);
    total += bench::clockSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    if (hr < 0 || properties.bodySize() != kBodySize) Fail("receive of the head", hr);
    SendOne(q);
  }
  return total / receives;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: %s DEEP_FORMAT_NAME SHALLOW_FORMAT_NAME DEPTH ROUNDS RECEIVES_PER_ROUND"
                 " EMPTY_FORMAT_NAME BACKLOG_FORMAT_NAME\n",
                 argv[0]);
    return 2;
  }
  const long depth = std::atol(argv[3]);
  const int rounds = std::atoi(argv[4]), receives = std::atoi(argv[5]);
  if (depth <= kShallowDepth || rounds < 1 || receives < 1) {
    std::fprintf(stderr, "depth_bench: DEPTH must exceed %ld, ROUNDS and RECEIVES be positive\n", kShallowDepth);
    return 2;
  }
  Queue deep = OpenBoth(argv[1]), shallow = OpenBoth(argv[2]);
  for (long i = 0; i < depth; ++i) SendOne(deep);
  for (long i = 0; i < kShallowDepth; ++i) SendOne(shallow);

  std::vector<uint8_t> buffer(kBodySize);
  std::vector<double> deep_rounds, shallow_rounds;
  Round(deep, receives, &buffer);  // warm-up of each, not counted
  Round(shallow, receives, &buffer);
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      deep_rounds.push_back(Round(deep, receives, &buffer));
      shallow_rounds.push_back(Round(shallow, receives, &buffer));
    } else {
      shallow_rounds.push_back(Round(shallow, receives, &buffer));
      deep_rounds.push_back(Round(deep, receives, &buffer));
    }
  }
  for (QUEUEHANDLE h : {deep.send, deep.receive, shallow.send, shallow.receive}) MQCloseQueue(h);

  Queue empty_q = OpenBoth(argv[6]), backlog_q = OpenBoth(argv[7]);
  // Express pairs are cheap: many of them, so that a page of the mapped
  // wake-up files written back meanwhile would show as a byte per message.
  const int express_pairs = 4 * receives * 5, recoverable_pairs = receives;
  double express_empty, express_backlog, recoverable_empty, recoverable_backlog;
  BytesByDepth(empty_q, backlog_q, MQMSG_DELIVERY_EXPRESS, express_pairs, &buffer, &express_empty, &express_backlog);
  BytesByDepth(empty_q, backlog_q, MQMSG_DELIVERY_RECOVERABLE, recoverable_pairs, &buffer, &recoverable_empty,
               &recoverable_backlog);
  for (QUEUEHANDLE h : {empty_q.send, empty_q.receive, backlog_q.send, backlog_q.receive}) MQCloseQueue(h);

  const double deep_s = bench::median(deep_rounds), shallow_s = bench::median(shallow_rounds);
  const double ratio = deep_s / shallow_s;
  bool all_met = ratio <= kTargetRatio;
  char what[96], measured[96];
  std::snprintf(what, sizeof what, "receive of the head: %ld messages vs %ld (CPU time)", depth, kShallowDepth);
  std::snprintf(measured, sizeof measured, "%.1f us vs %.1f us", deep_s * 1e6, shallow_s * 1e6);
  std::printf("\nreceive of the head by queue depth, 4,000-byte bodies, median of %d rounds of %d receives\n", rounds,
              receives);
  bench::printHeader(stdout);
  bench::printRow(stdout, what, measured, ratio, "<= 1.20", all_met);

  std::printf(
      "\nbytes written to the disk per message (write_bytes), a send and a receive each, medians of %d rounds\n",
      kByteRounds);
  bench::printHeader(stdout);
  for (const auto& [at, bytes] : {std::pair<long, double>{0, express_empty}, {kBacklogDepth, express_backlog}}) {
    const bool met = bytes == 0;
    all_met &= met;
    std::snprintf(what, sizeof what, "express: bytes per message at depth %ld", at);
    std::snprintf(measured, sizeof measured, "%.1f bytes", bytes);
    bench::printRowText(stdout, what, measured, "-", "0 bytes", met);
  }
  const double recoverable_ratio = recoverable_backlog / recoverable_empty;
  const bool recoverable_met = recoverable_ratio <= kRecoverableBacklogRatio;
  all_met &= recoverable_met;
  std::snprintf(what, sizeof what, "recoverable: bytes per message at depth %ld vs 0", kBacklogDepth);
  std::snprintf(measured, sizeof measured, "%.0f vs %.0f bytes", recoverable_backlog, recoverable_empty);
  bench::printRow(stdout, what, measured, recoverable_ratio, "<= 2.00", recoverable_met);
  return all_met ? 0 : 1;
}
