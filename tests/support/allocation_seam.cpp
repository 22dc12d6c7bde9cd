/*
 * Serves the library's heap and zeroed-block functions from malloc and calloc, keeping a ledger of
 * what was handed out. An allocation is counted first, then either refused because a test chose it
 * or obtained and entered with its size in the ledger of its kind; a release looks the block up
 * there before freeing it. Ledgers, counters and last sizes sit in one process-wide state behind
 * one lock. A test resets, picks a failure, runs the library, then reads the counts.
 */
#include "allocation_seam.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/memory.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace allocseam {

namespace {

#ifdef _WIN32
/* The win32 thread model of mingw-w64's libstdc++ has no std::mutex; the
 * seam inside the Windows test DLL locks with a slim reader/writer lock. */
class SeamLock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using SeamLock = std::mutex;
#endif

struct Counts {
    int allocations = 0;
    // An ordinal on the scale of allocations; 0 never matches, because the count is raised to at
    // least 1 before it is compared.
    int failAt = 0;
    std::map<void*, size_t> held;
};

struct State {
    SeamLock lock;
    Counts kinds[2];
    int mismatchedReleases = 0;
    size_t lastHeapSize = 0;
    size_t lastZeroedSize = 0;
};

State& state() {
    static State instance;
    return instance;
}

Counts& countsOf(State& s, Kind kind) {
    return s.kinds[kind == Kind::HEAP ? 0 : 1];
}

/* True when this allocation is the one chosen to fail. */
bool chosenToFail(Counts& counts) {
    ++counts.allocations;
    return counts.allocations == counts.failAt;
}

// A block missing from this kind's ledger, one of the other kind included, is counted and left
// alone, since freeing a foreign pointer could corrupt the heap. A known block given the wrong
// size is counted too, but still freed, so it does not linger as outstanding.
void releaseBlock(Kind kind, void* block, bool checkSize, size_t bytes) {
    if (block == nullptr) return;
    State& s = state();
    std::lock_guard<SeamLock> hold(s.lock);
    Counts& counts = countsOf(s, kind);
    auto found = counts.held.find(block);
    if (found == counts.held.end() || (checkSize && found->second != bytes)) {
        ++s.mismatchedReleases;
        if (found == counts.held.end()) return;
    }
    counts.held.erase(found);
    std::free(block);
}

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard<SeamLock> hold(s.lock);
    for (Counts& counts : s.kinds) {
        counts.allocations = 0;
        counts.failAt = 0;
    }
    s.mismatchedReleases = 0;
    s.lastHeapSize = 0;
    s.lastZeroedSize = 0;
}

void failAllocation(Kind kind, int nth) {
    State& s = state();
    std::lock_guard<SeamLock> hold(s.lock);
    Counts& counts = countsOf(s, kind);
    // With 3 allocations made and nth 1, failAt becomes 4, which the next allocation reaches;
    // later ones pass it and are not refused.
    counts.failAt = counts.allocations + nth;
}

int allocations(Kind kind) {
    State& s = state();
    std::lock_guard<SeamLock> hold(s.lock);
    return countsOf(s, kind).allocations;
}

int outstanding(Kind kind) {
    State& s = state();
    std::lock_guard<SeamLock> hold(s.lock);
    return static_cast<int>(countsOf(s, kind).held.size());
}

int mismatchedReleases() {
    State& s = state();
    std::lock_guard<SeamLock> hold(s.lock);
    return s.mismatchedReleases;
}

size_t lastHeapSize() {
    State& s = state();
    std::lock_guard<SeamLock> hold(s.lock);
    return s.lastHeapSize;
}

size_t lastZeroedSize() {
    State& s = state();
    std::lock_guard<SeamLock> hold(s.lock);
    return s.lastZeroedSize;
}

}  // namespace allocseam

namespace platform {

using allocseam::Kind;
using allocseam::SeamLock;

void* allocateHeap(size_t bytes) noexcept {
    allocseam::State& s = allocseam::state();
    std::lock_guard<SeamLock> hold(s.lock);
    allocseam::Counts& counts = allocseam::countsOf(s, Kind::HEAP);
    s.lastHeapSize = bytes;
    if (allocseam::chosenToFail(counts)) return nullptr;
    // malloc(0) may return null, which the caller would read as a failure, so one byte is asked
    // for while the ledger keeps 0.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) return nullptr;
    std::memset(block, 0xA5, bytes);
    counts.held[block] = bytes;
    return block;
}

void releaseHeap(void* block) noexcept {
    allocseam::releaseBlock(Kind::HEAP, block, false, 0);
}

void* allocateZeroedBlock(size_t bytes) noexcept {
    allocseam::State& s = allocseam::state();
    std::lock_guard<SeamLock> hold(s.lock);
    allocseam::Counts& counts = allocseam::countsOf(s, Kind::ZEROED_BLOCK);
    s.lastZeroedSize = bytes;
    if (allocseam::chosenToFail(counts)) return nullptr;
    void* block = std::calloc(bytes, 1);
    if (block == nullptr) return nullptr;
    counts.held[block] = bytes;
    return block;
}

void releaseZeroedBlock(void* block, size_t bytes) noexcept {
    allocseam::releaseBlock(Kind::ZEROED_BLOCK, block, true, bytes);
}

}  // namespace platform
