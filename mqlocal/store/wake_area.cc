#include "store/wake_area.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <cstring>

#include "store/clock.h"
#include "store/filename.h"
#include "store/store_dir.h"

namespace mqlocal {

constexpr uint32_t kBuckets = 1024;

// Added to a sleeper's end: covers the moment between taking the time and
// the kernel starting the sleep's timer.
constexpr uint32_t kSlackMs = 5;

// Zero-filled is the valid initial state, so a freshly created file needs no
// initialisation and concurrent creators cannot race on it.
struct WakeArea::Layout {
  uint32_t deletions;
  uint32_t reserved[15];
  struct Bucket {
    uint32_t sequence;
    // Until when (CLOCK_MONOTONIC milliseconds, modulo 2^32) a receiver may
    // be asleep on the counter. Each sleeper pushes it to the end of its own
    // sleep before sleeping, and a sender makes the wake-up call only while
    // it lies ahead; so a receiver killed in its sleep costs the senders
    // nothing once that sleep would have ended.
    uint32_t asleep_until_ms;
  } buckets[kBuckets];
};

namespace {

constexpr off_t kFileSize = sizeof(WakeArea::Layout);

WakeArea::Layout::Bucket* BucketOf(WakeArea::Layout* layout, int64_t queue_id) {
  uint64_t h = static_cast<uint64_t>(queue_id) * 0x9E3779B97F4A7C15ull;
  return &layout->buckets[(h >> 32) % kBuckets];
}

long Futex(uint32_t* addr, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

// True when `until` lies ahead of `now` by no more than the longest sleep;
// any other value is an ended sleep's (or the file's initial zero).
bool Ahead(uint32_t until, uint32_t now) {
  uint32_t ahead = until - now;
  return ahead != 0 && ahead <= WakeArea::kMaxWaitMs + kSlackMs;
}

timespec Duration(uint32_t ms) {
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = long(ms % 1000) * 1000000L;
  return ts;
}

}  // namespace

std::unique_ptr<WakeArea> WakeArea::Open(const std::string& dir, std::string* error) {
  int fd = OpenStoreFile(dir, kWakeFile, error);
  if (fd < 0) return nullptr;
  std::string path = StoreFilePath(dir, kWakeFile);
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  // An empty file is new; a whole one with holes was made sparse by an
  // earlier release.
  if (ok && (st.st_size == 0 || (st.st_size == kFileSize && st.st_blocks * 512 < kFileSize))) {
    if (!AllocateInFull(fd, kFileSize, st.st_size == 0)) {
      *error = "cannot allocate the wake-up file " + path + ": " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    ok = fstat(fd, &st) == 0;
  }
  if (!ok) {
    *error = "cannot read the wake-up file " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (st.st_size != kFileSize) {
    *error = "the wake-up file " + path + " is " + std::to_string(st.st_size) + " bytes, not " +
             std::to_string(kFileSize) +
             ": it was cut short or is not this runtime's; remove it while no process uses the store";
    close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    *error = "cannot map the wake-up file " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<WakeArea>(new WakeArea(fd, static_cast<Layout*>(map)));
}

// The wake-up file's link count tells whether the store was removed
// (DESIGN.md note 10).
WakeArea::WakeArea(int fd, Layout* layout)
    : mapping_(fd, layout, kFileSize, StoreMapping::Watch::kSizeAndLinks), layout_(layout) {}

WakeArea::~WakeArea() = default;

uint32_t WakeArea::Sequence(int64_t queue_id) {
  if (!Attached()) return 0;
  return __atomic_load_n(&BucketOf(layout_, queue_id)->sequence, __ATOMIC_SEQ_CST);
}

void WakeArea::Notify(int64_t queue_id) {
  if (!Attached()) return;  // receivers of a detached area poll
  Layout::Bucket* b = BucketOf(layout_, queue_id);
  __atomic_add_fetch(&b->sequence, 1, __ATOMIC_SEQ_CST);
  if (Ahead(__atomic_load_n(&b->asleep_until_ms, __ATOMIC_SEQ_CST), NowMs())) {
    Futex(&b->sequence, FUTEX_WAKE, INT_MAX, nullptr);
  }
}

void WakeArea::Wait(int64_t queue_id, uint32_t seen, uint32_t timeout_ms) {
  if (timeout_ms > kMaxWaitMs) timeout_ms = kMaxWaitMs;
  timespec timeout = Duration(timeout_ms);
  if (!Attached()) {
    while (nanosleep(&timeout, &timeout) != 0 && errno == EINTR) {
    }
    return;
  }
  Layout::Bucket* b = BucketOf(layout_, queue_id);
  uint32_t now = NowMs();
  uint32_t until = now + timeout_ms + kSlackMs;
  // A sender that looks at the mark now must take this sleep for a live one.
  assert(Ahead(until, now));
  // Push the bucket's end to this sleep's, unless a sleeper there already
  // holds a later one (DESIGN.md note 3). The exchange orders this before the kernel's look at
  // the counter, as the sender's bump is ordered before its look here, so
  // that one of the two always sees the other.
  uint32_t current = __atomic_load_n(&b->asleep_until_ms, __ATOMIC_SEQ_CST);
  while (
      !(Ahead(current, now) && int32_t(current - until) >= 0) &&
      !__atomic_compare_exchange_n(&b->asleep_until_ms, &current, until, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  // Shared (not FUTEX_PRIVATE) so that wakes cross process boundaries. The
  // kernel compares the counter with `seen` atomically, so a notify after
  // the caller read the counter is never lost. The mapping is not touched
  // after the sleep: the file may have been cut short meanwhile.
  Futex(&b->sequence, FUTEX_WAIT, seen, &timeout);
}

bool WakeArea::Deletions(uint32_t* count) {
  if (!Attached()) return false;
  *count = __atomic_load_n(&layout_->deletions, __ATOMIC_SEQ_CST);
  return true;
}

void WakeArea::NoteDeletion(int64_t queue_id) {
  if (!Attached()) return;
  __atomic_add_fetch(&layout_->deletions, 1, __ATOMIC_SEQ_CST);
  Notify(queue_id);
}

}  // namespace mqlocal
