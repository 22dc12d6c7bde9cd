/*
 * Receiving one message body, and the rule that says how its bytes are read
 * as text.
 */
#ifndef TAMBRO_QUEUE_RECEIVE_H
#define TAMBRO_QUEUE_RECEIVE_H

#include "mqrt/mqrt.h"

namespace tambro {

/* The body buffer's size and the body capacity declared to the runtime. */
inline constexpr uint32_t BODY_BUFFER_SIZE = 1000000;

/* The result of one receive. It owns its buffer, which is released by
 * release() or when the ReceivedBody goes. The buffer has one zero byte behind
 * the BODY_BUFFER_SIZE bytes declared to the runtime, so that a body filling
 * the whole capacity still ends at a zero byte inside the allocation. */
struct ReceivedBody {
    HRESULT status = MQ_ERROR; /* negative: failure */
    uint8_t* buffer = nullptr; /* BODY_BUFFER_SIZE + 1 bytes, zero where not written */
    uint32_t bodySize = 0;     /* meaningful only when status >= 0 */

    ReceivedBody() = default;
    ReceivedBody(const ReceivedBody&) = delete;
    ReceivedBody& operator=(const ReceivedBody&) = delete;
    ~ReceivedBody() { release(); }

    /* Releases the buffer; safe to call again. */
    void release() noexcept;
};

/* Makes one synchronous receive of the next message on `handle` (null
 * included: the runtime then fails the receive), waiting at most `timeoutMs`,
 * into a fresh zero-filled buffer that `body` takes over at once. Throws
 * std::bad_alloc, before the runtime is called, when no buffer can be had;
 * every failure of the receive itself is left in body.status. */
void receiveBody(QUEUEHANDLE handle, uint32_t timeoutMs, ReceivedBody& body);

/* How the bytes of a received body are read as text. */
enum class BodyKind {
    UTF16LE,   /* little-endian UTF-16 units of the readable size; an odd last byte is left out */
    EIGHT_BIT, /* 8-bit text (modified UTF-8) up to the first zero byte */
};

/* The number of bytes of a successfully received body that may be read: the
 * size the runtime reported, but never more than the buffer holds, should a
 * runtime report more than it was given room for. */
uint32_t readableBodySize(const ReceivedBody& body);

/* The kind of a successfully received body: UTF16LE when its readable part
 * has at least two bytes, a non-zero first byte and a zero second byte;
 * EIGHT_BIT otherwise. Reads no byte beyond the readable size. */
BodyKind bodyKindOf(const ReceivedBody& body);

}  // namespace tambro

#endif  // TAMBRO_QUEUE_RECEIVE_H
