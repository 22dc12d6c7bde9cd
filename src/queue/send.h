/*
 * Sending one message.
 */
#ifndef TAMBRO_QUEUE_SEND_H
#define TAMBRO_QUEUE_SEND_H

#include "mqrt/mqrt.h"
#include "queue/trace.h"

namespace tambro {

/* The label of every message that sendMessage sends. */
inline constexpr MQWCHAR ACK_LABEL[] = u"ACK MSQ FROM JAVA";

/* Sends one message on `handle` (null included: the runtime then fails the
 * send) outside any transaction, with `label`, the `bodyByteCount` bytes at
 * `bodyBytes` and, when `recoverable`, recoverable delivery; no other
 * property. Prints the profile's send-failed line when the status is negative
 * and returns the status. Allocates nothing and keeps no reference to label
 * or body. */
HRESULT sendBody(QUEUEHANDLE handle, const MQWCHAR* label, const uint8_t* bodyBytes,
                 uint32_t bodyByteCount, bool recoverable, const TraceProfile& profile);

}  // namespace tambro

#endif  // TAMBRO_QUEUE_SEND_H
