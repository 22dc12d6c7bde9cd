// The message-property record of one receive, as the local runtime's own
// programs make it (mqlocal, the runtime's tests and their helper process):
// the body and its size, the label and its length, priority, delivery and
// message id, each at a named position, with the arrays and buffers they
// point into. It uses the four queue calls only, so it serves a program
// that holds the runtime itself as well as one that loads libmqrt.so.
#ifndef MQLOCAL_CLIENT_RECEIVE_RECORD_H
#define MQLOCAL_CLIENT_RECEIVE_RECORD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "mqrt/mqrt.h"

namespace mqlocal {

class ReceiveRecord {
 public:
  // A record whose body buffer holds `body_capacity` bytes; the default
  // takes any body the runtime accepts. The label buffer always takes the
  // longest label, so no receive through it fails for want of room unless
  // the body is larger than `body_capacity`.
  explicit ReceiveRecord(uint32_t body_capacity = MQ_MAX_MSG_BODY_SIZE);
  ReceiveRecord(const ReceiveRecord&) = delete;  // the record points into itself
  ReceiveRecord& operator=(const ReceiveRecord&) = delete;

  // MQReceiveMessage on `queue` with this record, no cursor and no
  // transaction; its status. The record is made ready anew each time, so
  // one record may serve several receives in turn.
  HRESULT Receive(QUEUEHANDLE queue, uint32_t timeout_ms, uint32_t action = MQ_ACTION_RECEIVE);

  // The values of the last successful receive. body_size() is the size the
  // runtime reported, which after a buffer overflow is larger than the
  // buffer; body() is the bytes received, at most the buffer's.
  uint32_t body_size() const;
  const uint8_t* body_data() const { return body_.data(); }
  std::string body() const;
  // The label, zero-terminated; label_length() counts its units with the
  // terminator, as the runtime reports it.
  const char16_t* label() const { return label_; }
  uint32_t label_length() const;
  uint8_t priority() const;
  uint8_t delivery() const;
  // The message's id, PROPID_M_MSGID_SIZE bytes.
  std::string message_id() const;

 private:
  enum Position : uint32_t { kBody, kBodySize, kLabelLength, kLabel, kPriority, kDelivery, kMessageId, kCount };

  std::vector<uint8_t> body_;
  char16_t label_[MQ_MAX_MSG_LABEL_LEN] = {};
  uint8_t message_id_[PROPID_M_MSGID_SIZE] = {};
  MSGPROPID ids_[kCount] = {};
  MQPROPVARIANT vars_[kCount] = {};
  MQMSGPROPS props_ = {kCount, ids_, vars_, nullptr};
};

}  // namespace mqlocal

#endif  // MQLOCAL_CLIENT_RECEIVE_RECORD_H
