// The runtime's state for one store directory: the store, its receive locks
// and a cache of queue ids by name. One context per directory, created on
// first use and kept for the life of the process, so that open handles can
// point at it freely. The directory is named anew on every open (from the
// environment, without a system call unless MQLOCAL_STORE is relative), so a
// process that changes MQLOCAL_STORE reaches the new store from its next open
// on. A store that was removed, and perhaps made anew, is noticed rather than
// used on in its deleted files: at once when its wake-up file is gone (the
// look the wake-up area makes before each use tells), and within
// kIdentityCheckNs when only its database was replaced (DESIGN.md note 10).
#ifndef MQLOCAL_RUNTIME_RUNTIME_CONTEXT_H
#define MQLOCAL_RUNTIME_RUNTIME_CONTEXT_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mqrt/mqrt.h"
#include "runtime/receive_lock.h"
#include "store/filename.h"
#include "store/names.h"
#include "store/store.h"

namespace mqlocal {

class RuntimeContext {
 public:
  // The context of the store directory this process currently names.
  // MQ_OK, or MQ_ERROR_SERVICE_NOT_AVAILABLE when the store cannot be used.
  static HRESULT Current(RuntimeContext** out);
  // The context of the store now in `dir`.
  static HRESULT ForDirectory(const std::string& dir, RuntimeContext** out);

  // True when this context's store is no longer the one in its directory:
  // its wake-up file was found unlinked at the latest use of the wake-up
  // area, or the directory holds another database than the one this context
  // has open. The database's identity is looked at (one stat) at most once
  // per kIdentityCheckNs; in between this makes no system call.
  bool Replaced();

  // How often the database's identity is looked at. A removed directory is
  // seen at once through the wake-up file; this bounds only the notice of a
  // database replaced while its wake-up file stayed, at the cost of one stat
  // per context every 100 ms whatever the rate of calls.
  static constexpr uint64_t kIdentityCheckNs = 100000000;

  Store& store() { return *store_; }
  ReceiveLocks& locks() { return locks_; }

  // The queue's id, from the cache while no queue has been deleted since it
  // was cached, else from the store. *deletions gets the deletion count the
  // answer is good for (DESIGN.md note 5).
  HRESULT FindQueue(const QueueName& name, int64_t* id, uint32_t* deletions);

  // fork() support, run by the runtime's one fork handler (DESIGN.md note
  // 9). The parent holds the registry, and each context's receive locks and
  // connection pool, steady around fork(). A forked child must not use its
  // parent's SQLite connections: it forgets every context, closes their
  // spare lock descriptors, and builds contexts of its own on first use,
  // closing the inherited idle connections then (SQLite is not called in
  // the fork handler).
  static void LockAllForFork();
  static void UnlockAllAfterFork();
  static void ForgetAllInChild();

 private:
  RuntimeContext(std::unique_ptr<Store> store, const std::string& dir, dev_t dev, ino_t ino)
      : store_(std::move(store)), locks_(dir, store_->wake()), db_dev_(dev), db_ino_(ino) {}

  struct CachedId {
    int64_t id;
    uint32_t deletions;
  };
  std::unique_ptr<Store> store_;
  ReceiveLocks locks_;
  dev_t db_dev_;  // identity of the database file this context has open
  ino_t db_ino_;
  std::atomic<uint64_t> next_identity_check_ns_{0};  // CLOCK_MONOTONIC
  std::atomic<bool> replaced_{false};                // sticky once seen
  std::mutex cache_mutex_;
  std::unordered_map<std::string, CachedId> ids_;
};

}  // namespace mqlocal

#endif  // MQLOCAL_RUNTIME_RUNTIME_CONTEXT_H
