#include "store/write_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "store/connection.h"
#include "store/store_dir.h"

namespace mqlocal {

namespace {

constexpr uint32_t kMagic = 0x4B4C574Du;  // "MWLK"
constexpr uint32_t kVersion = 1;
// Queue ids are handed out in order and never reused, so a bucket per id
// modulo the count keeps any 1,024 consecutively made queues on locks of
// their own: two queues share a lock only when their ids differ by a
// multiple of 1,024.
constexpr uint32_t kBuckets = 1024;
// How long, and how many at once, writers spin for a held lock before they
// sleep (SpinForLock): about the length of a few writes.
constexpr uint64_t kSpinNs = 200 * 1000;
constexpr uint32_t kMaxSpinners = 2;
// How long past the latest spin's end a spinner may still be counted: one
// that was kept off the processor when its spin ended.
constexpr uint64_t kSpinEndSlackNs = 10 * 1000 * 1000;

}  // namespace

// A mutex only means something once initialised with its attributes, so the
// header's magic is written last, by the opener that initialised the slots
// while holding a lock on the whole file.
struct WriteLocks::Layout {
  struct alignas(64) Header {
    uint32_t magic;
    uint32_t version;
    uint32_t buckets;
  } header;
  // One cache line each, so that writers of different queues do not
  // contend for a line.
  struct alignas(64) Slot {
    pthread_mutex_t mutex;
    // How many writers are spinning for the mutex (WriteLocks::Lock), and
    // when the latest spin to end ends (CLOCK_MONOTONIC, which all processes
    // share); in what was padding, so that a file made before them is read
    // as no spinner.
    uint32_t spinners;
    uint64_t spins_end_ns;
  } slots[kBuckets];
};
static_assert(sizeof(WriteLocks::Layout::Slot) == 64, "a slot is one cache line: the file's size is fixed");

namespace {

constexpr off_t kFileSize = sizeof(WriteLocks::Layout);

WriteLocks::Layout::Slot* SlotOf(WriteLocks::Layout* layout, int64_t queue_id) {
  return &layout->slots[static_cast<uint64_t>(queue_id) % kBuckets];
}

// Takes a spinner off the slot's count, never below none: a count begun
// again (SpinForLock) may be left by spinners still counted in it.
void LeaveSpinners(WriteLocks::Layout::Slot* slot) {
  uint32_t count = __atomic_load_n(&slot->spinners, __ATOMIC_RELAXED);
  while (count > 0 &&
         !__atomic_compare_exchange_n(&slot->spinners, &count, count - 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// Tries for the slot's mutex while it is held, for at most `spin_ns`, as one
// of at most kMaxSpinners writers; EBUSY when it was not had, else what the
// try returned. A write holds the lock for tens of microseconds, and a waiter
// asleep in the kernel takes about as long again to be woken and scheduled,
// while the lock lies free: under contention every hand-off would cost a
// wake-up. A spinner takes the lock the moment it is released; the others
// sleep and are handed it as before. Two spinners suffice to keep the lock
// busy; more would only burn processors.
int SpinForLock(WriteLocks::Layout::Slot* slot, uint64_t spin_ns) {
  if (spin_ns == 0) return EBUSY;
  const uint64_t now = NowNs();
  const uint64_t end = now + spin_ns;
  if (__atomic_add_fetch(&slot->spinners, 1, __ATOMIC_RELAXED) > kMaxSpinners) {
    // Every spin ends by its time, so spinners counted after the last spin's
    // end died spinning (a killed process never takes itself off): the
    // count is begun again, with this spinner alone, rather than left to
    // keep every later writer from spinning.
    if (now <= __atomic_load_n(&slot->spins_end_ns, __ATOMIC_RELAXED) + kSpinEndSlackNs) {
      LeaveSpinners(slot);
      return EBUSY;
    }
    __atomic_store_n(&slot->spinners, 1, __ATOMIC_RELAXED);
  }
  uint64_t latest = __atomic_load_n(&slot->spins_end_ns, __ATOMIC_RELAXED);
  while (latest < end &&
         !__atomic_compare_exchange_n(&slot->spins_end_ns, &latest, end, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  int rc = EBUSY;
  for (unsigned i = 1;; ++i) {
    if (__atomic_load_n(&slot->mutex.__data.__lock, __ATOMIC_RELAXED) == 0) {
      rc = pthread_mutex_trylock(&slot->mutex);
      if (rc != EBUSY) break;
    }
    CpuRelax();
    if (i % 64 == 0 && NowNs() > end) break;
  }
  LeaveSpinners(slot);
  return rc;
}

// Holds a lock on the whole file while the area is checked or initialised.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) { ok_ = Set(F_WRLCK); }
  ~FileLock() {
    if (ok_) Set(F_UNLCK);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool Set(short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
      rc = fcntl(fd_, F_OFD_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
  }
  int fd_;
  bool ok_;
};

bool InitialiseSlots(WriteLocks::Layout* layout) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0;
  for (uint32_t i = 0; ok && i < kBuckets; ++i) ok = pthread_mutex_init(&layout->slots[i].mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

timespec DeadlineAfter(uint32_t timeout_ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += timeout_ms / 1000;
  t.tv_nsec += long(timeout_ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

std::unique_ptr<WriteLocks> WriteLocks::Open(const std::string& dir, const char* name, std::string* error) {
  int fd = OpenStoreFile(dir, name, error);
  if (fd < 0) return nullptr;
  std::string path = dir + "/" + name;
  auto fail = [&](const std::string& what) {
    *error = what;
    close(fd);
    return nullptr;
  };
  FileLock file_lock(fd);
  if (!file_lock.ok()) return fail("cannot lock " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  if (st.st_size == 0 && !AllocateInFull(fd, kFileSize, true))
    return fail("cannot allocate " + path + ": " + std::strerror(errno));
  if (st.st_size != 0 && st.st_size != kFileSize) {
    return fail("the write-lock file " + path + " is " + std::to_string(st.st_size) + " bytes, not " +
                std::to_string(kFileSize) +
                ": it was cut short or is not this runtime's; remove it while no process uses the store");
  }
  void* map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail("cannot map " + path + ": " + std::strerror(errno));
  Layout* layout = static_cast<Layout*>(map);
  uint32_t magic = __atomic_load_n(&layout->header.magic, __ATOMIC_ACQUIRE);
  if (magic == 0) {
    if (!InitialiseSlots(layout)) {
      munmap(map, kFileSize);
      return fail("cannot initialise the write locks in " + path);
    }
    layout->header.version = kVersion;
    layout->header.buckets = kBuckets;
    __atomic_store_n(&layout->header.magic, kMagic, __ATOMIC_RELEASE);
  } else if (magic != kMagic || layout->header.version != kVersion || layout->header.buckets != kBuckets) {
    munmap(map, kFileSize);
    return fail("the write-lock file " + path + " is not this runtime's; remove it while no process uses the store");
  }
  return std::unique_ptr<WriteLocks>(new WriteLocks(fd, layout));
}

// Only the size matters here: the wake-up file's link count already tells
// of a removed store (DESIGN.md note 8).
WriteLocks::WriteLocks(int fd, Layout* layout)
    : mapping_(fd, layout, kFileSize, StoreMapping::Watch::kSize), layout_(layout), spin_ns_(kSpinNs) {}

WriteLocks::~WriteLocks() = default;

WriteLocks::Outcome WriteLocks::Lock(int64_t queue_id, uint32_t timeout_ms) {
  if (!Attached()) return Outcome::kUnavailable;
  const timespec deadline = DeadlineAfter(timeout_ms);
  Layout::Slot* slot = SlotOf(layout_, queue_id);
  pthread_mutex_t* m = &slot->mutex;
  int rc = pthread_mutex_trylock(m);
  if (rc == EBUSY) rc = SpinForLock(slot, std::min<uint64_t>(spin_ns_, uint64_t(timeout_ms) * 1000000u));
  if (rc == EBUSY) {
    rc = timeout_ms == UINT32_MAX ? pthread_mutex_lock(m) : pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  }
  if (rc == EOWNERDEAD) {
    // The holder died inside its write. What it protected is SQLite's to
    // mend (the dead connection's transaction is rolled back), so the lock
    // is simply made usable again.
    pthread_mutex_consistent(m);
    takeovers_.fetch_add(1, std::memory_order_relaxed);
    rc = 0;
  }
  if (rc == 0) return Outcome::kHeld;
  return rc == ETIMEDOUT ? Outcome::kTimedOut : Outcome::kUnavailable;
}

void WriteLocks::Unlock(int64_t queue_id) {
  if (!Attached()) return;
  pthread_mutex_unlock(&SlotOf(layout_, queue_id)->mutex);
}

}  // namespace mqlocal
