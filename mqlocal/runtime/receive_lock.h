// Receive sharing across processes. Every handle opened for receive holds a
// lock on one byte of <store>/locks, at the offset of its queue's id: shared
// for MQ_DENY_NONE, exclusive for MQ_DENY_RECEIVE_SHARE. The locks are
// open-file-description locks, so they conflict between handles of one
// process as between processes, and the kernel drops them when the holder
// closes the handle or dies (DESIGN.md note 7).
#ifndef MQLOCAL_RUNTIME_RECEIVE_LOCK_H
#define MQLOCAL_RUNTIME_RECEIVE_LOCK_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "mqrt/mqrt.h"

namespace mqlocal {

class ReceiveLocks {
 public:
  explicit ReceiveLocks(std::string path) : path_(std::move(path)) {}
  ReceiveLocks(const ReceiveLocks&) = delete;
  ReceiveLocks& operator=(const ReceiveLocks&) = delete;

  // Takes the queue's receive lock without waiting. MQ_OK and *fd (the
  // descriptor that holds it), MQ_ERROR_SHARING_VIOLATION when it conflicts
  // with a lock someone else holds, MQ_ERROR_SERVICE_NOT_AVAILABLE when the
  // lock file cannot be used.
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
  std::string path_;
  std::mutex mutex_;
  std::vector<int> spare_fds_;  // unlocked, each its own open file description
};

}  // namespace mqlocal

#endif  // MQLOCAL_RUNTIME_RECEIVE_LOCK_H
