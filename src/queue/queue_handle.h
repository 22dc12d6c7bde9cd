/*
 * Opening and closing the one queue of a call.
 */
#ifndef TAMBRO_QUEUE_QUEUE_HANDLE_H
#define TAMBRO_QUEUE_QUEUE_HANDLE_H

#include "mqrt/mqrt.h"
#include "queue/trace.h"

namespace tambro {

/* The queue of one call, owned by the entry point's frame so that its caught
 * path can tell whether a close is still owed. */
struct CallQueue {
    QUEUEHANDLE handle = nullptr; /* null until an open succeeds */
    bool closePending = false;    /* openQueue was called and closeQueue not yet */
};

/* Prints `welcome` (null: nothing) and the profile's opening line, flushed
 * together, opens `formatName` with `access` and `shareMode`, and prints the
 * open-failed line when the status is negative. Leaves the handle in `queue`
 * (null after a failure) with a close pending, whatever the outcome, and
 * returns the status. */
HRESULT openQueue(const char* welcome, const MQWCHAR* formatName, uint32_t access,
                  uint32_t shareMode, const TraceProfile& profile, CallQueue& queue);

/* Closes the queue of the call, a null handle included, and ignores the
 * status. The pending close is cleared first, so a call never closes its
 * queue twice, even when the close itself ends the call early. */
void closeQueue(CallQueue& queue);

}  // namespace tambro

#endif  // TAMBRO_QUEUE_QUEUE_HANDLE_H
