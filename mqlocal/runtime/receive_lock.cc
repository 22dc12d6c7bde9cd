#include "runtime/receive_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace mqlocal {
namespace {

int SetLock(int fd, int64_t queue_id, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(queue_id);
  fl.l_len = 1;
  fl.l_pid = 0;  // required for OFD locks
  return fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

HRESULT ReceiveLocks::Lock(int64_t queue_id, bool exclusive, int* out) {
  // A fresh open() for each holder: OFD locks belong to the open file
  // description, and no other holder (nor a forked child) may share it.
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  if (SetLock(fd, queue_id, exclusive ? F_WRLCK : F_RDLCK) != 0) {
    int err = errno;
    close(fd);
    return (err == EAGAIN || err == EACCES) ? MQ_ERROR_SHARING_VIOLATION
                                             : MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  *out = fd;
  return MQ_OK;
}

void ReceiveLocks::Unlock(int64_t queue_id, int fd) {
  // Unlock first: a forked child may still hold a copy of the descriptor.
  SetLock(fd, queue_id, F_UNLCK);
  close(fd);
}

}  // namespace mqlocal
