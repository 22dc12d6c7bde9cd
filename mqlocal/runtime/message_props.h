// Message properties of MQSendMessage and MQReceiveMessage: every id, type
// code, size and pointer is checked before the queue is touched, and a
// received message is written only within the sizes the caller declared.
#ifndef MQLOCAL_RUNTIME_MESSAGE_PROPS_H
#define MQLOCAL_RUNTIME_MESSAGE_PROPS_H

#include "mqrt/mqrt.h"
#include "store/store.h"

namespace mqlocal {

// Checks a sender's properties and fills *message from them (borrowing the
// caller's body and label). Writes each property's status to aStatus when
// given. Returns the first error, else MQ_INFORMATION_PROPERTY when some
// property was ignored, else MQ_OK. `props` may be null: an empty message.
HRESULT PrepareSend(const MQMSGPROPS* props, OutgoingMessage* message);

// Where a receive writes: the caller's properties, and the capacities they
// declare.
struct ReceiveRequest {
  MQMSGPROPS* props = nullptr;
  uint32_t body_capacity = 0;   // bytes
  uint32_t label_capacity = 0;  // UTF-16 units, terminator included
  bool wants_body = false;
  bool wants_label = false;
};

// The largest message the request's buffers hold.
Store::TakeLimits LimitsOf(const ReceiveRequest& request);

// Checks a receiver's properties before anything is taken off the queue.
// MQ_OK, or the first property's error (aStatus written when given).
HRESULT CheckReceive(MQMSGPROPS* props, ReceiveRequest* request);

// Writes `message` into the receiver's properties. When the body or the
// label does not fit, writes only the real sizes (PROPID_M_BODY_SIZE,
// PROPID_M_LABEL_LEN) and returns MQ_ERROR_BUFFER_OVERFLOW or
// MQ_ERROR_LABEL_BUFFER_TOO_SMALL, so that the message can stay queued.
HRESULT FillReceive(const ReceiveRequest& request, const MessageView& message);

}  // namespace mqlocal

#endif  // MQLOCAL_RUNTIME_MESSAGE_PROPS_H
