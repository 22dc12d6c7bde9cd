#include "store/write_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "store/clock.h"
#include "store/filename.h"
#include "store/store_dir.h"
#include "store/tuning.h"

namespace mqlocal {

namespace {

constexpr uint32_t kMagic = 0x4B4C574Du;  // "MWLK"
// A file of version 1 held a robust mutex in each slot, which its release's
// processes take; this release leaves those bytes alone, and an earlier
// release refuses a file of version 2 (and goes on with SQLite's locking).
constexpr uint32_t kEarliestVersion = 1;
constexpr uint32_t kVersion = 2;
// Queue ids are handed out in order and never reused, so a bucket per id
// modulo the count keeps any 1,024 consecutively made queues on locks of
// their own: two queues share a lock only when their ids differ by a
// multiple of 1,024.
constexpr uint32_t kBuckets = 1024;
// How long writers spin for a held lock before they sleep (Spin): about the
// length of one or two writes. Longer spins paid
// on a pair of processes and lost where many processes spin on a busy
// machine (bench/run-throughput, three runs each side by side, load 7 to
// 10: at 200 us 1+1 pairs 15,600/s against 9,100/s without a spin but 8+8
// on 8 queues 62,900/s against 72,300/s; at 50 us 11,100/s and 72,200/s).
// A sleeper woken by an unlock spins as long (Sleep): 1+1 17,455/s against
// 8,257/s without, 8+8 on 8 queues 60,030/s against 62,876/s (DESIGN.md,
// "Tuning").
constexpr uint64_t kSpinNs = 50 * 1000;
// A spinner tries the lock again at once while its tries are quicker than
// this, else only after an unlock (Spin). A try of one pair's lock took
// 0.7 to 0.9 us, one at 8+8 processes on 8 queues 8 to 11 us, waiting for
// the kernel's lock on the file's locks. Against a spinner that always
// tried again, 8+8 on 8 queues 70,212/s against 62,867/s and 1+1 22,888/s
// against 19,774/s; against one that always watches, 1+1 against 20,145/s
// (bench/run-throughput, nine runs side by side; DESIGN.md, "Tuning").
constexpr uint64_t kQuickTryNs = 2 * 1000;
// The longest sleep of a waiter for a lock (Sleep). An unlock wakes a
// sleeper at once; the bound only limits how long a sleeper takes to find
// the lock of a holder that died, whose death wakes no one here.
constexpr uint32_t kMaxSleepMs = 250;
// The bytes whose open-file-description locks are the write locks: a
// bucket's at its index, then two seats per bucket, which earlier builds'
// spinners hold while they spin (this build's take none: each seat cost
// two more calls on the crowded list, note 8), then the one that openers
// of the file hold while they look at it. A lock lies beside the file's
// contents, not in them: the kernel keeps it, drops it when its holder
// dies, and never copies it with the file.
constexpr off_t kEarlierSeatsPerBucket = 2;
constexpr off_t kOpenerOffset = off_t(kBuckets) + off_t(kBuckets) * kEarlierSeatsPerBucket;

// What Spin and Sleep return, beside 0 (held) and ETIMEDOUT.
constexpr int kBusy = EAGAIN;
constexpr int kDetached = -1;

}  // namespace

// Written with pwrite and read with pread, never through the mapping: the
// mapping is only the address of the futexes, which the kernel alone
// touches, so that a file cut short gives the kernel's EFAULT, never a
// SIGBUS (DESIGN.md note 8).
struct WriteLocks::Layout {
  struct alignas(64) Header {
    uint32_t magic;
    uint32_t version;
    uint32_t buckets;
  } header;
  struct alignas(64) Slot {
    // A version 1 file's robust mutex, its spinner count and the end of the
    // latest spin, used by that release's processes only.
    unsigned char earlier[56];
    // Bumped by every unlock, in the kernel (FUTEX_WAKE_OP): the word the
    // lock's waiters sleep on.
    uint32_t wakes;
    uint32_t unused;
  } slots[kBuckets];
};
static_assert(sizeof(WriteLocks::Layout::Slot) == 64, "a slot is one cache line: the file's size is fixed");
static_assert(offsetof(WriteLocks::Layout::Slot, wakes) == 56, "in what a version 1 file leaves as padding");

namespace {

constexpr off_t kFileSize = sizeof(WriteLocks::Layout);

uint32_t BucketOf(int64_t queue_id) { return uint32_t(static_cast<uint64_t>(queue_id) % kBuckets); }

// Sets (F_WRLCK) or frees (F_UNLCK) the lock on the byte at `offset`, by
// `cmd` (F_OFD_SETLK: without waiting): 0, kBusy when another description
// holds it, else errno.
int SetLock(int fd, off_t offset, short type, int cmd = F_OFD_SETLK) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  if (fcntl(fd, cmd, &fl) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? kBusy : errno;
}

// Where the bucket's word lies in the file.
off_t WakesOffset(uint32_t bucket) {
  return off_t(offsetof(WriteLocks::Layout, slots)) + off_t(bucket) * off_t(sizeof(WriteLocks::Layout::Slot)) +
         off_t(offsetof(WriteLocks::Layout::Slot, wakes));
}

// Reads a bucket's word with pread, never through the mapping: true when
// it was read (a file cut short gives a short read, not a SIGBUS).
bool ReadWord(int fd, off_t offset, uint32_t* word) {
  return pread(fd, word, sizeof *word, offset) == ssize_t(sizeof *word);
}

long Futex(uint32_t* addr, int op, uint32_t value, const timespec* timeout, uint32_t* addr2, uint32_t value3) {
  return syscall(SYS_futex, addr, op, value, timeout, addr2, value3);
}

// Holds the openers' lock for a scope, waiting for it.
class OpenerLock {
 public:
  explicit OpenerLock(int fd) : fd_(fd) { ok_ = Set(F_WRLCK); }
  ~OpenerLock() {
    if (ok_) Set(F_UNLCK);
  }
  OpenerLock(const OpenerLock&) = delete;
  OpenerLock& operator=(const OpenerLock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool Set(short type) {
    int rc;
    do {
      rc = SetLock(fd_, kOpenerOffset, type, F_OFD_SETLKW);
    } while (rc == EINTR);
    return rc == 0;
  }
  int fd_;
  bool ok_;
};

}  // namespace

std::unique_ptr<WriteLocks> WriteLocks::Open(const std::string& dir, const char* name, std::string* error) {
  int fd = OpenStoreFile(dir, name, error);
  if (fd < 0) return nullptr;
  const std::string path = StoreFilePath(dir, name);
  // Closed on a failure only after the openers' lock below is let go: a
  // descriptor closed first could be another file's by then.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) close(fd);
    }
  } owned{fd};
  auto fail = [&](const std::string& what) {
    *error = what;
    return nullptr;
  };
  // Openers pass one at a time, so that one of them writes a new file's
  // header and the others find it written.
  OpenerLock opener_lock(fd);
  if (!opener_lock.ok()) return fail("cannot lock " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  if (st.st_size == 0 && !AllocateInFull(fd, kFileSize, true))
    return fail("cannot allocate " + path + ": " + std::strerror(errno));
  if (st.st_size != 0 && st.st_size != kFileSize) {
    return fail("the write-lock file " + path + " is " + std::to_string(st.st_size) + " bytes, not " +
                std::to_string(kFileSize) +
                ": it was cut short or is not this runtime's; remove it while no process uses the store");
  }
  Layout::Header header;
  if (pread(fd, &header, sizeof header, 0) != ssize_t(sizeof header))
    return fail("cannot read " + path + ": " + std::strerror(errno));
  if (header.magic == 0) {
    header.magic = kMagic;
    header.version = kVersion;
    header.buckets = kBuckets;
    if (pwrite(fd, &header, sizeof header, 0) != ssize_t(sizeof header))
      return fail("cannot write " + path + ": " + std::strerror(errno));
  } else if (header.magic != kMagic || header.version < kEarliestVersion || header.version > kVersion ||
             header.buckets != kBuckets) {
    return fail("the write-lock file " + path + " is not this runtime's; remove it while no process uses the store");
  }
  void* map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail("cannot map " + path + ": " + std::strerror(errno));
  owned.fd = -1;  // the write locks' own from here
  return std::unique_ptr<WriteLocks>(new WriteLocks(fd, static_cast<Layout*>(map)));
}

// Only the size matters here: the wake-up file's link count already tells
// of a removed store (DESIGN.md note 8).
WriteLocks::WriteLocks(int fd, Layout* layout)
    : mapping_(fd, layout, kFileSize, StoreMapping::Watch::kSize),
      layout_(layout),
      spin_ns_(TuningOn(Tuning::kLockSpin) ? kSpinNs : 0),
      quick_try_ns_(TuningOn(Tuning::kQuickRetry) ? kQuickTryNs : 0),
      local_(new std::timed_mutex[kBuckets]) {}

WriteLocks::~WriteLocks() = default;

WriteLocks::Outcome WriteLocks::Lock(int64_t queue_id, uint32_t timeout_ms) {
  if (mapping_.Detached()) return Outcome::kUnavailable;
  const uint64_t deadline_ns = timeout_ms == UINT32_MAX ? UINT64_MAX : DeadlineAfter(timeout_ms);
  const uint32_t bucket = BucketOf(queue_id);
  // One description serves the whole process, and a description does not
  // conflict with itself: the process's writers of a bucket pass one at a
  // time first.
  std::timed_mutex& local = local_[bucket];
  if (timeout_ms == UINT32_MAX) {
    local.lock();
  } else if (!local.try_lock_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)))) {
    return Outcome::kTimedOut;
  }
  int rc = SetLock(mapping_.fd(), bucket, F_WRLCK);
  if (rc == kBusy) rc = Spin(bucket, std::min<uint64_t>(spin_ns_, uint64_t(timeout_ms) * 1000000u));
  if (rc == kBusy) rc = Sleep(bucket, deadline_ns);
  if (rc == 0) return Outcome::kHeld;
  local.unlock();
  return rc == ETIMEDOUT ? Outcome::kTimedOut : Outcome::kUnavailable;
}

int WriteLocks::Spin(uint32_t bucket, uint64_t spin_ns) {
  if (spin_ns == 0) return kBusy;
  const int fd = mapping_.fd();
  // Every try goes through the kernel's list of this file's locks, which
  // the writers of all queues share, under one kernel lock. While tries are
  // quick the lock is tried again at once, so that it is had within a try
  // of its release. A slow try tells that the list is crowded by writers
  // of other queues, whom more tries would only hold up: the spinner then
  // watches the bucket's word and tries again only once an unlock has
  // moved it. The word is read before the try it guards, and an unlock
  // bumps it after its release, so no unlock goes unseen (a holder's death
  // moves no word: Sleep's first try finds that lock free).
  const off_t wakes_offset = WakesOffset(bucket);
  const uint64_t end = NowNs() + spin_ns;
  uint32_t seen = 0;
  bool seen_before_try = false;
  int rc;
  for (;;) {
    const uint64_t tried_ns = NowNs();
    rc = SetLock(fd, bucket, F_WRLCK);
    const uint64_t now_ns = NowNs();
    if (rc != kBusy || now_ns >= end) break;
    if (now_ns - tried_ns < quick_try_ns_) {
      CpuRelax();
      seen_before_try = false;
      continue;
    }
    uint32_t now_seen = seen;
    if (!seen_before_try) {
      if (!ReadWord(fd, wakes_offset, &now_seen)) break;  // Sleep tells why
    } else {
      do {
        CpuRelax();
        if (!ReadWord(fd, wakes_offset, &now_seen)) break;
      } while (now_seen == seen && NowNs() < end);
      if (now_seen == seen) break;  // the spin ran out, or the word cannot be read
    }
    seen = now_seen;
    seen_before_try = true;
  }
  return rc;
}

int WriteLocks::Sleep(uint32_t bucket, uint64_t deadline_ns) {
  const int fd = mapping_.fd();
  uint32_t* wakes = &layout_->slots[bucket].wakes;
  const off_t wakes_offset = WakesOffset(bucket);
  for (;;) {
    // Read before the try, as the unlock bumps after its release: a release
    // the try misses has bumped the count, or will, and the sleep on the
    // count read ends at once.
    uint32_t seen;
    if (!ReadWord(fd, wakes_offset, &seen)) return mapping_.Attached() ? EIO : kDetached;
    int rc = SetLock(fd, bucket, F_WRLCK);
    if (rc != kBusy) return rc;
    const uint64_t now_ns = NowNs();
    if (now_ns >= deadline_ns) return ETIMEDOUT;
    const uint64_t sleep_ns = std::min<uint64_t>(uint64_t(kMaxSleepMs) * 1000000u, deadline_ns - now_ns);
    timespec timeout;
    timeout.tv_sec = time_t(sleep_ns / 1000000000u);
    timeout.tv_nsec = long(sleep_ns % 1000000000u);
    // Shared (not FUTEX_PRIVATE), so that the wake crosses processes.
    if (Futex(wakes, FUTEX_WAIT, seen, &timeout, nullptr, 0) != 0 && errno == EFAULT) {
      return mapping_.Attached() ? EIO : kDetached;
    }
    // Woken by an unlock, a sleeper often finds the lock taken again by a
    // writer that came meanwhile (with two processes, the one that let it
    // go): it spins for the next release, as a writer that comes does,
    // instead of sleeping until the next unlock and losing it again.
    const uint64_t woken_ns = NowNs();
    if (woken_ns < deadline_ns) {
      rc = Spin(bucket, std::min<uint64_t>(spin_ns_, deadline_ns - woken_ns));
      if (rc != kBusy) return rc;
    }
  }
}

void WriteLocks::Unlock(int64_t queue_id) {
  const uint32_t bucket = BucketOf(queue_id);
  if (mapping_.fd() >= 0) SetLock(mapping_.fd(), bucket, F_UNLCK);
  // The look at the file's size (DESIGN.md note 4) tells every writer of a
  // file cut short, by its next unlock, to go on without the locks, whether
  // or not its own words were cut off.
  if (mapping_.Attached()) {
    // The count bumped and one sleeper woken in one call, by the kernel.
    uint32_t* wakes = &layout_->slots[bucket].wakes;
    constexpr uint32_t kBumpByOne = FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0);
    if (Futex(wakes, FUTEX_WAKE_OP, 1, nullptr, wakes, kBumpByOne) < 0 && errno == EFAULT) mapping_.Attached();
  }
  local_[bucket].unlock();
}

}  // namespace mqlocal
