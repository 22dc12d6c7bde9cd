// The four message queuing calls of the local runtime.

#include <sys/stat.h>

#include <atomic>
#include <string>

#include "runtime/call_log.h"
#include "runtime/format_name.h"
#include "runtime/handle_table.h"
#include "runtime/message_props.h"
#include "runtime/mqrt_export.h"
#include "runtime/runtime_context.h"
#include "store/clock.h"
#include "store/filename.h"

namespace mqlocal {
namespace {

// Longest single sleep of a waiting receive. Wake-ups normally come through
// the futex at once; this bounds the wait should a sender die between its
// commit and its notify, and lets a receive notice a closed handle.
constexpr uint32_t kMaxSleepMs = 250;

// Receives under way in this process, counted from before they look up
// their handle: a close that finds none has no one here to wake. The count
// is read after the handle is removed, so a receive it misses looks its
// handle up after the removal and finds it closed (DESIGN.md note 2).
std::atomic<int> receives_under_way{0};

struct ReceiveUnderWay {
  ReceiveUnderWay() { receives_under_way.fetch_add(1, std::memory_order_seq_cst); }
  ~ReceiveUnderWay() { receives_under_way.fetch_sub(1, std::memory_order_seq_cst); }
};

// ParseFormatName, remembering the name this thread parsed last with its
// result: a caller that opens the same queue call after call, as the
// library does, has it parsed once. The result depends on the text alone
// (the host name is read once per process). *name stays good until this
// thread's next call; failures are not remembered.
HRESULT ParseFormatNameOnce(const char16_t* formatName, const QueueName** name) {
  struct Parsed {
    std::u16string text;
    QueueName name;
  };
  thread_local Parsed last;
  // Unit by unit, stopping at the first difference: never reads past the
  // caller's terminator, nor more than the remembered text and one unit.
  size_t i = 0;
  while (i < last.text.size() && formatName[i] == last.text[i]) ++i;
  if (i == last.text.size() && i > 0 && formatName[i] == 0) {
    *name = &last.name;
    return MQ_OK;
  }
  QueueName fresh;
  HRESULT hr = ParseFormatName(formatName, &fresh);
  if (hr != MQ_OK) return hr;
  last.text.assign(formatName);  // ParseFormatName found its terminator
  last.name = std::move(fresh);
  *name = &last.name;
  return MQ_OK;
}

// The access a handle is opened with: exactly one of peek, send or receive;
// MQ_ADMIN_ACCESS may accompany peek or receive and adds nothing here.
bool BaseAccess(uint32_t access, uint32_t* base) {
  uint32_t without_admin = access & ~MQ_ADMIN_ACCESS;
  if (without_admin == MQ_SEND_ACCESS && access == MQ_SEND_ACCESS) {
    *base = MQ_SEND_ACCESS;
    return true;
  }
  if (without_admin == MQ_RECEIVE_ACCESS || without_admin == MQ_PEEK_ACCESS) {
    *base = without_admin;
    return true;
  }
  return false;
}

// MQ_OK while the queue behind `q` still exists; checks the store only when
// some queue has been deleted since the handle last knew its queue was there
// (DESIGN.md note 5).
HRESULT CheckNotDeleted(const OpenQueue& q) {
  uint32_t deletions;
  if (q.context->store().wake().Deletions(&deletions) && deletions == q.deletions_at_open) return MQ_OK;
  return q.context->store().CheckQueue(q.queue_id);
}

// A receive waiting on a store that was removed and made anew moves its
// handle to the same queue in the new store, taking the receive lock there.
// MQ_OK with *q updated (or left as it was while the new store has no such
// queue yet, to be tried again at the next poll), MQ_ERROR_INVALID_HANDLE
// when the handle was closed meanwhile, or why the new store refused
// (DESIGN.md note 10).
HRESULT MoveToNewStore(QUEUEHANDLE handle, OpenQueue* q) {
  QueueName name;
  if (!HandleName(handle, &name)) return MQ_ERROR_INVALID_HANDLE;
  const std::string& dir = q->context->store().directory();
  // A receive never makes a store itself: until the directory holds a
  // database again it waits, as while the new store lacks the queue.
  struct stat st;
  if (stat(DatabasePath(dir).c_str(), &st) != 0) return MQ_OK;
  RuntimeContext* context;
  HRESULT hr = RuntimeContext::ForDirectory(dir, &context);
  if (hr != MQ_OK) return hr;
  OpenQueue moved = *q;
  moved.context = context;
  moved.lock_fd = -1;
  hr = context->FindQueue(name, &moved.queue_id, &moved.deletions_at_open);
  if (hr == MQ_ERROR_QUEUE_NOT_FOUND) return MQ_OK;
  if (hr != MQ_OK) return hr;
  if (q->lock_fd >= 0) {
    hr = context->locks().Lock(moved.queue_id, moved.exclusive, &moved.lock_fd);
    if (hr != MQ_OK) return hr;
  }
  if (!ReplaceHandle(handle, *q, moved)) {
    if (moved.lock_fd >= 0) context->locks().Unlock(moved.queue_id, moved.lock_fd);
    return MQ_ERROR_INVALID_HANDLE;
  }
  if (q->lock_fd >= 0) q->context->locks().Unlock(q->queue_id, q->lock_fd);
  *q = moved;
  return MQ_OK;
}

}  // namespace
}  // namespace mqlocal

using namespace mqlocal;

namespace {

/*
 * Opens the queue named by a direct format name on this computer. Checks
 * access and share mode, resolves the queue, and for receive access takes
 * the queue's receive lock (exclusive for MQ_DENY_RECEIVE_SHARE). Writes
 * *handle only on success.
 */
HRESULT OpenQueueCall(const MQWCHAR* formatName, uint32_t access, uint32_t shareMode, QUEUEHANDLE* handle) {
  if (handle == nullptr || formatName == nullptr) return MQ_ERROR_INVALID_PARAMETER;
  uint32_t base;
  if (!BaseAccess(access, &base)) return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
  if (shareMode != MQ_DENY_NONE && shareMode != MQ_DENY_RECEIVE_SHARE) return MQ_ERROR_INVALID_PARAMETER;
  if (shareMode == MQ_DENY_RECEIVE_SHARE && base != MQ_RECEIVE_ACCESS) return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;

  const QueueName* parsed;
  HRESULT hr = ParseFormatNameOnce(formatName, &parsed);
  if (hr != MQ_OK) return hr;
  const QueueName& name = *parsed;
  RuntimeContext* context;
  hr = RuntimeContext::Current(&context);
  if (hr != MQ_OK) return hr;

  OpenQueue q;
  q.access = base;
  q.exclusive = shareMode == MQ_DENY_RECEIVE_SHARE;
  // The lookup's use of the wake-up area tells whether the store is still
  // there; once more in the store that took its place when it is not.
  for (int attempt = 0;; ++attempt) {
    q.context = context;
    hr = context->FindQueue(name, &q.queue_id, &q.deletions_at_open);
    if (attempt == 1 || !context->Replaced()) break;
    hr = RuntimeContext::ForDirectory(context->store().directory(), &context);
    if (hr != MQ_OK) return hr;
  }
  if (hr != MQ_OK) return hr;
  if (base == MQ_RECEIVE_ACCESS) {
    hr = context->locks().Lock(q.queue_id, shareMode == MQ_DENY_RECEIVE_SHARE, &q.lock_fd);
    if (hr != MQ_OK) return hr;
  }
  hr = InsertHandle(q, name, handle);
  if (hr != MQ_OK && q.lock_fd >= 0) context->locks().Unlock(q.queue_id, q.lock_fd);
  return hr;
}

/*
 * Takes (MQ_ACTION_RECEIVE) or looks at (MQ_ACTION_PEEK_CURRENT) the first
 * message of the queue, waiting up to timeoutMs (INFINITE: for ever) for one
 * to arrive from any thread or process. Properties are checked before the
 * queue is touched; a body or label that does not fit leaves the message
 * queued. Synchronous only: no overlapped, callback, cursor or transaction.
 * Notes the body buffer and the size of the message it looked at in *note.
 */
HRESULT ReceiveCall(QUEUEHANDLE handle, uint32_t timeoutMs, uint32_t action, MQMSGPROPS* messageProps,
                    MQOVERLAPPED* overlapped, PMQRECEIVECALLBACK callback, MQHANDLE cursor, ITransaction* transaction,
                    CallNote* note) {
  ReceiveUnderWay under_way;
  OpenQueue q;
  if (!LookUpHandle(handle, &q)) return MQ_ERROR_INVALID_HANDLE;
  if (action != MQ_ACTION_RECEIVE && action != MQ_ACTION_PEEK_CURRENT) {
    return action == MQ_ACTION_PEEK_NEXT ? MQ_ERROR_ILLEGAL_CURSOR_ACTION : MQ_ERROR_INVALID_PARAMETER;
  }
  if (cursor != nullptr) return MQ_ERROR_ILLEGAL_CURSOR_ACTION;
  if (overlapped != nullptr || callback != nullptr) return MQ_ERROR_INVALID_PARAMETER;
  if (transaction != nullptr) return MQ_ERROR_TRANSACTION_USAGE;
  bool remove = action == MQ_ACTION_RECEIVE;
  if (remove ? q.access != MQ_RECEIVE_ACCESS : q.access == MQ_SEND_ACCESS) return MQ_ERROR_ACCESS_DENIED;

  ReceiveRequest request;
  HRESULT hr = CheckReceive(messageProps, &request);
  if (hr != MQ_OK) return hr;
  if (request.wants_body) note->body_capacity = request.body_capacity;

  bool forever = timeoutMs == MQ_INFINITE_TIMEOUT;
  uint64_t deadline = forever ? 0 : DeadlineAfter(timeoutMs);
  Store::TakeLimits limits = LimitsOf(request);
  auto take = [&request, note](const MessageView& m) {
    note->body_size = m.body_size;
    return FillReceive(request, m);
  };
  for (;;) {
    Store& store = q.context->store();
    WakeArea& wake = store.wake();
    // Read the counter before looking, so that a send committed after the
    // look wakes the sleep below (DESIGN.md note 2).
    uint32_t seen = wake.Sequence(q.queue_id);
    // A removed store is never taken from: the receive goes on in the store
    // made in its place, once that has the queue, and waits until then.
    bool removed = q.context->Replaced();
    if (removed) {
      RuntimeContext* was = q.context;
      hr = MoveToNewStore(handle, &q);
      if (hr != MQ_OK) return hr;
      if (q.context != was) continue;
    }
    // The store's write lock is waited for no longer than the time-out; a
    // receive without one goes round its loop after a poll's time, as when
    // it sleeps (DESIGN.md note 8).
    uint64_t lock_deadline = forever ? DeadlineAfter(kMaxSleepMs) : deadline;
    hr = removed ? MQ_ERROR_MESSAGE_NOT_FOUND : store.TakeFirst(q.queue_id, remove, limits, take, lock_deadline);
    bool still_locked = forever && hr == MQ_ERROR_IO_TIMEOUT;  // look again at once
    if (!still_locked) {
      if (hr != MQ_ERROR_MESSAGE_NOT_FOUND) return hr;
      hr = removed ? MQ_OK : CheckNotDeleted(q);
      if (hr != MQ_OK) return hr;
      uint32_t sleep_ms = kMaxSleepMs;
      if (!forever) {
        uint32_t left_ms = MsUntil(deadline);  // rounded up: never short of the timeout
        if (left_ms == 0) return MQ_ERROR_IO_TIMEOUT;
        if (left_ms < sleep_ms) sleep_ms = left_ms;
      }
      wake.Wait(q.queue_id, seen, sleep_ms);
    }
    OpenQueue still;
    // Closed meanwhile? (DESIGN.md note 6)
    if (!LookUpHandle(handle, &still)) return MQ_ERROR_INVALID_HANDLE;
    q = still;
  }
}

/*
 * Puts one message on the queue, outside any transaction. Recoverable
 * messages are synced to disk before this returns; express ones are
 * committed without a sync, so they survive the death of any process.
 * Notes the message's body size and delivery in *note.
 */
HRESULT SendCall(QUEUEHANDLE handle, MQMSGPROPS* messageProps, ITransaction* transaction, CallNote* note) {
  OpenQueue q;
  if (!LookUpHandle(handle, &q)) return MQ_ERROR_INVALID_HANDLE;
  if (q.access != MQ_SEND_ACCESS) return MQ_ERROR_ACCESS_DENIED;
  if (transaction != MQ_NO_TRANSACTION) return MQ_ERROR_TRANSACTION_USAGE;
  OutgoingMessage message;
  HRESULT checked = PrepareSend(messageProps, &message);
  if (checked < 0) return checked;
  note->body_size = message.body_size;
  note->delivery = message.delivery;
  // A handle whose store was removed stands for a queue deleted with it, as
  // when its queue alone is deleted: nothing is sent into the old files, and
  // a message that went in just as the store was removed is not reported
  // sent (Notify looks at the wake-up file, which goes with the store).
  if (q.context->Replaced()) return MQ_ERROR_QUEUE_DELETED;
  HRESULT hr = q.context->store().Append(q.queue_id, message);
  if (hr != MQ_OK) return hr;
  q.context->store().wake().Notify(q.queue_id);  // after the commit (DESIGN.md note 2)
  if (q.context->Replaced()) return MQ_ERROR_QUEUE_DELETED;
  return checked;
}

/*
 * Closes a handle and releases its receive lock. The handle is invalid from
 * then on; a receive still waiting on it returns MQ_ERROR_INVALID_HANDLE.
 */
HRESULT CloseCall(QUEUEHANDLE handle) {
  OpenQueue q;
  if (!RemoveHandle(handle, &q)) return MQ_ERROR_INVALID_HANDLE;
  if (q.lock_fd >= 0) q.context->locks().Unlock(q.queue_id, q.lock_fd);
  // Wake receives waiting on this queue in this process so that one waiting
  // on the closed handle returns now rather than at its next poll; with no
  // receive under way there is no one to wake, and no look at the wake-up
  // file to make.
  if (q.access != MQ_SEND_ACCESS && receives_under_way.load(std::memory_order_seq_cst) > 0) {
    q.context->store().wake().Notify(q.queue_id);
  }
  return MQ_OK;
}

}  // namespace

// The exported calls. With the call log on (MQLOCAL_LOG), each is timed and
// logged after it returns; off, a call costs the one branch on CallLogOn().

extern "C" MQRT_EXPORT HRESULT MQRT_CALL MQOpenQueue(const MQWCHAR* formatName, uint32_t access, uint32_t shareMode,
                                                     QUEUEHANDLE* handle) {
  if (!CallLogOn()) return OpenQueueCall(formatName, access, shareMode, handle);
  uint64_t start = NowNs();
  HRESULT hr = OpenQueueCall(formatName, access, shareMode, handle);
  LogOpen(formatName, access, shareMode, handle, hr, NowNs() - start);
  return hr;
}

extern "C" MQRT_EXPORT HRESULT MQRT_CALL MQReceiveMessage(QUEUEHANDLE handle, uint32_t timeoutMs, uint32_t action,
                                                          MQMSGPROPS* messageProps, MQOVERLAPPED* overlapped,
                                                          PMQRECEIVECALLBACK callback, MQHANDLE cursor,
                                                          ITransaction* transaction) {
  CallNote note;
  if (!CallLogOn()) {
    return ReceiveCall(handle, timeoutMs, action, messageProps, overlapped, callback, cursor, transaction, &note);
  }
  std::string queue = DescribeHandle(handle);
  uint64_t start = NowNs();
  HRESULT hr = ReceiveCall(handle, timeoutMs, action, messageProps, overlapped, callback, cursor, transaction, &note);
  LogReceive(queue, timeoutMs, action, note, hr, NowNs() - start);
  return hr;
}

extern "C" MQRT_EXPORT HRESULT MQRT_CALL MQSendMessage(QUEUEHANDLE handle, MQMSGPROPS* messageProps,
                                                       ITransaction* transaction) {
  CallNote note;
  if (!CallLogOn()) return SendCall(handle, messageProps, transaction, &note);
  std::string queue = DescribeHandle(handle);
  uint64_t start = NowNs();
  HRESULT hr = SendCall(handle, messageProps, transaction, &note);
  LogSend(queue, note, hr, NowNs() - start);
  return hr;
}

extern "C" MQRT_EXPORT HRESULT MQRT_CALL MQCloseQueue(QUEUEHANDLE handle) {
  if (!CallLogOn()) return CloseCall(handle);
  std::string queue = DescribeHandle(handle);
  uint64_t start = NowNs();
  HRESULT hr = CloseCall(handle);
  LogClose(queue, hr, NowNs() - start);
  return hr;
}
