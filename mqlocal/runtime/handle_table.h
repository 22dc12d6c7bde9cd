// Queue handles. A handle is never a pointer: its value encodes a slot
// index, the slot's generation and a tag drawn per process, so that null,
// closed, forged and stale handles (including those inherited across fork())
// are recognised and refused without being dereferenced.
#ifndef MQLOCAL_RUNTIME_HANDLE_TABLE_H
#define MQLOCAL_RUNTIME_HANDLE_TABLE_H

#include <stdint.h>

#include "mqrt/mqrt.h"
#include "store/names.h"

namespace mqlocal {

class RuntimeContext;

// What one open handle stands for. Copied out of the table by every call, so
// that a concurrent close never leaves a call holding freed memory
// (DESIGN.md note 6). A receive handle holds its receive lock through
// lock_fd; no other handle holds one.
struct OpenQueue {
  RuntimeContext* context = nullptr;  // lives as long as the process
  int64_t queue_id = 0;
  uint32_t access = 0;             // MQ_RECEIVE_ACCESS, MQ_SEND_ACCESS or MQ_PEEK_ACCESS
  uint32_t deletions_at_open = 0;  // WakeArea::Deletions() when the id was last known good
  int lock_fd = -1;                // holds this handle's receive lock, or -1
  bool exclusive = false;          // opened with MQ_DENY_RECEIVE_SHARE
};

// Adds an open queue, opened by `name`. MQ_OK and *handle set, or
// MQ_ERROR_INSUFFICIENT_RESOURCES when the table is full.
HRESULT InsertHandle(const OpenQueue& queue, const QueueName& name, QUEUEHANDLE* handle);
// Copies the open queue behind `handle`; false for any handle that is not open.
bool LookUpHandle(QUEUEHANDLE handle, OpenQueue* queue);
// The name `handle` was opened by; false if it is not open.
bool HandleName(QUEUEHANDLE handle, QueueName* name);
// Makes `handle` stand for `now` in place of `was` (the same queue in a store
// made anew); false, changing nothing, when it is no longer open or no
// longer stands for `was`.
bool ReplaceHandle(QUEUEHANDLE handle, const OpenQueue& was, const OpenQueue& now);
// Removes `handle`, copying what it stood for; false if it is not open.
bool RemoveHandle(QUEUEHANDLE handle, OpenQueue* queue);

// fork() support, run by the runtime's one fork handler (DESIGN.md note 9):
// the table is held steady around fork(); the child's starts empty, with a
// new tag, and the parent's receive locks are left alone.
void LockHandlesForFork();
void UnlockHandlesAfterFork();
void ResetHandlesInChild();

}  // namespace mqlocal

#endif  // MQLOCAL_RUNTIME_HANDLE_TABLE_H
