// Cost of a receive by queue depth: MQReceiveMessage of the head of a queue
// holding DEPTH messages against the same receive from a queue of 10, in CPU
// time of the receiving thread (the machine's other load does not count).
// After each timed receive one message is sent back, untimed, so that both
// queues keep their depth. Rounds of the two queues alternate, which goes
// first alternating too; the table compares the medians of the rounds.
//
// Usage: depth_bench DEEP_FORMAT_NAME SHALLOW_FORMAT_NAME DEPTH ROUNDS RECEIVES_PER_ROUND
// (both queues empty at the start). Exit 0 when the target is met, 1 when
// not, 2 when a call failed.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../bare_calls.h"
#include "../table.h"

namespace {

constexpr uint32_t kBodySize = 4000;
constexpr long kShallowDepth = 10;
constexpr double kTargetRatio = 1.2;

void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "depth_bench: %s failed (0x%08X)\n", what, unsigned(hr));
  std::exit(2);
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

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

void SendOne(const Queue& q) {
  bench::SendProperties properties(g_body.data(), kBodySize);
  HRESULT hr = MQSendMessage(q.send, &properties.props, MQ_NO_TRANSACTION);
  if (hr < 0) Fail("send", hr);
}

// One round: the mean CPU time of a receive of the head, in seconds.
double Round(const Queue& q, int receives, std::vector<uint8_t>* buffer) {
  double total = 0;
  for (int i = 0; i < receives; ++i) {
    bench::ReceiveProperties properties(buffer->data(), uint32_t(buffer->size()));
    const double start = ThreadCpuSeconds();
    HRESULT hr = MQReceiveMessage(q.receive, 0, MQ_ACTION_RECEIVE, &properties.props, nullptr, nullptr, nullptr,
                                  MQ_NO_TRANSACTION);
    total += ThreadCpuSeconds() - start;
    if (hr < 0 || properties.bodySize() != kBodySize) Fail("receive of the head", hr);
    SendOne(q);
  }
  return total / receives;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DEEP_FORMAT_NAME SHALLOW_FORMAT_NAME DEPTH ROUNDS RECEIVES_PER_ROUND\n", argv[0]);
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

  const double deep_s = bench::median(deep_rounds), shallow_s = bench::median(shallow_rounds);
  const double ratio = deep_s / shallow_s;
  const bool met = ratio <= kTargetRatio;
  char what[96], measured[96];
  std::snprintf(what, sizeof what, "receive of the head: %ld messages vs %ld (CPU time)", depth, kShallowDepth);
  std::snprintf(measured, sizeof measured, "%.1f us vs %.1f us", deep_s * 1e6, shallow_s * 1e6);
  std::printf("\nreceive of the head by queue depth, 4,000-byte bodies, median of %d rounds of %d receives\n", rounds,
              receives);
  bench::printHeader(stdout);
  bench::printRow(stdout, what, measured, ratio, "<= 1.20", met);
  return met ? 0 : 1;
}
