#include "receive_record.h"

#include <algorithm>

namespace mqlocal {
namespace {

// Puts property `id` of type `vt` at position `at` of the record's arrays,
// its value cleared; returns the value, for the caller to fill in.
MQPROPVARIANT& Put(MSGPROPID* ids, MQPROPVARIANT* vars, uint32_t at, MSGPROPID id, VARTYPE vt) {
  ids[at] = id;
  vars[at] = {};
  vars[at].vt = vt;
  return vars[at];
}

}  // namespace

ReceiveRecord::ReceiveRecord(uint32_t body_capacity) : body_(body_capacity) {}

HRESULT ReceiveRecord::Receive(QUEUEHANDLE queue, uint32_t timeout_ms, uint32_t action) {
  // A receive rewrites the record: the VT_NULL entries get their types and
  // the label length becomes the label's, which would cap the next label.
  Put(ids_, vars_, kBody, PROPID_M_BODY, VT_VECTOR | VT_UI1).caub = {uint32_t(body_.size()), body_.data()};
  Put(ids_, vars_, kBodySize, PROPID_M_BODY_SIZE, VT_NULL);
  Put(ids_, vars_, kLabelLength, PROPID_M_LABEL_LEN, VT_UI4).ulVal = MQ_MAX_MSG_LABEL_LEN;
  Put(ids_, vars_, kLabel, PROPID_M_LABEL, VT_LPWSTR).pwszVal = label_;
  Put(ids_, vars_, kPriority, PROPID_M_PRIORITY, VT_NULL);
  Put(ids_, vars_, kDelivery, PROPID_M_DELIVERY, VT_NULL);
  Put(ids_, vars_, kMessageId, PROPID_M_MSGID, VT_VECTOR | VT_UI1).caub = {sizeof message_id_, message_id_};
  return MQReceiveMessage(queue, timeout_ms, action, &props_, nullptr, nullptr, nullptr, MQ_NO_TRANSACTION);
}

uint32_t ReceiveRecord::body_size() const { return vars_[kBodySize].ulVal; }

std::string ReceiveRecord::body() const {
  size_t size = std::min<size_t>(body_size(), body_.size());
  return std::string(reinterpret_cast<const char*>(body_.data()), size);
}

uint32_t ReceiveRecord::label_length() const { return vars_[kLabelLength].ulVal; }

uint8_t ReceiveRecord::priority() const { return vars_[kPriority].bVal; }

uint8_t ReceiveRecord::delivery() const { return vars_[kDelivery].bVal; }

std::string ReceiveRecord::message_id() const {
  return std::string(reinterpret_cast<const char*>(message_id_), sizeof message_id_);
}

}  // namespace mqlocal
