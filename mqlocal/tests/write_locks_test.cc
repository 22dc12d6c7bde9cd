// The store's cross-process write locks: exclusion across processes, a lock
// handed to a sleeping waiter rather than found by polling, and taken without
// a sleep when freed at once, by every waiter, a dead holder's lock taken
// over, the bytes earlier builds lock kept as they were, and a file cut
// short or foreign never raising a signal, under contending writers too.
#include "store/write_locks.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/clock.h"
#include "store/filename.h"
#include "store/store_dir.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

using mqlocal::WriteLocks;
using Outcome = mqlocal::WriteLocks::Outcome;

// The store's own write-lock file, as the store names it.
constexpr const char* kFile = mqlocal::kWriteLockFile;

// Memory shared with forked children, for counters and time stamps.
template <typename T>
T* SharedMemory() {
  void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  return new (p) T();
}

// The store's clock, in microseconds.
int64_t NowUs() { return static_cast<int64_t>(mqlocal::NowNs() / 1000u); }

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks `count` processes that each open the store's file and exit with
// what `body` returns for their locks (3 when they could not open them).
std::vector<pid_t> ForkWriters(const std::string& store_dir, int count, const std::function<int(WriteLocks*)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string error;
      auto locks = WriteLocks::Open(store_dir, kFile, &error);
      _exit(locks ? body(locks.get()) : 3);
    }
    children.push_back(pid);
  }
  return children;
}

// Forks a process that takes the queue's lock (queue 1's unless told) in
// the store's file, sets
// *held, runs `while_held`, lets the lock go and exits (3 when it could not
// take it); returns once *held is set.
pid_t ForkHolder(const std::string& store_dir, volatile int* held, const std::function<void()>& while_held,
                 int64_t queue_id = 1) {
  *held = 0;
  pid_t pid = fork();
  if (pid == 0) {
    std::string error;
    auto own = WriteLocks::Open(store_dir, kFile, &error);
    if (!own || own->Lock(queue_id, UINT32_MAX) != Outcome::kHeld) _exit(3);
    *held = 1;
    while_held();
    own->Unlock(queue_id);
    _exit(0);
  }
  while (*held == 0) sched_yield();
  return pid;
}

class WriteLocksTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::string error;
    ASSERT_EQ(mqlocal::PrepareStoreDirectory(store_dir_, &error), MQ_OK) << error;
  }
  std::unique_ptr<WriteLocks> OpenOrFail() {
    std::string error;
    auto locks = WriteLocks::Open(store_dir_, kFile, &error);
    EXPECT_TRUE(locks) << error;
    return locks;
  }
  std::string path() const { return store_dir_ + "/" + kFile; }
};

TEST_F(WriteLocksTest, ExcludeWritersAcrossProcesses) {
  struct Counter {
    volatile long value;
  };
  Counter* counter = SharedMemory<Counter>();
  constexpr int kProcesses = 4, kRounds = 3000;
  std::vector<pid_t> children = ForkWriters(store_dir_, kProcesses, [counter](WriteLocks* locks) {
    for (int i = 0; i < kRounds; ++i) {
      if (locks->Lock(7, UINT32_MAX) != Outcome::kHeld) return 4;
      long seen = counter->value;  // a lost update unless excluded
      if (i % 64 == 0) sched_yield();
      counter->value = seen + 1;
      locks->Unlock(7);
    }
    return 0;
  });
  for (pid_t pid : children) EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(counter->value, long(kProcesses) * kRounds);
}

TEST_F(WriteLocksTest, AWaiterIsHandedTheLockWithoutPolling) {
  struct Stamps {
    volatile int64_t unlocked_us;
    volatile int held;
  };
  Stamps* stamps = SharedMemory<Stamps>();
  auto locks = OpenOrFail();
  ASSERT_TRUE(locks);
  pid_t holder = ForkHolder(store_dir_, &stamps->held, [stamps] {
    usleep(300 * 1000);
    stamps->unlocked_us = NowUs();
  });

  rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  ASSERT_EQ(locks->Lock(1, UINT32_MAX), Outcome::kHeld);
  int64_t acquired_us = NowUs();
  getrusage(RUSAGE_THREAD, &after);
  locks->Unlock(1);
  EXPECT_EQ(WaitExit(holder), 0);

  // A waiter that slept and polled would have switched out hundreds of
  // times in 300 ms; one handed the lock sleeps once in the kernel.
  long switches = after.ru_nvcsw - before.ru_nvcsw;
  EXPECT_LE(switches, 3) << "the waiter went to sleep " << switches << " times";
  // Nor did it spin for the lock all that time.
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000ll + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu_us(after) - cpu_us(before), 50 * 1000) << "the waiter burnt a processor while it waited";
  EXPECT_LT(acquired_us - stamps->unlocked_us, 100 * 1000) << "acquired long after the unlock";
}

// What a waiter and a holder that frees the lock at once share.
struct FreedAtOnce {
  volatile int held;
  volatile int asking;
  volatile int64_t freed_us;
};

// One trial: a holder process takes queue 1's lock and frees it 30 us after
// `locks` asks for it; `while_held` runs before the asking. True when the
// lock was taken without a voluntary switch, that is without a sleep; the
// lock must be taken soon after its release, not when a spin that missed
// the release runs out.
bool TakenWithoutSleeping(
    const std::string& store_dir, WriteLocks* locks, FreedAtOnce* flags,
    const std::function<void()>& while_held = [] {}) {
  flags->asking = 0;
  pid_t holder = ForkHolder(store_dir, &flags->held, [flags] {
    while (flags->asking == 0) {
    }
    int64_t until = NowUs() + 30;
    while (NowUs() < until) {
    }
    flags->freed_us = NowUs();
  });
  while_held();
  rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  flags->asking = 1;
  Outcome taken = locks->Lock(1, UINT32_MAX);
  const int64_t taken_us = NowUs();
  getrusage(RUSAGE_THREAD, &after);
  if (taken == Outcome::kHeld) locks->Unlock(1);
  EXPECT_EQ(taken, Outcome::kHeld);
  EXPECT_EQ(WaitExit(holder), 0);
  EXPECT_LT(taken_us - flags->freed_us, 500 * 1000) << "the spinner missed the release";
  return taken == Outcome::kHeld && after.ru_nvcsw == before.ru_nvcsw;
}

// A lock freed shortly after a writer asked for it goes to that writer
// without a sleep in the kernel: it spins before it sleeps. The spin is
// lengthened to two seconds here so that a holder kept off the processor
// by a busy machine still frees the lock within it; a waiter that slept at
// once would switch out in every trial. Both forms of the spin: trying again
// at once, and watching the lock's word for an unlock.
TEST_F(WriteLocksTest, ALockFreedAtOnceIsTakenWithoutSleeping) {
  FreedAtOnce* flags = SharedMemory<FreedAtOnce>();
  auto locks = OpenOrFail();
  ASSERT_TRUE(locks);
  locks->set_spin_ns(2000ull * 1000 * 1000);
  for (uint64_t quick_try_ns : {UINT64_MAX, uint64_t(0)}) {
    SCOPED_TRACE(quick_try_ns == 0 ? "watching the word" : "trying again at once");
    locks->set_quick_try_ns(quick_try_ns);
    constexpr int kTrials = 20;
    int without_sleep = 0;
    for (int trial = 0; trial < kTrials; ++trial) without_sleep += TakenWithoutSleeping(store_dir_, locks.get(), flags);
    // Being preempted is not a voluntary switch, so only a holder kept away
    // for the whole two seconds costs a trial.
    EXPECT_GE(without_sleep, kTrials - 2) << without_sleep << " of " << kTrials << " took the lock without sleeping";
  }
}

// A sleeper woken by an unlock whose lock a writer that came meanwhile took
// again (with two processes, the one that let it go) spins for the next
// release instead of sleeping until the next unlock: one sleep in all, not
// two. The holder holds the lock past the waiter's spin, so that the waiter
// sleeps, then lets it go and takes it again at once for two milliseconds,
// well inside the waiter's spin of twenty.
TEST_F(WriteLocksTest, ASleeperWokenToALockTakenAgainSpinsForItsNextRelease) {
  struct Flags {
    volatile int held;
  };
  Flags* flags = SharedMemory<Flags>();
  auto locks = OpenOrFail();
  ASSERT_TRUE(locks);
  locks->set_spin_ns(20ull * 1000 * 1000);
  const std::string store_dir = store_dir_;
  constexpr int kTrials = 8;
  int one_sleep = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    flags->held = 0;
    pid_t holder = fork();
    if (holder == 0) {
      std::string error;
      auto own = WriteLocks::Open(store_dir, kFile, &error);
      if (!own || own->Lock(1, UINT32_MAX) != Outcome::kHeld) _exit(3);
      flags->held = 1;
      usleep(150 * 1000);  // the waiter spins 20 ms, then sleeps
      own->Unlock(1);
      if (own->Lock(1, UINT32_MAX) != Outcome::kHeld) _exit(4);
      int64_t until = NowUs() + 2000;
      while (NowUs() < until) {
      }
      own->Unlock(1);
      _exit(0);
    }
    while (flags->held == 0) sched_yield();
    rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    Outcome taken = locks->Lock(1, UINT32_MAX);
    getrusage(RUSAGE_THREAD, &after);
    ASSERT_EQ(taken, Outcome::kHeld);
    locks->Unlock(1);
    ASSERT_EQ(WaitExit(holder), 0);
    one_sleep += after.ru_nvcsw - before.ru_nvcsw <= 1;
  }
  // A waiter woken first, before the holder takes the lock again, has it at
  // the first release and sleeps once either way; a holder kept off the
  // processor for the whole spin costs a trial.
  EXPECT_GE(one_sleep, kTrials - 2) << one_sleep << " of " << kTrials << " took the lock with one sleep";
}

// Every writer that finds a lock held spins for it, however many wait: none
// sleeps at once for want of a place to spin. Four writers ask while a
// holder holds the lock for 100 ms, within their two-second spins, and each
// holds it 30 us in turn; a writer that slept at once would switch out.
TEST_F(WriteLocksTest, SeveralWaitersAllSpinRatherThanSleep) {
  constexpr int kWaiters = 4;
  struct Waiters {
    volatile int held;
    volatile int asked;
    volatile long switches[kWaiters];
  };
  Waiters* waiters = SharedMemory<Waiters>();
  const std::string store_dir = store_dir_;
  pid_t holder = ForkHolder(store_dir, &waiters->held, [waiters] {
    while (waiters->asked < kWaiters) sched_yield();
    usleep(100 * 1000);
  });
  std::vector<pid_t> children;
  for (int i = 0; i < kWaiters; ++i) {
    waiters->switches[i] = -1;
    pid_t pid = fork();
    if (pid == 0) {
      std::string error;
      auto own = WriteLocks::Open(store_dir, kFile, &error);
      if (!own) _exit(3);
      own->set_spin_ns(2000ull * 1000 * 1000);
      rusage before, after;
      getrusage(RUSAGE_THREAD, &before);
      __sync_fetch_and_add(&waiters->asked, 1);
      if (own->Lock(1, UINT32_MAX) != Outcome::kHeld) _exit(4);
      getrusage(RUSAGE_THREAD, &after);
      int64_t until = NowUs() + 30;
      while (NowUs() < until) {
      }
      own->Unlock(1);
      waiters->switches[i] = after.ru_nvcsw - before.ru_nvcsw;
      _exit(0);
    }
    children.push_back(pid);
  }
  EXPECT_EQ(WaitExit(holder), 0);
  int slept = 0;
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(WaitExit(children[i]), 0);
    slept += waiters->switches[i] != 0;
  }
  // Being preempted is not a voluntary switch; one waiter is let off for a
  // page fault or a busy machine.
  EXPECT_LE(slept, 1) << slept << " of " << kWaiters << " waiters slept";
}

// The bytes that earlier builds lock mean what they meant to them: a
// process of an earlier build that opens the file holds the openers' byte,
// which holds up this build's openers, and its spinners' seats hold up no
// one's lock. Taken here by a process of the test's own, through the
// kernel's byte locks as those builds take them.
TEST_F(WriteLocksTest, TheBytesOfEarlierBuildsKeepTheirMeaning) {
  ASSERT_TRUE(OpenOrFail());  // the file made
  constexpr off_t kEarlierOpener = 3072, kEarlierSeats = 1024, kEarlierSeatsLength = 2048;
  for (bool opener : {true, false}) {
    SCOPED_TRACE(opener ? "the openers' byte" : "the spinners' seats");
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string file = path();
    pid_t other = fork();
    if (other == 0) {
      int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
      struct flock fl;
      std::memset(&fl, 0, sizeof fl);
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = opener ? kEarlierOpener : kEarlierSeats;
      fl.l_len = opener ? 1 : kEarlierSeatsLength;
      char c = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(3);
      if (read(release[0], &c, 1) != 1) _exit(3);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    std::atomic<bool> opened{false};
    std::thread opening([&] {
      std::string error;
      auto locks = WriteLocks::Open(store_dir_, kFile, &error);
      EXPECT_TRUE(locks) << error;
      if (locks && !opener) {
        locks->set_spin_ns(0);
        EXPECT_EQ(locks->Lock(1, 0), Outcome::kHeld) << "a seat of an earlier build held up a lock";
        locks->Unlock(1);
      }
      opened = true;
    });
    usleep(200 * 1000);
    EXPECT_EQ(opened.load(), !opener) << (opener ? "opened while an earlier build held the openers' byte"
                                                 : "did not open while an earlier build's spinners sat");
    ASSERT_EQ(write(release[1], "x", 1), 1);
    opening.join();
    EXPECT_EQ(WaitExit(other), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  }
}

// A holder killed while it holds the lock leaves it to the next taker at
// once, and to a writer asleep for it within one of its sleeps.
TEST_F(WriteLocksTest, ADeadHoldersLockGoesToTheNextTaker) {
  auto locks = OpenOrFail();
  ASSERT_TRUE(locks);
  volatile int* held = &SharedMemory<FreedAtOnce>()->held;
  for (bool asleep : {false, true}) {
    SCOPED_TRACE(asleep ? "a writer asleep for it" : "a writer that asks after the death");
    pid_t holder = ForkHolder(
        store_dir_, held,
        [] {
          for (;;) pause();
        },
        5);
    int64_t start = NowUs();
    EXPECT_EQ(locks->Lock(5, 50), Outcome::kTimedOut);
    EXPECT_GE(NowUs() - start, 50 * 1000);
    std::thread waiter;
    std::atomic<int64_t> taken_us{0};
    if (asleep) {
      waiter = std::thread([&] {
        if (locks->Lock(5, 10000) == Outcome::kHeld) taken_us = NowUs();
      });
      usleep(100 * 1000);
    }
    const int64_t killed_us = NowUs();
    kill(holder, SIGKILL);
    EXPECT_EQ(WaitExit(holder), 128 + SIGKILL);
    if (asleep) {
      waiter.join();
    } else if (locks->Lock(5, 5000) == Outcome::kHeld) {
      taken_us = NowUs();
    }
    ASSERT_NE(taken_us.load(), 0) << "the dead holder's lock was not had";
    // The kernel frees the lock with the process; a sleeper finds it at the
    // end of its sleep, at most a quarter of a second.
    EXPECT_LT(taken_us - killed_us, (asleep ? 1000 : 200) * 1000);
    locks->Unlock(5);
    ASSERT_EQ(locks->Lock(5, 0), Outcome::kHeld);  // usable again, not merely taken once
    locks->Unlock(5);
  }
}

// A holder killed while a child it forked lives on: the child let its copy
// of the holder's description go, so the lock goes with the holder, as the
// runtime's fork handler has every child do.
TEST_F(WriteLocksTest, AHoldersForkedChildKeepsNoLockOfItsParent) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "the child closed its copy" : "the child kept its copy");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
      std::string error;
      auto own = WriteLocks::Open(store_dir_, kFile, &error);
      if (!own || own->Lock(1, UINT32_MAX) != Outcome::kHeld) _exit(3);
      pid_t child = fork();
      if (child == 0) {
        if (closed) own->CloseInChild();
        pid_t self = getpid();
        if (write(ready[1], &self, sizeof self) != ssize_t(sizeof self)) _exit(4);
        pause();
        _exit(0);
      }
      pause();
      _exit(0);
    }
    pid_t child = 0;
    ASSERT_EQ(read(ready[0], &child, sizeof child), ssize_t(sizeof child));
    close(ready[0]);
    close(ready[1]);
    kill(holder, SIGKILL);
    EXPECT_EQ(WaitExit(holder), 128 + SIGKILL);
    auto locks = OpenOrFail();
    ASSERT_TRUE(locks);
    Outcome taken = locks->Lock(1, 300);
    if (taken == Outcome::kHeld) locks->Unlock(1);
    // The kept copy is the fault this guards against, shown to be one.
    EXPECT_EQ(taken, closed ? Outcome::kHeld : Outcome::kTimedOut);
    kill(child, SIGKILL);  // not this process's child: reaped by init
  }
}

// The file of another store directory, as a copy or a restore of the store
// would leave it: the same bytes in a file of its own.
void CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << error.message();
}

// A lock held when the file was copied (a backup or a snapshot of a live
// store) is not held in the copy; nor is one whose holder died after the
// copy was made, as every holder of another boot did: the copy's locks are
// had at once. The file the holder still uses keeps its lock.
TEST_F(WriteLocksTest, ACopyOfTheFileHoldsNoLock) {
  const std::string copy_dir = store_dir_ + "/copy";
  std::string error;
  ASSERT_EQ(mqlocal::PrepareStoreDirectory(copy_dir, &error), MQ_OK) << error;
  const std::string copy = copy_dir + "/" + kFile;
  struct Flags {
    volatile int held;
    volatile int release;
  };
  Flags* flags = SharedMemory<Flags>();
  for (bool holder_lives : {true, false}) {
    SCOPED_TRACE(holder_lives ? "copied while its holder lives" : "its holder gone after the copy, as on another boot");
    unlink(path().c_str());
    unlink(copy.c_str());
    flags->release = 0;
    pid_t holder = ForkHolder(store_dir_, &flags->held, [flags] {
      while (flags->release == 0) usleep(1000);
    });
    auto original = OpenOrFail();
    ASSERT_TRUE(original);
    CopyFile(path(), copy);
    if (!holder_lives) {
      kill(holder, SIGKILL);
      EXPECT_EQ(WaitExit(holder), 128 + SIGKILL);
    }
    auto copied = WriteLocks::Open(copy_dir, kFile, &error);
    ASSERT_TRUE(copied) << error;
    int64_t start = NowUs();
    EXPECT_EQ(copied->Lock(1, 2000), Outcome::kHeld) << "the copy's lock is held by no one";
    EXPECT_LT(NowUs() - start, 100 * 1000);
    copied->Unlock(1);
    if (holder_lives) {
      EXPECT_EQ(original->Lock(1, 50), Outcome::kTimedOut) << "the holder's own lock was lost";
      flags->release = 1;
      EXPECT_EQ(WaitExit(holder), 0);
    }
    EXPECT_EQ(original->Lock(1, 2000), Outcome::kHeld);
    original->Unlock(1);
  }
}

TEST_F(WriteLocksTest, AFileCutShortOrForeignRaisesNoSignal) {
  auto locks = OpenOrFail();
  ASSERT_TRUE(locks);
  ASSERT_EQ(truncate(path().c_str(), 0), 0);
  // The lock is the kernel's and still excludes; the unlock's wake-up finds
  // the file cut, and from then on the writers go without the locks.
  EXPECT_EQ(locks->Lock(2, 100), Outcome::kHeld);
  locks->Unlock(2);
  EXPECT_EQ(locks->Lock(2, 100), Outcome::kUnavailable);
  locks->Unlock(2);  // touches nothing of the cut file either

  // Cut to its first page while a writer sleeps for a lock whose word lies
  // beyond it (queue 100's, on the second page), held by another process:
  // the sleeper finds the file cut once its sleep ends, and the holder's
  // unlock raises no signal either. Any file shorter than the locks counts
  // as cut, not only an empty one.
  struct Flags {
    volatile int held;
    volatile int release;
  };
  Flags* flags = SharedMemory<Flags>();
  ASSERT_EQ(unlink(path().c_str()), 0);
  locks = OpenOrFail();
  ASSERT_TRUE(locks);
  pid_t holder = ForkHolder(
      store_dir_, &flags->held,
      [flags] {
        while (flags->release == 0) usleep(1000);
      },
      100);
  std::thread cutter([this] {
    usleep(100 * 1000);
    EXPECT_EQ(truncate(path().c_str(), 4096), 0);
  });
  int64_t start = NowUs();
  EXPECT_EQ(locks->Lock(100, 5000), Outcome::kUnavailable);
  EXPECT_LT(NowUs() - start, 1000 * 1000) << "the sleeper did not notice the cut";
  cutter.join();
  flags->release = 1;
  EXPECT_EQ(WaitExit(holder), 0) << "the holder's unlock after the cut";

  ASSERT_EQ(truncate(path().c_str(), 4096), 0);
  std::string error;
  EXPECT_FALSE(WriteLocks::Open(store_dir_, kFile, &error));
  EXPECT_NE(error.find("4096 bytes"), std::string::npos) << error;
  EXPECT_NE(error.find(path()), std::string::npos) << error;

  // The right size, but not made by this runtime.
  struct stat st;
  ASSERT_EQ(unlink(path().c_str()), 0);
  auto made = OpenOrFail();
  ASSERT_TRUE(made);
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  made.reset();
  int fd = open(path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> junk(st.st_size, 'x');
  ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
  close(fd);
  error.clear();
  EXPECT_FALSE(WriteLocks::Open(store_dir_, kFile, &error));
  EXPECT_NE(error.find("not this runtime's"), std::string::npos) << error;
}

// Many writers, in several processes of several threads each, contend for
// two locks while the file is cut short under them, at a random moment of
// their spins, sleeps and holds: no process is stopped by a signal, and
// every writer goes on without the locks (SQLite's own locking alone).
TEST_F(WriteLocksTest, AFileCutUnderContendingWritersRaisesNoSignal) {
  struct Shared {
    std::atomic<int> running;
    std::atomic<bool> stop;
  };
  Shared* shared = SharedMemory<Shared>();
  constexpr int kTrials = 40, kProcesses = 4, kThreads = 4;
  std::minstd_rand random(18);
  int signalled = 0, not_fallen_back = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    unlink(path().c_str());
    shared->running = 0;
    shared->stop = false;
    std::vector<pid_t> children = ForkWriters(store_dir_, kProcesses, [shared](WriteLocks* locks) {
      std::atomic<int> fallen_back{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          shared->running.fetch_add(1);
          bool unavailable = false;
          while (!shared->stop.load()) {
            Outcome o = locks->Lock(1 + t % 2, 50);
            if (o == Outcome::kHeld) {
              int64_t until = NowUs() + 20;
              while (NowUs() < until) {
              }
              locks->Unlock(1 + t % 2);
            }
            unavailable = unavailable || o == Outcome::kUnavailable;
          }
          fallen_back.fetch_add(unavailable);
        });
      }
      for (auto& t : threads) t.join();
      return fallen_back.load() == kThreads ? 0 : 4;
    });
    while (shared->running.load() < kProcesses * kThreads) sched_yield();
    usleep(1000 + random() % 20000);
    // To nothing, or to the first page while the locks lie beyond it.
    if (truncate(path().c_str(), trial % 2 == 0 ? 0 : 4096) != 0) ADD_FAILURE() << "cannot cut the file";
    usleep(120 * 1000);  // longer than any writer's wait
    shared->stop = true;
    for (pid_t pid : children) {
      int status = WaitExit(pid);
      signalled += status > 128;
      not_fallen_back += status == 4;
      EXPECT_TRUE(status == 0 || status == 4) << "trial " << trial << ": exit " << status;
    }
  }
  EXPECT_EQ(signalled, 0) << "of " << kTrials * kProcesses << " processes";
  EXPECT_EQ(not_fallen_back, 0) << "processes whose writers did not all find the locks unavailable after the cut";
}

}  // namespace
}  // namespace mqlocal_test
