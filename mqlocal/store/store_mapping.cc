#include "store/store_mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace mqlocal {

bool AllocateInFull(int fd, off_t size, bool fresh) {
  if (fallocate(fd, 0, 0, size) == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  if (!fresh) return true;
  std::vector<char> zeros(size, 0);
  ssize_t n = pwrite(fd, zeros.data(), zeros.size(), 0);
  if (n == size) return true;
  if (n >= 0) errno = ENOSPC;
  return false;
}

StoreMapping::~StoreMapping() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

void StoreMapping::CloseInChild() {
  detached_.store(true, std::memory_order_release);
  // The mapping holds the description as the descriptor does.
  munmap(data_, size_);
  data_ = nullptr;
  close(fd_);
  fd_ = -1;
}

bool StoreMapping::Identity(dev_t* dev, ino_t* ino) const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

bool StoreMapping::Look(off_t* file_size, bool* unlinked) const {
  if (watch_ == Watch::kSize) {
    // What is left to read is the size, for the descriptor's offset never
    // moves from 0 (the file is only mapped, and written with pwrite). This
    // costs the kernel less than an fstat and, unlike lseek, takes no lock
    // that the process's threads would queue for on the shared descriptor.
    int left = 0;
    *unlinked = false;
    if (ioctl(fd_, FIONREAD, &left) != 0) return false;
    *file_size = left;
    return true;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  *file_size = st.st_size;
  *unlinked = st.st_nlink == 0;
  return true;
}

bool StoreMapping::Attached() {
  if (detached_.load(std::memory_order_acquire)) return false;
  off_t file_size;
  bool unlinked;
  if (Look(&file_size, &unlinked) && file_size >= off_t(size_)) {
    // The same look tells whether the store still has this file: the
    // runtime notices a removed store by it without a look of its own
    // (DESIGN.md note 10).
    if (unlinked) removed_.store(true, std::memory_order_release);
    return true;
  }
  mmap(data_, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  detached_.store(true, std::memory_order_release);
  return false;
}

}  // namespace mqlocal
