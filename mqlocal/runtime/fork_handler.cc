// The process's one fork handler for the runtime and the store (DESIGN.md
// note 9). It is registered once, when the runtime is loaded, before any of
// their state exists, so that the order in which the parts are held and
// reset is the one written here and never depends on which part a process
// happened to use first:
//   prepare  the context registry (with each context's receive locks and
//            connection pool), then the handle table;
//   parent   the same, released in the reverse order;
//   child    message ids drawn anew, the handle table emptied, the contexts
//            forgotten, each releasing what prepare held.
// A part not yet used is made by prepare, so that every handler finds each
// part it holds.
#include <pthread.h>

#include <cassert>

#include "runtime/handle_table.h"
#include "runtime/runtime_context.h"
#include "store/message_id.h"

namespace mqlocal {
namespace {

// Between prepare and the parent's or child's handler; read and written
// only with the registry's mutex held.
bool g_prepared = false;

// Before fork(): holds every part steady, in the order above.
void PrepareFork() {
  RuntimeContext::LockAllForFork();
  LockHandlesForFork();
  assert(!g_prepared);
  g_prepared = true;
}

// After fork(), in the parent: releases what PrepareFork held.
void AfterForkInParent() {
  assert(g_prepared);
  g_prepared = false;
  UnlockHandlesAfterFork();
  RuntimeContext::UnlockAllAfterFork();
}

// After fork(), in the child: resets each part, releasing what PrepareFork held.
void AfterForkInChild() {
  assert(g_prepared);
  g_prepared = false;
  RedrawMessageIdsInChild();
  ResetHandlesInChild();
  RuntimeContext::ForgetAllInChild();
}

// Runs when the runtime is loaded.
__attribute__((constructor)) void RegisterForkHandler() {
  pthread_atfork(PrepareFork, AfterForkInParent, AfterForkInChild);
}

}  // namespace
}  // namespace mqlocal
