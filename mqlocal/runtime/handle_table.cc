#include "runtime/handle_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <mutex>
#include <vector>

namespace mqlocal {
namespace {

// What every open queue in the table is (DESIGN.md note 6): a context, which
// lives as long as the process, and a receive lock for a receive handle alone.
[[maybe_unused]] bool WellFormed(const OpenQueue& q) {
  return q.context != nullptr && (q.lock_fd >= 0) == (q.access == MQ_RECEIVE_ACCESS);
}

// Bit layout of a handle value, low to high: slot index + 1 (never zero, so
// no handle is null), generation, per-process tag.
constexpr unsigned kPointerBits = sizeof(uintptr_t) * 8;
constexpr unsigned kIndexBits = kPointerBits == 64 ? 24 : 14;
constexpr unsigned kGenerationBits = kPointerBits == 64 ? 24 : 12;
constexpr unsigned kTagBits = kPointerBits - kIndexBits - kGenerationBits;
constexpr uintptr_t kIndexMask = (uintptr_t(1) << kIndexBits) - 1;
constexpr uintptr_t kGenerationMask = (uintptr_t(1) << kGenerationBits) - 1;
constexpr uintptr_t kTagMask = (uintptr_t(1) << kTagBits) - 1;
constexpr size_t kMaxSlots = kIndexMask - 1;

struct Slot {
  uint32_t generation = 1;
  bool open = false;
  OpenQueue queue;
  QueueName name;  // kept here, not in the queue copied out by every call
};

struct Table {
  std::mutex mutex;
  uintptr_t tag = 0;
  std::vector<Slot> slots;
  std::vector<uint32_t> free_slots;
};

uintptr_t DrawTag();

Table& TheTable() {
  // Never destroyed: handles may be used during exit.
  static Table* table = [] {
    Table* t = new Table();
    t->tag = DrawTag();
    return t;
  }();
  return *table;
}

uintptr_t DrawTag() {
  uintptr_t tag = 0;
  if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != ssize_t(sizeof tag)) {
    tag = uintptr_t(getpid()) * 2654435761u ^ uintptr_t(time(nullptr));
  }
  tag &= kTagMask;
  return tag == 0 ? 1 : tag;
}

// After fork() the child starts with an empty table and a new tag: its
// parent's handles are not its own. The inherited lock descriptors are
// closed without unlocking, which would release the parent's locks.
void ForgetParentHandles(Table& t) {
  for (Slot& s : t.slots) {
    if (s.open && s.queue.lock_fd >= 0) close(s.queue.lock_fd);
  }
  t.slots.clear();
  t.free_slots.clear();
  t.tag = DrawTag();
}

uintptr_t Encode(const Table& t, uint32_t index, uint32_t generation) {
  return (uintptr_t(index) + 1) | (uintptr_t(generation) << kIndexBits) | (t.tag << (kIndexBits + kGenerationBits));
}

// The slot a handle names if it is open, else null. Mutex held.
Slot* Decode(Table& t, QUEUEHANDLE handle) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  uintptr_t index_plus_one = v & kIndexMask;
  uintptr_t generation = (v >> kIndexBits) & kGenerationMask;
  uintptr_t tag = (v >> (kIndexBits + kGenerationBits)) & kTagMask;
  if (index_plus_one == 0 || tag != t.tag || index_plus_one > t.slots.size()) return nullptr;
  Slot& s = t.slots[index_plus_one - 1];
  if (!s.open || s.generation != generation) return nullptr;
  return &s;
}

// Runs `use` on the slot of `handle`, under the table's mutex, and returns
// what it returns; false, without running it, when the handle is not open.
template <typename Use>
bool WithOpenSlot(QUEUEHANDLE handle, Use use) {
  if (handle == nullptr) return false;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot* s = Decode(t, handle);
  return s != nullptr && use(t, *s);
}

// A diagnostic for tests: with MQLOCAL_OPEN_HANDLES_REPORT naming a file,
// each process appends to it at exit how many handles it left open, so that
// a leak can be told from outside a program that uses the runtime (a JVM).
__attribute__((destructor)) void ReportOpenHandlesAtExit() {
  const char* path = getenv("MQLOCAL_OPEN_HANDLES_REPORT");
  if (path == nullptr || *path == '\0') return;
  Table& t = TheTable();
  size_t open;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    open = t.slots.size() - t.free_slots.size();
  }
  FILE* f = fopen(path, "a");
  if (f == nullptr) return;
  fprintf(f, "pid=%d open_handles=%zu\n", int(getpid()), open);
  fclose(f);
}

}  // namespace

// fork() with the table's mutex held, so that the child inherits a table in
// a consistent state and can clear it at once (DESIGN.md note 9).
void LockHandlesForFork() { TheTable().mutex.lock(); }
void UnlockHandlesAfterFork() { TheTable().mutex.unlock(); }
void ResetHandlesInChild() {
  Table& t = TheTable();
  ForgetParentHandles(t);
  t.mutex.unlock();
}

HRESULT InsertHandle(const OpenQueue& queue, const QueueName& name, QUEUEHANDLE* handle) {
  assert(WellFormed(queue));
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  uint32_t index;
  if (!t.free_slots.empty()) {
    index = t.free_slots.back();
    t.free_slots.pop_back();
  } else {
    if (t.slots.size() >= kMaxSlots) return MQ_ERROR_INSUFFICIENT_RESOURCES;
    index = uint32_t(t.slots.size());
    t.slots.emplace_back();
  }
  Slot& s = t.slots[index];
  s.open = true;
  s.queue = queue;
  s.name = name;
  *handle = reinterpret_cast<QUEUEHANDLE>(Encode(t, index, s.generation));
  return MQ_OK;
}

bool LookUpHandle(QUEUEHANDLE handle, OpenQueue* queue) {
  return WithOpenSlot(handle, [&](Table&, Slot& s) {
    *queue = s.queue;
    return true;
  });
}

bool HandleName(QUEUEHANDLE handle, QueueName* name) {
  return WithOpenSlot(handle, [&](Table&, Slot& s) {
    *name = s.name;
    return true;
  });
}

bool ReplaceHandle(QUEUEHANDLE handle, const OpenQueue& was, const OpenQueue& now) {
  assert(WellFormed(now) && now.access == was.access && now.exclusive == was.exclusive);
  return WithOpenSlot(handle, [&](Table&, Slot& s) {
    if (s.queue.context != was.context || s.queue.lock_fd != was.lock_fd) return false;
    s.queue = now;
    return true;
  });
}

bool RemoveHandle(QUEUEHANDLE handle, OpenQueue* queue) {
  return WithOpenSlot(handle, [&](Table& t, Slot& s) {
    *queue = s.queue;
    s.open = false;
    s.queue = OpenQueue();
    s.name = QueueName();
    // A new generation makes every copy of the old handle stale. Generation 0
    // is skipped so that a slot's values never repeat within one wrap.
    s.generation = uint32_t((s.generation + 1) & kGenerationMask);
    if (s.generation == 0) s.generation = 1;
    t.free_slots.push_back(uint32_t(&s - t.slots.data()));
    return true;
  });
}

}  // namespace mqlocal
