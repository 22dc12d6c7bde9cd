#include "runtime/receive_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>

#include "store/filename.h"
#include "store/store_dir.h"

namespace mqlocal {
namespace {

constexpr size_t kMaxSpareFds = 64;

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

ReceiveLocks::ReceiveLocks(const std::string& dir, const WakeArea& wake) : path_(StoreFilePath(dir, kWakeFile)) {
  known_ = wake.FileIdentity(&dev_, &ino_);
}

int ReceiveLocks::OpenWakeFile() const {
  // Looked at before it is opened (a named pipe is never opened), and the
  // file opened must be the one looked at and the one the store maps
  // (DESIGN.md note 11).
  struct stat st;
  std::string ignored;
  if (!known_ || lstat(path_.c_str(), &st) != 0 || !CheckStoreFile(path_, st, &ignored) || st.st_dev != dev_ ||
      st.st_ino != ino_) {
    return -1;
  }
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != dev_ || opened.st_ino != ino_) {
    close(fd);
    return -1;
  }
  return fd;
}

HRESULT ReceiveLocks::Lock(int64_t queue_id, bool exclusive, int* out) {
  assert(queue_id > 0);  // the byte at the queue id's offset is the queue's
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_fds_.empty()) {
      fd = spare_fds_.back();
      spare_fds_.pop_back();
    }
  }
  // Each holder has its own open file description: OFD locks belong to the
  // description, so two handles of one process conflict as two processes do.
  if (fd < 0) fd = OpenWakeFile();
  if (fd < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  if (SetLock(fd, queue_id, exclusive ? F_WRLCK : F_RDLCK) != 0) {
    int err = errno;
    Unlock(queue_id, fd);  // holds nothing; back to the spares
    return (err == EAGAIN || err == EACCES) ? MQ_ERROR_SHARING_VIOLATION : MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  *out = fd;
  return MQ_OK;
}

void ReceiveLocks::Unlock(int64_t queue_id, int fd) {
  if (SetLock(fd, queue_id, F_UNLCK) != 0) {
    close(fd);  // the lock goes with the last reference to the description
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_fds_.size() < kMaxSpareFds) {
    spare_fds_.push_back(fd);
  } else {
    close(fd);
  }
}

void ReceiveLocks::CloseSparesInChild() {
  for (int fd : spare_fds_) close(fd);
  spare_fds_.clear();
}

}  // namespace mqlocal
