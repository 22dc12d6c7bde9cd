/*
 * The library's receive and its body-kind rule over random bodies and
 * reported sizes: a runtime stand-in writes the fuzzer's bytes into the
 * library's buffer (optionally filling all of it, with no zero byte) and
 * reports any size at all. Whatever the runtime did, the readable size stays
 * within the buffer, a UTF-16 body's units and an 8-bit body's text up to its
 * first zero byte lie inside the allocation, and the kind never calls for a
 * UTF-16 reading of fewer than two bytes.
 */
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <new>

#include "fuzz_input.h"
#include "platform/memory.h"
#include "queue/receive.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

/* The body the runtime stand-in delivers. */
struct Delivery {
  HRESULT status;
  uint32_t reportedSize;
  bool fillWholeBuffer;
  uint8_t fillByte;
  const uint8_t* bytes;
  size_t byteCount;
};

Delivery g_delivery;
const uint8_t* g_buffer = nullptr; /* what the library declared to the runtime */
uint32_t g_capacity = 0;
size_t g_written = 0; /* bytes the stand-in wrote */

const uint8_t* g_allocation = nullptr;
size_t g_allocationSize = 0;

/* A read that a body's kind calls for: inside the body's allocation. */
void checkInsideAllocation(const void* start, size_t bytes) {
  const uint8_t* p = static_cast<const uint8_t*>(start);
  Check(p >= g_allocation && bytes <= g_allocationSize && size_t(p - g_allocation) <= g_allocationSize - bytes);
}

/* Checks what a reading of the body as its kind would touch: the UTF-16
 * units of the readable size, or the bytes up to the first zero, each
 * checked before it is read. */
void checkReadWithinBuffer(const tambro::ReceivedBody& body) {
  Check(body.buffer == g_buffer);
  const uint32_t size = tambro::readableBodySize(body);
  /* Never more than the buffer, and the size as reported when it fits. */
  Check(size <= g_capacity);
  Check(size == (g_delivery.reportedSize < g_capacity ? g_delivery.reportedSize : g_capacity));
  if (tambro::bodyKindOf(body) == tambro::BodyKind::UTF16LE) {
    Check(size >= 2);
    checkInsideAllocation(body.buffer, size_t(size / 2) * 2);
    return;
  }
  size_t n = 0;
  for (;; ++n) {
    checkInsideAllocation(body.buffer + n, 1);
    if (body.buffer[n] == 0) break;
  }
  Check(n <= g_capacity);
}

}  // namespace

/* The body buffer, from the heap so that AddressSanitizer guards its ends. */
namespace platform {
void* allocateZeroedBlock(size_t bytes) noexcept {
  void* block = calloc(1, bytes);
  g_allocation = static_cast<const uint8_t*>(block);
  g_allocationSize = bytes;
  return block;
}
void releaseZeroedBlock(void* block, size_t) noexcept { free(block); }
}  // namespace platform

/* A runtime that honours the declared capacity but reports whatever size
 * the fuzzer chose. */
extern "C" HRESULT MQRT_CALL MQReceiveMessage(QUEUEHANDLE, uint32_t, uint32_t, MQMSGPROPS* props, MQOVERLAPPED*,
                                              PMQRECEIVECALLBACK, MQHANDLE, ITransaction*) {
  for (uint32_t i = 0; i < props->cProp; ++i) {
    MQPROPVARIANT& v = props->aPropVar[i];
    switch (props->aPropID[i]) {
      case PROPID_M_BODY: {
        g_buffer = v.caub.pElems;
        g_capacity = v.caub.cElems;
        size_t n = g_delivery.byteCount < g_capacity ? g_delivery.byteCount : g_capacity;
        if (g_delivery.fillWholeBuffer) {
          std::memset(v.caub.pElems, g_delivery.fillByte, g_capacity);
          g_written = g_capacity;
        } else {
          g_written = n;
        }
        if (n > 0) std::memcpy(v.caub.pElems, g_delivery.bytes, n);
        break;
      }
      case PROPID_M_BODY_SIZE:
        v.vt = VT_UI4;
        v.ulVal = g_delivery.reportedSize;
        break;
      default:
        break;
    }
  }
  return g_delivery.status;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  uint8_t flags = in.Byte();
  g_delivery.fillWholeBuffer = flags & 1;
  g_delivery.fillByte = in.Byte();
  g_delivery.status = (flags & 2) ? MQ_ERROR_IO_TIMEOUT : (flags & 4) ? MQ_INFORMATION_PROPERTY : MQ_OK;
  uint8_t sizeKind = in.Byte();
  uint32_t sizeValue = in.U32();
  g_delivery.bytes = in.Rest();
  g_delivery.byteCount = in.Remaining();
  /* The size as a truthful runtime reports it, or any other. */
  uint32_t truthful = g_delivery.fillWholeBuffer ? tambro::BODY_BUFFER_SIZE : uint32_t(g_delivery.byteCount);
  g_delivery.reportedSize = (sizeKind & 1) ? sizeValue : truthful;

  g_buffer = nullptr;
  tambro::ReceivedBody body;
  tambro::receiveBody(nullptr, 0, body);
  Check(g_buffer != nullptr && g_capacity == tambro::BODY_BUFFER_SIZE);
  if (body.status >= 0) checkReadWithinBuffer(body);
  return 0;
}
