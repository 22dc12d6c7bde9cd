#include "store/wake_area.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "store/store_dir.h"

namespace mqlocal {

constexpr uint32_t kBuckets = 1024;

// Zero-filled is the valid initial state, so a freshly created file needs no
// initialisation and concurrent creators cannot race on it.
struct WakeArea::Layout {
  uint32_t deletions;
  uint32_t reserved[15];
  struct Bucket {
    uint32_t sequence;
    uint32_t waiters;  // receivers inside Wait(); senders skip the syscall when 0
  } buckets[kBuckets];
};

namespace {

WakeArea::Layout::Bucket* BucketOf(WakeArea::Layout* layout, int64_t queue_id) {
  uint64_t h = static_cast<uint64_t>(queue_id) * 0x9E3779B97F4A7C15ull;
  return &layout->buckets[(h >> 32) % kBuckets];
}

long Futex(uint32_t* addr, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

}  // namespace

std::unique_ptr<WakeArea> WakeArea::Open(const std::string& dir, std::string* error) {
  int fd = OpenStoreFile(dir, "wake", error);
  if (fd < 0) return nullptr;
  struct stat st;
  // Growing to the full size is idempotent; the file is never shrunk.
  if (fstat(fd, &st) != 0 || (st.st_size < off_t(sizeof(Layout)) && ftruncate(fd, sizeof(Layout)) != 0)) {
    *error = "cannot size the wake-up file in " + dir + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int saved = errno;
  close(fd);
  if (map == MAP_FAILED) {
    *error = "cannot map the wake-up file in " + dir + ": " + std::strerror(saved);
    return nullptr;
  }
  return std::unique_ptr<WakeArea>(new WakeArea(static_cast<Layout*>(map)));
}

WakeArea::~WakeArea() { munmap(layout_, sizeof(Layout)); }

uint32_t WakeArea::Sequence(int64_t queue_id) const {
  return __atomic_load_n(&BucketOf(layout_, queue_id)->sequence, __ATOMIC_SEQ_CST);
}

void WakeArea::Notify(int64_t queue_id) {
  Layout::Bucket* b = BucketOf(layout_, queue_id);
  __atomic_add_fetch(&b->sequence, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&b->waiters, __ATOMIC_SEQ_CST) != 0) {
    Futex(&b->sequence, FUTEX_WAKE, INT_MAX, nullptr);
  }
}

void WakeArea::Wait(int64_t queue_id, uint32_t seen, uint32_t timeout_ms) {
  Layout::Bucket* b = BucketOf(layout_, queue_id);
  timespec timeout;
  timeout.tv_sec = timeout_ms / 1000;
  timeout.tv_nsec = long(timeout_ms % 1000) * 1000000L;
  __atomic_add_fetch(&b->waiters, 1, __ATOMIC_SEQ_CST);
  // Shared (not FUTEX_PRIVATE) so that wakes cross process boundaries. The
  // kernel compares the counter with `seen` atomically, so a notify after
  // the caller read the counter is never lost.
  Futex(&b->sequence, FUTEX_WAIT, seen, &timeout);
  __atomic_sub_fetch(&b->waiters, 1, __ATOMIC_SEQ_CST);
}

uint32_t WakeArea::Deletions() const { return __atomic_load_n(&layout_->deletions, __ATOMIC_SEQ_CST); }

void WakeArea::NoteDeletion(int64_t queue_id) {
  __atomic_add_fetch(&layout_->deletions, 1, __ATOMIC_SEQ_CST);
  Notify(queue_id);
}

}  // namespace mqlocal
