// The key of a message row, which is its delivery order in the whole store:
//   bits 40..62  queue id
//   bits 37..39  7 - priority (so that higher priorities sort first)
//   bits  0..36  arrival within the queue and priority
// The head of a queue is the smallest key in its range, found by one seek,
// and a send or receive writes a single b-tree, as a bare insert or delete
// would: no secondary index is kept up to date. Every query that selects a
// queue's or a band's messages takes its bounds from here, bound as
// parameters, so that no query restates the layout.
#ifndef MQLOCAL_STORE_KEY_LAYOUT_H
#define MQLOCAL_STORE_KEY_LAYOUT_H

#include <stdint.h>

#include "mqrt/mqrt.h"

namespace mqlocal {

constexpr int kQueueShift = 40;
constexpr int kPriorityShift = 37;
// The keys of one queue are (id << kQueueShift) | 0..kQueueKeyMask.
constexpr int64_t kQueueKeyMask = (int64_t(1) << kQueueShift) - 1;
// The largest queue id the key has room for.
constexpr int64_t kMaxQueueId = (int64_t(1) << (63 - kQueueShift)) - 1;
static_assert(MQ_MAX_PRIORITY < (1 << (kQueueShift - kPriorityShift)), "every priority has its band");

// The first and last key of a queue's messages.
constexpr int64_t QueueLow(int64_t queue_id) { return queue_id << kQueueShift; }
constexpr int64_t QueueHigh(int64_t queue_id) { return QueueLow(queue_id) | kQueueKeyMask; }

// The first and last key of a queue's messages of one priority.
constexpr int64_t BandLow(int64_t queue_id, uint8_t priority) {
  return QueueLow(queue_id) | (int64_t(MQ_MAX_PRIORITY - priority) << kPriorityShift);
}
constexpr int64_t BandHigh(int64_t queue_id, uint8_t priority) {
  return BandLow(queue_id, priority) | ((int64_t(1) << kPriorityShift) - 1);
}

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_KEY_LAYOUT_H
