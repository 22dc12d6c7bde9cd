/*
 * Checks the property arrays callers pass to send and receive, and moves values between them and
 * the runtime's own message structures. PrepareSend gathers a sender's properties into an
 * OutgoingMessage. A receive takes three steps: CheckReceive validates the array and records the
 * buffer sizes, LimitsOf turns those into limits for the store, and FillReceive writes the message
 * out. FillReceive trusts the types, pointers and sizes CheckReceive passed, so it must run only
 * after that succeeded and with the array unchanged. Each check yields a status per property and
 * one merged result.
 */
#include "runtime/message_props.h"

#include <cstring>

namespace mqlocal {
namespace {

constexpr VARTYPE kByteVector = VT_VECTOR | VT_UI1;

// The status array is optional; without it the caller learns only the merged result.
void SetStatus(const MQMSGPROPS* props, uint32_t i, HRESULT hr) {
  if (props->aStatus != nullptr) props->aStatus[i] = hr;
}

// Keeps the first error, or else the first warning.
void Merge(HRESULT* overall, HRESULT hr) {
  // Once an error is held nothing replaces it. Statuses of ignored, wrong type, wrong value, in
  // that order, end as wrong type: the error displaces the warning, and the second error is
  // dropped.
  if (*overall < 0) return;
  if (hr < 0 || (hr > 0 && *overall == MQ_OK)) *overall = hr;
}

// Checks one property of a sender and takes its value into *m.
HRESULT CheckSendProperty(MSGPROPID id, const MQPROPVARIANT& v, OutgoingMessage* m) {
  switch (id) {
    case PROPID_M_LABEL: {
      if (v.vt != VT_LPWSTR) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      if (v.pwszVal == nullptr) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      // Up to the first zero unit, reading no further than a label may be long.
      uint32_t n = 0;
      while (n < MQ_MAX_MSG_LABEL_LEN && v.pwszVal[n] != 0) ++n;
      // The limit counts the terminator, so the longest label accepted has MQ_MAX_MSG_LABEL_LEN -
      // 1 units. Reaching the limit means no zero was found in the units read.
      if (n >= MQ_MAX_MSG_LABEL_LEN) return MQ_ERROR_LABEL_TOO_LONG;
      m->label = v.pwszVal;
      m->label_units = n;
      return MQ_OK;
    }
    case PROPID_M_BODY:
      if (v.vt != kByteVector) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      if (v.caub.cElems > MQ_MAX_MSG_BODY_SIZE) return MQ_ERROR_INSUFFICIENT_RESOURCES;
      // A null pointer with a count of zero is a valid empty body; only a null that claims bytes
      // is refused.
      if (v.caub.pElems == nullptr && v.caub.cElems != 0) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      m->body = v.caub.pElems;
      m->body_size = v.caub.cElems;
      return MQ_OK;
    case PROPID_M_CORRELATIONID:
      if (v.vt != kByteVector) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      // The size must match exactly, since the copy below reads that many bytes from the caller's
      // buffer.
      if (v.caub.cElems != PROPID_M_CORRELATIONID_SIZE) return MQ_ERROR_ILLEGAL_PROPERTY_SIZE;
      if (v.caub.pElems == nullptr) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      std::memcpy(m->correlation_id, v.caub.pElems, PROPID_M_CORRELATIONID_SIZE);
      return MQ_OK;
    case PROPID_M_PRIORITY:
      if (v.vt != VT_UI1) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      if (v.bVal > MQ_MAX_PRIORITY) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      m->priority = v.bVal;
      return MQ_OK;
    case PROPID_M_DELIVERY:
      if (v.vt != VT_UI1) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      if (v.bVal != MQMSG_DELIVERY_EXPRESS && v.bVal != MQMSG_DELIVERY_RECOVERABLE) {
        return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      }
      m->delivery = v.bVal;
      return MQ_OK;
    case PROPID_M_APPSPECIFIC:
      if (v.vt != VT_UI4) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      m->app_specific = v.ulVal;
      return MQ_OK;
    case PROPID_M_BODY_TYPE:
      if (v.vt != VT_UI4) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      m->body_type = v.ulVal;
      return MQ_OK;
    // Set by the runtime or meaningful on receive only.
    case PROPID_M_CLASS:
    case PROPID_M_MSGID:
    case PROPID_M_BODY_SIZE:
    case PROPID_M_LABEL_LEN:
    case PROPID_M_SENTTIME:
    case PROPID_M_ARRIVEDTIME:
      // A warning, not an error: the value is not taken into *m, and the property alone does not
      // make the send fail.
      return MQ_INFORMATION_PROPERTY_IGNORED;
    default:
      return MQ_ERROR_ILLEGAL_PROPID;
  }
}

// Checks one property of a receiver: its type code (VT_NULL where the
// runtime may choose it) and the buffers it declares.
HRESULT CheckReceiveProperty(MSGPROPID id, const MQPROPVARIANT& v, ReceiveRequest* r) {
  switch (id) {
    case PROPID_M_BODY:
      if (v.vt != kByteVector) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      if (v.caub.pElems == nullptr && v.caub.cElems != 0) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      // A null buffer with no bytes is allowed and gives capacity 0, which only an empty body
      // fits.
      r->body_capacity = v.caub.pElems == nullptr ? 0 : v.caub.cElems;
      return MQ_OK;
    case PROPID_M_LABEL:
      if (v.vt != VT_LPWSTR) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      if (v.pwszVal == nullptr) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      // The pointer says nothing about the room behind it; that comes from PROPID_M_LABEL_LEN, and
      // CheckReceive insists on having both.
      return MQ_OK;
    case PROPID_M_LABEL_LEN:
      if (v.vt != VT_UI4) return MQ_ERROR_ILLEGAL_PROPERTY_VT;  // an input: the caller sets it
      r->label_capacity = v.ulVal;
      return MQ_OK;
    case PROPID_M_MSGID:
    case PROPID_M_CORRELATIONID:
      // Only into the caller's own 20 bytes: this runtime allocates nothing
      // that the caller would have to free.
      if (v.vt != kByteVector) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
      if (v.caub.cElems != PROPID_M_MSGID_SIZE) return MQ_ERROR_ILLEGAL_PROPERTY_SIZE;
      if (v.caub.pElems == nullptr) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      return MQ_OK;
    case PROPID_M_PRIORITY:
    case PROPID_M_DELIVERY:
      // VT_NULL is accepted because FillReceive sets the type code together with the value.
      return (v.vt == VT_UI1 || v.vt == VT_NULL) ? MQ_OK : MQ_ERROR_ILLEGAL_PROPERTY_VT;
    case PROPID_M_CLASS:
      return (v.vt == VT_UI2 || v.vt == VT_NULL) ? MQ_OK : MQ_ERROR_ILLEGAL_PROPERTY_VT;
    case PROPID_M_BODY_SIZE:
    case PROPID_M_APPSPECIFIC:
    case PROPID_M_BODY_TYPE:
    case PROPID_M_SENTTIME:
    case PROPID_M_ARRIVEDTIME:
      return (v.vt == VT_UI4 || v.vt == VT_NULL) ? MQ_OK : MQ_ERROR_ILLEGAL_PROPERTY_VT;
    default:
      return MQ_ERROR_ILLEGAL_PROPID;
  }
}

void SetUi4(MQPROPVARIANT* v, uint32_t value) {
  v->vt = VT_UI4;
  v->ulVal = value;
}

void SetUi1(MQPROPVARIANT* v, uint8_t value) {
  v->vt = VT_UI1;
  v->bVal = value;
}

// Units a label needs with its terminator; an empty label needs none when
// the caller declared no room.
uint32_t LabelUnitsNeeded(const ReceiveRequest& r, const MessageView& m) {
  // A 5-unit label needs 6. An empty label needs 1 when there is room declared, but 0 when the
  // capacity is 0, so that it still fits.
  if (m.label_units == 0 && r.label_capacity == 0) return 0;
  return m.label_units + 1;
}

}  // namespace

// Resets *m first, so a call without properties yields a message of defaults. On an error *m may
// be partly filled and must not be sent.
HRESULT PrepareSend(const MQMSGPROPS* props, OutgoingMessage* m) {
  *m = OutgoingMessage();
  if (props == nullptr || props->cProp == 0) return MQ_OK;
  if (props->aPropID == nullptr || props->aPropVar == nullptr) return MQ_ERROR_INVALID_PARAMETER;
  HRESULT overall = MQ_OK;
  for (uint32_t i = 0; i < props->cProp; ++i) {
    // The loop goes on after an error, so that each property gets its own status.
    HRESULT hr = CheckSendProperty(props->aPropID[i], props->aPropVar[i], m);
    SetStatus(props, i, hr);
    Merge(&overall, hr);
  }
  // Whichever warning came first, the caller sees this general one and finds the particular one in
  // aStatus.
  if (overall > 0) overall = MQ_INFORMATION_PROPERTY;
  return overall;
}

// Validates a receive before any message is looked at, and keeps the caller's array in *r for
// FillReceive, so the array must outlive the request.
HRESULT CheckReceive(MQMSGPROPS* props, ReceiveRequest* r) {
  *r = ReceiveRequest();
  r->props = props;
  if (props == nullptr || props->cProp == 0) return MQ_OK;
  if (props->aPropID == nullptr || props->aPropVar == nullptr) return MQ_ERROR_INVALID_PARAMETER;
  HRESULT overall = MQ_OK;
  bool wants_label = false, has_label_len = false;
  uint32_t label_index = 0;
  bool has_body_buffer = false;
  for (uint32_t i = 0; i < props->cProp; ++i) {
    // A body or label length given twice: every body buffer gets the same
    // bytes and every label buffer the same label, so the smaller size
    // declared bounds them all.
    uint32_t body_so_far = r->body_capacity, label_so_far = r->label_capacity;
    HRESULT hr = CheckReceiveProperty(props->aPropID[i], props->aPropVar[i], r);
    if (props->aPropID[i] == PROPID_M_BODY) {
      // The check has just overwritten the capacity, hence the saved value. Buffers of 40 and then
      // 100 bytes give 100 here, and 40 is put back; in the other order 40 stands already.
      if (has_body_buffer && body_so_far < r->body_capacity) r->body_capacity = body_so_far;
      has_body_buffer = true;
    }
    // The first length given stands as it is: has_label_len is still false, so the field's initial
    // value is not mistaken for a caller's size.
    if (props->aPropID[i] == PROPID_M_LABEL_LEN && has_label_len && label_so_far < r->label_capacity) {
      r->label_capacity = label_so_far;
    }
    SetStatus(props, i, hr);
    Merge(&overall, hr);
    if (props->aPropID[i] == PROPID_M_LABEL) {
      wants_label = true;
      label_index = i;
    }
    if (props->aPropID[i] == PROPID_M_BODY) r->wants_body = true;
    if (props->aPropID[i] == PROPID_M_LABEL_LEN) has_label_len = true;
  }
  // Without its length the label buffer's size is unknown, so nothing may be written to it.
  if (overall == MQ_OK && wants_label && !has_label_len) {
    // Replaces the MQ_OK set in the loop. If several labels were given, the last one is marked.
    SetStatus(props, label_index, MQ_ERROR_INSUFFICIENT_PROPERTIES);
    overall = MQ_ERROR_INSUFFICIENT_PROPERTIES;
  }
  r->wants_label = wants_label;
  return overall;
}

// Expresses the caller's buffers as the largest message that fits them, in agreement with
// FillReceive's own test: a label capacity of 10 allows 9 units, and such a label needs 10. A
// property not asked for leaves its limit at the default.
Store::TakeLimits LimitsOf(const ReceiveRequest& r) {
  Store::TakeLimits limits;
  if (r.wants_body) limits.max_body_bytes = r.body_capacity;
  // The terminator takes one unit; with no room at all only an empty label fits.
  if (r.wants_label) limits.max_label_units = r.label_capacity == 0 ? 0 : r.label_capacity - 1;
  return limits;
}

// Works in two passes: sizes are compared first and values written after, so a message that does
// not fit leaves the body and label buffers untouched, whatever the order of the properties.
HRESULT FillReceive(const ReceiveRequest& r, const MessageView& m) {
  MQMSGPROPS* props = r.props;
  if (props == nullptr || props->cProp == 0) return MQ_OK;
  uint32_t label_needed = LabelUnitsNeeded(r, m);
  HRESULT overflow = MQ_OK;
  bool asks_body = false, asks_label = false;
  for (uint32_t i = 0; i < props->cProp; ++i) {
    asks_body |= props->aPropID[i] == PROPID_M_BODY;
    asks_label |= props->aPropID[i] == PROPID_M_LABEL;
  }
  // When both are too small the body's error is returned, yet the loop below still marks the
  // label's status as well.
  if (asks_body && m.body_size > r.body_capacity) {
    overflow = MQ_ERROR_BUFFER_OVERFLOW;
  } else if (asks_label && label_needed > r.label_capacity) {
    overflow = MQ_ERROR_LABEL_BUFFER_TOO_SMALL;
  }

  if (overflow != MQ_OK) {
    // Only the real sizes, so that the caller can retry with larger buffers.
    for (uint32_t i = 0; i < props->cProp; ++i) {
      MQPROPVARIANT* v = &props->aPropVar[i];
      switch (props->aPropID[i]) {
        case PROPID_M_BODY_SIZE:
          SetUi4(v, m.body_size);
          break;
        case PROPID_M_LABEL_LEN:
          // Includes the terminator, so the caller can allocate this many units and pass the same
          // number back as the capacity.
          SetUi4(v, label_needed);
          break;
        case PROPID_M_BODY:
          if (m.body_size > r.body_capacity) SetStatus(props, i, MQ_ERROR_BUFFER_OVERFLOW);
          break;
        case PROPID_M_LABEL:
          if (label_needed > r.label_capacity) SetStatus(props, i, MQ_ERROR_LABEL_BUFFER_TOO_SMALL);
          break;
        default:
          break;
      }
    }
    return overflow;
  }

  for (uint32_t i = 0; i < props->cProp; ++i) {
    MQPROPVARIANT* v = &props->aPropVar[i];
    switch (props->aPropID[i]) {
      case PROPID_M_BODY:
        // An empty body may come with a null buffer, which memcpy must not be given even for zero
        // bytes.
        if (m.body_size > 0) std::memcpy(v->caub.pElems, m.body, m.body_size);
        break;
      case PROPID_M_BODY_SIZE:
        SetUi4(v, m.body_size);
        break;
      case PROPID_M_LABEL:
        // Zero means the caller declared no room, so not even the terminator may be written.
        // Otherwise the terminator's index, label_units, lies within the capacity, as label_units
        // + 1 passed the test above.
        if (label_needed > 0) {
          if (m.label_units > 0) std::memcpy(v->pwszVal, m.label_bytes, m.label_units * sizeof(char16_t));
          v->pwszVal[m.label_units] = 0;
        }
        break;
      case PROPID_M_LABEL_LEN:
        // This overwrites the capacity the caller passed in. After a 5-unit label it holds 6, so
        // an array used again needs its real buffer length set anew, or the next receive is
        // limited to 6 units.
        SetUi4(v, label_needed);
        break;
      case PROPID_M_MSGID:
        // No size test is needed here: CheckReceive refused buffers of another length and null
        // ones.
        std::memcpy(v->caub.pElems, m.message_id, PROPID_M_MSGID_SIZE);
        break;
      case PROPID_M_CORRELATIONID:
        std::memcpy(v->caub.pElems, m.correlation_id, PROPID_M_CORRELATIONID_SIZE);
        break;
      case PROPID_M_PRIORITY:
        SetUi1(v, m.priority);
        break;
      case PROPID_M_DELIVERY:
        SetUi1(v, m.delivery);
        break;
      case PROPID_M_CLASS:
        v->vt = VT_UI2;
        v->uiVal = 0;  // a normal message
        break;
      case PROPID_M_APPSPECIFIC:
        SetUi4(v, m.app_specific);
        break;
      case PROPID_M_BODY_TYPE:
        SetUi4(v, m.body_type);
        break;
      case PROPID_M_SENTTIME:
        SetUi4(v, m.sent_time);
        break;
      case PROPID_M_ARRIVEDTIME:
        SetUi4(v, m.arrived_time);
        break;
      default:
        break;
    }
  }
  // The statuses are left as CheckReceive set them.
  return MQ_OK;
}

}  // namespace mqlocal
