#include "store/write_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "store/connection.h"
#include "store/filename.h"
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
// The longest sleep of a waiter for a lock (SleepForLock). An unlock wakes
// a sleeper at once; the bound only limits how long a sleeper takes to
// notice a holder that died, whose death wakes no one here.
constexpr uint32_t kMaxSleepMs = 250;
// Added to a sleeper's end: covers the moment between taking the time and
// the kernel starting the sleep's timer.
constexpr uint32_t kSleepSlackMs = 5;
// What the spin and the sleep return when they found the file cut short.
constexpr int kDetached = -1;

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
    // Bumped by an unlock that may have a sleeper to wake: the futex the
    // waiters sleep on (the mutex's own word is the C library's).
    uint32_t wakes;
    uint64_t spins_end_ns;
    // Until when (CLOCK_MONOTONIC milliseconds, modulo 2^32) a waiter may
    // be asleep on `wakes`; an unlock makes the wake-up call only while it
    // lies ahead, so a waiter killed in its sleep costs nothing once its
    // sleep would have ended.
    uint32_t asleep_until_ms;
  } slots[kBuckets];
};
static_assert(sizeof(WriteLocks::Layout::Slot) == 64, "a slot is one cache line: the file's size is fixed");

namespace {

constexpr off_t kFileSize = sizeof(WriteLocks::Layout);

WriteLocks::Layout::Slot* SlotOf(WriteLocks::Layout* layout, int64_t queue_id) {
  return &layout->slots[static_cast<uint64_t>(queue_id) % kBuckets];
}

uint32_t NowMs() { return uint32_t(NowNs() / 1000000u); }

// True when `until` lies ahead of `now` by no more than the longest sleep;
// any other value is an ended sleep's (or the file's initial zero).
bool Ahead(uint32_t until, uint32_t now) {
  uint32_t ahead = until - now;
  return ahead != 0 && ahead <= kMaxSleepMs + kSleepSlackMs;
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
// of at most kMaxSpinners writers; EBUSY when it was not had, kDetached when
// the file was found cut short, else what the try returned. A write holds
// the lock for tens of microseconds, and a waiter asleep in the kernel takes
// about as long again to be woken and scheduled, while the lock lies free:
// under contention every hand-off would cost a wake-up. A spinner takes the
// lock soon after it is released; the others sleep and are woken as before.
// Two spinners suffice to keep the lock busy; more would only burn
// processors. Every try is made just after a look at the file's size
// (DESIGN.md note 4): the spin outlasts many looks, and a file cut short
// during it must not be touched.
int SpinForLock(StoreMapping& mapping, WriteLocks::Layout::Slot* slot, uint64_t spin_ns) {
  if (spin_ns == 0) return EBUSY;
  const uint64_t now = NowNs();
  const uint64_t end = now + spin_ns;
  if (!mapping.Attached()) return kDetached;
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
  for (;;) {
    if (!mapping.Attached()) return kDetached;  // the count went with the file
    rc = pthread_mutex_trylock(&slot->mutex);
    if (rc != EBUSY || NowNs() > end) break;
    CpuRelax();
  }
  LeaveSpinners(slot);
  return rc;
}

long Futex(uint32_t* addr, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

// Waits for the slot's mutex until `deadline_ns` (UINT64_MAX: without a
// limit), asleep on the slot's wake count between tries: what the last try
// returned, ETIMEDOUT, or kDetached when the file was found cut short. The
// C library's own timed lock would touch the mapping when it wakes, after
// any length of sleep; here every touch follows a look at the file's size,
// and the kernel's look at the sleep's word of a file cut meanwhile fails
// (EFAULT) instead of raising a signal.
int SleepForLock(StoreMapping& mapping, WriteLocks::Layout::Slot* slot, uint64_t deadline_ns) {
  for (;;) {
    const uint64_t now_ns = NowNs();
    const uint64_t left_ns = deadline_ns > now_ns ? deadline_ns - now_ns : 0;
    const uint32_t sleep_ms = uint32_t(std::min<uint64_t>(kMaxSleepMs, (left_ns + 999999u) / 1000000u));
    if (!mapping.Attached()) return kDetached;
    const uint32_t seen = __atomic_load_n(&slot->wakes, __ATOMIC_SEQ_CST);
    // The mark is pushed to this sleep's end, unless a later one is there,
    // before the try: an unlock after the try looks at the mark after its
    // release, so that either the try sees the release or the unlock sees
    // the mark and bumps the count this sleep waits on.
    const uint32_t now = uint32_t(now_ns / 1000000u), until = now + sleep_ms + kSleepSlackMs;
    uint32_t current = __atomic_load_n(&slot->asleep_until_ms, __ATOMIC_SEQ_CST);
    while (sleep_ms != 0 && !(Ahead(current, now) && int32_t(current - until) >= 0) &&
           !__atomic_compare_exchange_n(&slot->asleep_until_ms, &current, until, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    int rc = pthread_mutex_trylock(&slot->mutex);
    if (rc != EBUSY) return rc;
    if (sleep_ms == 0) return ETIMEDOUT;
    timespec timeout;
    timeout.tv_sec = sleep_ms / 1000;
    timeout.tv_nsec = long(sleep_ms % 1000) * 1000000L;
    Futex(&slot->wakes, FUTEX_WAIT, seen, &timeout);
  }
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

// Initialises every slot: its mutex unlocked, no spinner and no sleeper.
bool InitialiseSlots(WriteLocks::Layout* layout) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0;
  for (uint32_t i = 0; ok && i < kBuckets; ++i) {
    WriteLocks::Layout::Slot* slot = &layout->slots[i];
    std::memset(slot, 0, sizeof *slot);
    ok = pthread_mutex_init(&slot->mutex, &attr) == 0;
  }
  pthread_mutexattr_destroy(&attr);
  return ok;
}

}  // namespace

std::unique_ptr<WriteLocks> WriteLocks::Open(const std::string& dir, const char* name, std::string* error) {
  int fd = OpenStoreFile(dir, name, error);
  if (fd < 0) return nullptr;
  const std::string path = StoreFilePath(dir, name);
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
  if (magic != 0 && (magic != kMagic || layout->header.version != kVersion || layout->header.buckets != kBuckets)) {
    munmap(map, kFileSize);
    return fail("the write-lock file " + path + " is not this runtime's; remove it while no process uses the store");
  }
  // Every user holds a shared flock on its own description of the file for
  // as long as it has it mapped, taken here, where openers pass one at a
  // time; the kernel drops it when the last descriptor goes, with the
  // process. An opener that finds none held is the file's only user: what
  // the locks hold was left by processes that are gone (killed, of another
  // boot, or of the store this one was copied from), and is begun afresh
  // (DESIGN.md note 8). flock and the file lock above never conflict.
  const bool alone = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (alone || magic == 0) {
    if (!InitialiseSlots(layout)) {
      munmap(map, kFileSize);
      return fail("cannot initialise the write locks in " + path);
    }
    layout->header.version = kVersion;
    layout->header.buckets = kBuckets;
    __atomic_store_n(&layout->header.magic, kMagic, __ATOMIC_RELEASE);
  }
  // Where flock cannot be had (a file system that lacks it), no later opener
  // finds the file unused, and nothing is begun afresh.
  flock(fd, LOCK_SH | LOCK_NB);
  return std::unique_ptr<WriteLocks>(new WriteLocks(fd, layout));
}

// Only the size matters here: the wake-up file's link count already tells
// of a removed store (DESIGN.md note 8).
WriteLocks::WriteLocks(int fd, Layout* layout)
    : mapping_(fd, layout, kFileSize, StoreMapping::Watch::kSize), layout_(layout), spin_ns_(kSpinNs) {}

WriteLocks::~WriteLocks() = default;

WriteLocks::Outcome WriteLocks::Lock(int64_t queue_id, uint32_t timeout_ms) {
  const uint64_t start_ns = NowNs();
  const uint64_t deadline_ns = timeout_ms == UINT32_MAX ? UINT64_MAX : start_ns + uint64_t(timeout_ms) * 1000000u;
  if (!Attached()) return Outcome::kUnavailable;
  Layout::Slot* slot = SlotOf(layout_, queue_id);
  int rc = pthread_mutex_trylock(&slot->mutex);
  if (rc == EBUSY) rc = SpinForLock(mapping_, slot, std::min<uint64_t>(spin_ns_, uint64_t(timeout_ms) * 1000000u));
  if (rc == EBUSY) rc = SleepForLock(mapping_, slot, deadline_ns);
  if (rc == EOWNERDEAD) {
    // The holder died inside its write. What it protected is SQLite's to
    // mend (the dead connection's transaction is rolled back), so the lock
    // is simply made usable again.
    pthread_mutex_consistent(&slot->mutex);
    takeovers_.fetch_add(1, std::memory_order_relaxed);
    rc = 0;
  }
  if (rc == 0) return Outcome::kHeld;
  return rc == ETIMEDOUT ? Outcome::kTimedOut : Outcome::kUnavailable;
}

void WriteLocks::Unlock(int64_t queue_id) {
  if (!Attached()) return;
  Layout::Slot* slot = SlotOf(layout_, queue_id);
  pthread_mutex_unlock(&slot->mutex);
  // Ordered after the release, as a sleeper's mark is before its try
  // (SleepForLock), so that one of the two sees the other.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (Ahead(__atomic_load_n(&slot->asleep_until_ms, __ATOMIC_SEQ_CST), NowMs())) {
    __atomic_add_fetch(&slot->wakes, 1, __ATOMIC_SEQ_CST);
    Futex(&slot->wakes, FUTEX_WAKE, 1, nullptr);
  }
}

}  // namespace mqlocal
