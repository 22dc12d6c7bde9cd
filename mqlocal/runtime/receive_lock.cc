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

ReceiveLocks::ReceiveLocks(const std::string& dir, const WakeArea& wake)
    : path_(StoreFilePath(dir, kWakeFile)), earlier_path_(StoreFilePath(dir, kLockFile)) {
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

int ReceiveLocks::OpenEarlierReleasesFile() const {
  struct stat st;
  std::string ignored;
  if (lstat(earlier_path_.c_str(), &st) != 0 || !CheckStoreFile(earlier_path_, st, &ignored)) return -1;
  int fd = open(earlier_path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

HRESULT ReceiveLocks::Lock(int64_t queue_id, bool exclusive, int* out) {
  assert(queue_id > 0);  // the byte at the queue id's offset is the queue's
  Descriptors d;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spares_.empty()) {
      d = spares_.back();
      spares_.pop_back();
    }
  }
  // Each holder has its own open file descriptions: OFD locks belong to the
  // description, so two handles of one process conflict as two processes do.
  if (d.wake < 0) {
    d.wake = OpenWakeFile();
    if (d.wake < 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    d.earlier = OpenEarlierReleasesFile();
  }
  short type = exclusive ? F_WRLCK : F_RDLCK;
  int err = 0;
  if (SetLock(d.wake, queue_id, type) != 0) {
    err = errno;
  } else if (d.earlier >= 0 && SetLock(d.earlier, queue_id, type) != 0) {
    err = errno;
    SetLock(d.wake, queue_id, F_UNLCK);
  }
  if (err != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    spares_.push_back(d);  // holds nothing
    return (err == EAGAIN || err == EACCES) ? MQ_ERROR_SHARING_VIOLATION : MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    earlier_[d.wake] = d.earlier;
  }
  *out = d.wake;
  return MQ_OK;
}

void ReceiveLocks::Unlock(int64_t queue_id, int fd) {
  Descriptors d;
  d.wake = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = earlier_.find(fd);
    if (found != earlier_.end()) {
      d.earlier = found->second;
      earlier_.erase(found);
    }
  }
  bool unlocked = SetLock(d.wake, queue_id, F_UNLCK) == 0;
  if (d.earlier >= 0) unlocked = SetLock(d.earlier, queue_id, F_UNLCK) == 0 && unlocked;
  std::lock_guard<std::mutex> lock(mutex_);
  if (unlocked && spares_.size() < kMaxSpareFds) {
    spares_.push_back(d);
    return;
  }
  // A lock goes with the last reference to its description.
  close(d.wake);
  if (d.earlier >= 0) close(d.earlier);
}

void ReceiveLocks::CloseSparesInChild() {
  for (const Descriptors& d : spares_) {
    close(d.wake);
    if (d.earlier >= 0) close(d.earlier);
  }
  spares_.clear();
  // The parent's handles' `locks` descriptors: closed without unlocking, as
  // the handle table closes their wake-up ones (DESIGN.md note 9).
  for (const auto& held : earlier_) {
    if (held.second >= 0) close(held.second);
  }
  earlier_.clear();
}

}  // namespace mqlocal
