// Cross-process wake-up for receivers: a small file in the store directory,
// mapped shared by every process, holding one sequence counter per hash
// bucket of queue ids. A sender bumps its queue's counter after the commit and
// wakes the futex waiters on it; a receiver that found nothing sleeps on the
// counter value it read before looking. The area also counts queue
// deletions, so that cached queue ids can be revalidated cheaply.
#ifndef MQLOCAL_STORE_WAKE_AREA_H
#define MQLOCAL_STORE_WAKE_AREA_H

#include <stdint.h>

#include <memory>
#include <string>

namespace mqlocal {

class WakeArea {
 public:
  // Maps <dir>/wake, creating it zero-filled. Null and *error on failure.
  static std::unique_ptr<WakeArea> Open(const std::string& dir, std::string* error);
  ~WakeArea();
  WakeArea(const WakeArea&) = delete;
  WakeArea& operator=(const WakeArea&) = delete;

  // The queue's counter; read it before looking for a message.
  uint32_t Sequence(int64_t queue_id) const;
  // Bumps the queue's counter and wakes everyone sleeping on it.
  void Notify(int64_t queue_id);
  // Sleeps while the queue's counter still equals `seen`, for at most
  // `timeout_ms`. May return early (spuriously or on another queue's notify
  // in the same bucket); the caller looks again.
  void Wait(int64_t queue_id, uint32_t seen, uint32_t timeout_ms);

  // Number of queue deletions ever made in this store.
  uint32_t Deletions() const;
  // Counts a deletion and wakes the deleted queue's receivers.
  void NoteDeletion(int64_t queue_id);

  struct Layout;  // the mapped file's contents, defined with the code

 private:
  explicit WakeArea(Layout* layout) : layout_(layout) {}
  Layout* layout_;
};

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_WAKE_AREA_H
