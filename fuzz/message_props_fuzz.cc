// MQMSGPROPS records as any caller may hand them to MQSendMessage or
// MQReceiveMessage: random counts, property ids, type codes, sizes and null
// pointers, every array and buffer allocated at exactly the size the record
// declares, so that AddressSanitizer sees any read or write beyond it. A
// receive record the checks accept is then filled with a random message.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "runtime/message_props.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// Type codes that the checks tell apart, and now and then any other.
VARTYPE DrawType(FuzzInput& in) {
  static const VARTYPE kTypes[] = {VT_NULL, VT_UI1, VT_UI2, VT_UI4, VT_LPWSTR, VT_VECTOR | VT_UI1, VT_EMPTY};
  uint8_t pick = in.Byte();
  if (pick < 240) return kTypes[pick % (sizeof kTypes / sizeof kTypes[0])];
  return in.U16();
}

// Mostly the ids the runtime knows (and their neighbours), sometimes any.
MSGPROPID DrawId(FuzzInput& in) {
  uint8_t pick = in.Byte();
  if (pick < 240) return pick % 40;
  return in.U32();
}

// Byte counts around the sizes that matter (0, 20, small bodies), and large
// ones that come with a null pointer, since no buffer that big is made.
uint32_t DrawCount(FuzzInput& in, bool* too_big_for_a_buffer) {
  uint8_t pick = in.Byte();
  *too_big_for_a_buffer = false;
  if (pick < 200) return pick % 48;
  if (pick < 250) return in.U16() % 4096;
  *too_big_for_a_buffer = true;
  return in.U32();
}

struct Record {
  MQMSGPROPS props = {};
  MQMSGPROPS* pointer = &props;
  std::unique_ptr<MSGPROPID[]> ids;
  std::unique_ptr<MQPROPVARIANT[]> values;
  std::unique_ptr<HRESULT[]> statuses;
  std::vector<std::unique_ptr<uint8_t[]>> bytes;
  std::vector<std::unique_ptr<char16_t[]>> texts;
};

// Builds a record from the input. A send's label is zero-terminated within
// its buffer, as a caller's string is; a receive's label buffer holds the
// units that the record's PROPID_M_LABEL_LEN declares (the largest, when it
// declares several).
void Build(FuzzInput& in, bool send, Record* r) {
  uint8_t flags = in.Byte();
  uint32_t count = in.Byte() % 16;
  if (flags & 0x01) {
    r->pointer = nullptr;
    return;
  }
  r->props.cProp = count;
  if (flags & 0x02) r->props.cProp = in.U32();  // arrays left null below
  if (!(flags & 0x04) && !(flags & 0x02)) r->ids.reset(new MSGPROPID[count]);
  if (!(flags & 0x08) && !(flags & 0x02)) r->values.reset(new MQPROPVARIANT[count]());
  if (flags & 0x10) r->statuses.reset(new HRESULT[count > 0 ? count : 1]);
  r->props.aPropID = r->ids.get();
  r->props.aPropVar = r->values.get();
  r->props.aStatus = r->statuses.get();
  if (!r->ids || !r->values) return;

  for (uint32_t i = 0; i < count; ++i) {
    r->ids[i] = DrawId(in);
    r->values[i].vt = DrawType(in);
  }
  uint32_t label_units = 0;
  for (uint32_t i = 0; i < count; ++i) {
    MQPROPVARIANT& v = r->values[i];
    if (r->ids[i] == PROPID_M_LABEL_LEN) {
      v.ulVal = in.Byte() < 200 ? in.Byte() % 255 : in.U16();
      if (v.ulVal > label_units) label_units = v.ulVal;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    MQPROPVARIANT& v = r->values[i];
    bool null_pointer = in.Byte() < 16;
    switch (r->ids[i]) {
      case PROPID_M_LABEL_LEN:
        break;
      case PROPID_M_LABEL: {
        if (null_pointer) break;
        uint32_t n = send ? 1 + in.U16() % 300 : label_units;
        if (n == 0) break;
        r->texts.emplace_back(new char16_t[n]);
        for (uint32_t k = 0; k < n; ++k) r->texts.back()[k] = char16_t(in.Byte() < 8 ? 0 : 'a' + k % 26);
        if (send) r->texts.back()[n - 1] = 0;
        v.pwszVal = r->texts.back().get();
        break;
      }
      default: {
        bool too_big;
        v.caub.cElems = DrawCount(in, &too_big);
        if (null_pointer || too_big) {
          v.caub.pElems = nullptr;
        } else if (v.caub.cElems > 0) {
          r->bytes.emplace_back(new uint8_t[v.caub.cElems]);
          for (uint32_t k = 0; k < v.caub.cElems; ++k) r->bytes.back()[k] = uint8_t(k);
          v.caub.pElems = r->bytes.back().get();
        } else {
          // An empty array still points somewhere, as callers' arrays do.
          r->bytes.emplace_back(new uint8_t[1]);
          v.caub.pElems = r->bytes.back().get();
        }
        // A one-byte or four-byte value shares its words with the count;
        // give it a value of its own now and then. A byte array keeps the
        // count its buffer was made for.
        if (in.Byte() < 64 && v.vt != (VT_VECTOR | VT_UI1)) v.ulVal = in.U32();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const bool send = in.Bit();
  Record record;
  Build(in, send, &record);

  if (send) {
    mqlocal::OutgoingMessage message;
    HRESULT hr = mqlocal::PrepareSend(record.pointer, &message);
    if (hr >= 0) {
      Check(message.label_units < MQ_MAX_MSG_LABEL_LEN);
      Check(message.body_size <= MQ_MAX_MSG_BODY_SIZE);
      Check(message.body != nullptr || message.body_size == 0);
      Check(message.priority <= MQ_MAX_PRIORITY);
    }
    return 0;
  }

  mqlocal::ReceiveRequest request;
  if (mqlocal::CheckReceive(record.pointer, &request) < 0) return 0;

  // A stored message of random sizes and contents.
  uint32_t body_size = in.U16() % 6000;
  uint32_t label_units = in.U16() % 300;
  std::vector<uint8_t> body(body_size + 1, 0x5A);
  std::vector<char16_t> label(label_units + 1, u'L');
  uint8_t ids[PROPID_M_MSGID_SIZE] = {1, 2, 3};
  mqlocal::MessageView m = {};
  m.body = body.data();
  m.body_size = body_size;
  m.label_bytes = reinterpret_cast<const uint8_t*>(label.data());
  m.label_units = label_units;
  m.message_id = ids;
  m.correlation_id = ids;
  m.priority = in.Byte() % 8;
  m.delivery = in.Bit();
  HRESULT hr = mqlocal::FillReceive(request, m);
  Check(hr == MQ_OK || hr == MQ_ERROR_BUFFER_OVERFLOW || hr == MQ_ERROR_LABEL_BUFFER_TOO_SMALL);
  return 0;
}
