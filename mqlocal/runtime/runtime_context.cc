#include "runtime/runtime_context.h"

#include <pthread.h>
#include <unistd.h>

#include "store/store_dir.h"

namespace mqlocal {
namespace {

constexpr size_t kMaxCachedIds = 4096;

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, RuntimeContext*> by_dir;
};

void LockForFork();
void UnlockAfterFork();
void ForgetInChild();

Registry& TheRegistry() {
  // Never destroyed, like the contexts.
  static Registry* registry = [] {
    Registry* r = new Registry();
    pthread_atfork(LockForFork, UnlockAfterFork, ForgetInChild);
    return r;
  }();
  return *registry;
}

void LockForFork() {
  Registry& r = TheRegistry();
  r.mutex.lock();
  for (auto& entry : r.by_dir) entry.second->locks().LockForFork();
}

void UnlockAfterFork() {
  Registry& r = TheRegistry();
  for (auto& entry : r.by_dir) entry.second->locks().UnlockAfterFork();
  r.mutex.unlock();
}

// A forked child must not use its parent's SQLite connections: it leaves
// them untouched (closing them could disturb the parent's locks) and builds
// contexts of its own on first use.
void ForgetInChild() {
  Registry& r = TheRegistry();
  for (auto& entry : r.by_dir) {
    entry.second->locks().CloseSparesInChild();
    entry.second->locks().UnlockAfterFork();
  }
  r.by_dir.clear();
  r.mutex.unlock();
}

}  // namespace

HRESULT RuntimeContext::Current(RuntimeContext** out) {
  std::string dir, error;
  if (!ResolveStoreDirectory(&dir, &error)) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.by_dir.find(dir);
  if (it != r.by_dir.end()) {
    *out = it->second;
    return MQ_OK;
  }
  if (PrepareStoreDirectory(dir, &error) != MQ_OK) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  std::unique_ptr<Store> store;
  HRESULT hr = Store::Open(dir, &store, &error);
  if (hr != MQ_OK) return hr;
  RuntimeContext* context = new RuntimeContext(std::move(store), dir);
  r.by_dir.emplace(dir, context);
  *out = context;
  return MQ_OK;
}

HRESULT RuntimeContext::FindQueue(const QueueName& name, int64_t* id, uint32_t* deletions) {
  // Read the count before the lookup: a deletion racing with it then makes
  // the answer look older, never fresher, than it is.
  uint32_t now = store_->wake().Deletions();
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = ids_.find(name.key);
    if (it != ids_.end() && it->second.deletions == now) {
      *id = it->second.id;
      *deletions = now;
      return MQ_OK;
    }
  }
  HRESULT hr = store_->FindQueue(name.key, id);
  if (hr != MQ_OK) return hr;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (ids_.size() >= kMaxCachedIds) ids_.clear();
  ids_[name.key] = CachedId{*id, now};
  *deletions = now;
  return MQ_OK;
}

}  // namespace mqlocal
