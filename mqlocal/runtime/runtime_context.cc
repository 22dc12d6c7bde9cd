#include "runtime/runtime_context.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "store/clock.h"
#include "store/filename.h"
#include "store/store_dir.h"

namespace mqlocal {
namespace {

constexpr size_t kMaxCachedIds = 4096;

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, RuntimeContext*> by_dir;  // the current one per directory
  std::vector<RuntimeContext*> all;                         // every one made, current or not
  std::vector<RuntimeContext*> inherited;                   // a forked child's, to be closed
};

Registry& TheRegistry() {
  // Never destroyed, like the contexts.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

void RuntimeContext::LockAllForFork() {
  Registry& r = TheRegistry();
  r.mutex.lock();
  for (RuntimeContext* c : r.all) {
    c->locks().LockForFork();
    c->store().LockForFork();
  }
}

void RuntimeContext::UnlockAllAfterFork() {
  Registry& r = TheRegistry();
  for (RuntimeContext* c : r.all) {
    c->store().UnlockAfterFork();
    c->locks().UnlockAfterFork();
  }
  r.mutex.unlock();
}

void RuntimeContext::ForgetAllInChild() {
  Registry& r = TheRegistry();
  for (RuntimeContext* c : r.all) {
    c->locks().CloseSparesInChild();
    c->store().CloseWriteLocksInChild();
    c->store().UnlockAfterFork();
    c->locks().UnlockAfterFork();
  }
  r.inherited.insert(r.inherited.end(), r.all.begin(), r.all.end());
  r.by_dir.clear();
  r.all.clear();
  r.mutex.unlock();
}

HRESULT RuntimeContext::Current(RuntimeContext** out) {
  std::string dir, error;
  if (!ResolveStoreDirectory(&dir, &error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  return ForDirectory(dir, out);
}

bool RuntimeContext::Replaced() {
  if (replaced_.load(std::memory_order_acquire)) return true;
  if (store_->wake().Removed()) {
    replaced_.store(true, std::memory_order_release);
    return true;
  }
  uint64_t now = NowNs();
  uint64_t due = next_identity_check_ns_.load(std::memory_order_relaxed);
  // One thread makes the look when it is due; the others go on meanwhile.
  if (now < due || !next_identity_check_ns_.compare_exchange_strong(due, now + kIdentityCheckNs)) return false;
  struct stat st;
  std::string db_path = DatabasePath(store_->directory());
  if (stat(db_path.c_str(), &st) == 0 && (st.st_dev != db_dev_ || st.st_ino != db_ino_)) {
    replaced_.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

HRESULT RuntimeContext::ForDirectory(const std::string& dir, RuntimeContext** out) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (RuntimeContext* c : r.inherited) c->store().CloseIdleConnections();
  r.inherited.clear();
  auto it = r.by_dir.find(dir);
  if (it != r.by_dir.end() && !it->second->Replaced()) {
    *out = it->second;
    return MQ_OK;
  }
  std::string error;
  std::string db_path = DatabasePath(dir);
  struct stat st;
  // First use of this directory, or its database is not the one we have
  // open (removed, or replaced by a new store): open what is there now.
  // Handles on the old context keep it; it is never freed.
  if (PrepareStoreDirectory(dir, &error) != MQ_OK) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  std::unique_ptr<Store> store;
  HRESULT hr = Store::Open(dir, &store, &error);
  if (hr != MQ_OK) return hr;
  if (stat(db_path.c_str(), &st) != 0) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  RuntimeContext* context = new RuntimeContext(std::move(store), dir, st.st_dev, st.st_ino);
  r.by_dir[dir] = context;
  r.all.push_back(context);
  *out = context;
  return MQ_OK;
}

HRESULT RuntimeContext::FindQueue(const QueueName& name, int64_t* id, uint32_t* deletions) {
  // Read the count before the lookup: a deletion racing with it then makes
  // the answer look older, never fresher, than it is (DESIGN.md note 5).
  // Without a count (the wake-up area is detached) nothing is cached.
  uint32_t now = 0;
  bool counted = store_->wake().Deletions(&now);
  *deletions = now;
  if (counted) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = ids_.find(name.key);
    if (it != ids_.end() && it->second.deletions == now) {
      *id = it->second.id;
      return MQ_OK;
    }
  }
  HRESULT hr = store_->FindQueue(name.key, id);
  if (hr != MQ_OK || !counted) return hr;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (ids_.size() >= kMaxCachedIds) ids_.clear();
  ids_[name.key] = CachedId{*id, now};
  return MQ_OK;
}

}  // namespace mqlocal
