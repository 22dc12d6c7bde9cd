// Cross-process wake-up for receivers: a small file in the store directory,
// mapped shared by every process, holding one sequence counter per hash
// bucket of queue ids. A sender bumps its queue's counter after the commit and
// wakes the futex waiters on it; a receiver that found nothing sleeps on the
// counter value it read before looking. The area also counts queue
// deletions, so that cached queue ids can be revalidated cheaply. DESIGN.md
// notes 2 to 5 give the rules senders and receivers keep through it.
//
// The file is allocated in full when it is made, so that touching its pages
// never needs a disk block, and its size is checked before every use: a file
// cut short (which would fault on the next touch) detaches the area, and the
// process then goes on without it, its receivers polling with plain timed
// sleeps and its senders waking no one.
#ifndef MQLOCAL_STORE_WAKE_AREA_H
#define MQLOCAL_STORE_WAKE_AREA_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "store/store_mapping.h"

namespace mqlocal {

class WakeArea {
 public:
  // Maps <dir>/wake, creating it zero-filled with every block allocated.
  // Null and *error on failure, among them a file system too full to hold it
  // and an existing file of the wrong size.
  static std::unique_ptr<WakeArea> Open(const std::string& dir, std::string* error);
  ~WakeArea();
  WakeArea(const WakeArea&) = delete;
  WakeArea& operator=(const WakeArea&) = delete;

  // The queue's counter; read it before looking for a message. 0 once the
  // area is detached.
  uint32_t Sequence(int64_t queue_id);
  // Bumps the queue's counter and wakes everyone sleeping on it, making no
  // system call when no receiver can be asleep there.
  void Notify(int64_t queue_id);
  // Sleeps while the queue's counter still equals `seen`, for at most
  // `timeout_ms` (at most kMaxWaitMs). May return early (spuriously or on
  // another queue's notify in the same bucket); the caller looks again.
  // Once the area is detached, a plain sleep of `timeout_ms`.
  void Wait(int64_t queue_id, uint32_t seen, uint32_t timeout_ms);

  // Number of queue deletions ever made in this store, into *count; false
  // once the area is detached, when no count can be trusted.
  bool Deletions(uint32_t* count);
  // Counts a deletion and wakes the deleted queue's receivers.
  void NoteDeletion(int64_t queue_id);

  // True once a use of the area found its file unlinked: the store it
  // belongs to was removed (and perhaps made anew under the same path).
  // Makes no system call; it reflects the check of the area's latest use
  // (every call above checks the file first).
  bool Removed() const { return mapping_.Removed(); }
  // The wake-up file's device and inode (the receive locks are taken on
  // it); false when they cannot be told.
  bool FileIdentity(dev_t* dev, ino_t* ino) const { return mapping_.Identity(dev, ino); }

  static constexpr uint32_t kMaxWaitMs = 60000;

  struct Layout;  // the mapped file's contents, defined with the code

 private:
  WakeArea(int fd, Layout* layout);
  // True while the file still holds the whole area; detaches it otherwise.
  bool Attached() { return mapping_.Attached(); }

  StoreMapping mapping_;
  Layout* layout_;
};

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_WAKE_AREA_H
