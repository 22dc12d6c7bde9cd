// Receive sharing across processes. Every handle opened for receive holds a
// lock on one byte of the store's wake-up file, at the offset of its queue's
// id: shared for MQ_DENY_NONE, exclusive for MQ_DENY_RECEIVE_SHARE. The
// locks are open-file-description locks, so they conflict between handles of
// one process as between processes, and the kernel drops them when the
// holder closes the handle or dies. They lie on the file whose removal takes
// the whole store for removed, so that no file can be removed from under a
// holder while the store goes on. Each handle also holds the same lock on
// the byte of the `locks` file, where earlier releases take theirs, so that
// receivers of both releases sharing a store keep their modes (DESIGN.md
// note 7).
#ifndef MQLOCAL_RUNTIME_RECEIVE_LOCK_H
#define MQLOCAL_RUNTIME_RECEIVE_LOCK_H

#include <stdint.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqrt/mqrt.h"
#include "store/wake_area.h"

namespace mqlocal {

class ReceiveLocks {
 public:
  // The locks of the store in `dir`, on the wake-up file `wake` maps.
  ReceiveLocks(const std::string& dir, const WakeArea& wake);
  ReceiveLocks(const ReceiveLocks&) = delete;
  ReceiveLocks& operator=(const ReceiveLocks&) = delete;

  // Takes the queue's receive lock without waiting. MQ_OK and *fd (the
  // descriptor that holds it), MQ_ERROR_SHARING_VIOLATION when it conflicts
  // with a lock someone else holds, MQ_ERROR_SERVICE_NOT_AVAILABLE when the
  // wake-up file cannot be used or is no longer the store's (removed, or
  // replaced by another file).
  HRESULT Lock(int64_t queue_id, bool exclusive, int* fd);
  // Releases the lock held through `fd`, keeping the descriptor for reuse.
  void Unlock(int64_t queue_id, int fd);

  // fork() support: the parent holds the spares steady around fork(); the
  // child closes its copies, so that it never shares a description the
  // parent will lock through.
  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }
  void CloseSparesInChild();

 private:
  // A descriptor of its own on the store's wake-up file, checked as every
  // store file is before it is opened, and never made here; -1 when the file
  // at the path is not the one the store maps.
  int OpenWakeFile() const;
  // A descriptor of its own on the `locks` file, checked as every store file
  // is before it is opened, and never made here; -1 when there is none.
  int OpenEarlierReleasesFile() const;

  // One holder's descriptors: on the wake-up file, and on `locks` (-1: none).
  struct Descriptors {
    int wake = -1;
    int earlier = -1;
  };

  std::string path_;
  std::string earlier_path_;
  bool known_ = false;  // the wake-up file's identity could be told
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex mutex_;
  std::vector<Descriptors> spares_;       // unlocked, each its own open file descriptions
  std::unordered_map<int, int> earlier_;  // a holder's wake-up descriptor: its `locks` one
};

}  // namespace mqlocal

#endif  // MQLOCAL_RUNTIME_RECEIVE_LOCK_H
