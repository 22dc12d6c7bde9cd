/*
 * Receives one message into a zero-filled block and decides how its bytes read as text.
 * receiveBody points a five-entry property request at that block and at two stack arrays, then
 * keeps only the status and the reported body size. readableBodySize caps that size and bodyKindOf
 * looks at the bytes under the cap, so both belong after a receive whose status is not negative.
 */
#include "queue/receive.h"

#include <new>

#include "platform/memory.h"
#include "queue/message_properties.h"

namespace tambro {

namespace {

/* One zero byte behind the declared capacity bounds the 8-bit conversion. */
constexpr size_t BODY_ALLOCATION_SIZE = size_t{BODY_BUFFER_SIZE} + 1;

/* Positions of the receive request; the body size is read back from its own. */
enum ReceivePosition : uint32_t {
    BODY_POSITION,
    CORRELATION_ID_POSITION,
    BODY_SIZE_POSITION,
    LABEL_LEN_POSITION,
    LABEL_POSITION,
    RECEIVE_PROPERTY_COUNT
};

}  // namespace

// The pointer is cleared before the block goes back, so the destructor after an explicit release
// passes null on instead of the old address.
void ReceivedBody::release() noexcept {
    uint8_t* block = buffer;
    buffer = nullptr;
    platform::releaseZeroedBlock(block, BODY_ALLOCATION_SIZE);
}

void receiveBody(QUEUEHANDLE handle, uint32_t timeoutMs, ReceivedBody& body) {
    body.buffer = static_cast<uint8_t*>(platform::allocateZeroedBlock(BODY_ALLOCATION_SIZE));
    if (body.buffer == nullptr) throw std::bad_alloc();

    uint8_t correlationId[PROPID_M_CORRELATIONID_SIZE] = {};
    MQWCHAR label[MQ_MAX_MSG_LABEL_LEN] = {};
    MSGPROPID ids[MAX_MESSAGE_PROPERTIES] = {};
    MQPROPVARIANT values[MAX_MESSAGE_PROPERTIES] = {};

    ids[BODY_POSITION] = PROPID_M_BODY;
    values[BODY_POSITION].vt = VT_VECTOR | VT_UI1;
    values[BODY_POSITION].caub.pElems = body.buffer;
    values[BODY_POSITION].caub.cElems = BODY_BUFFER_SIZE;

    ids[CORRELATION_ID_POSITION] = PROPID_M_CORRELATIONID;
    values[CORRELATION_ID_POSITION].vt = VT_VECTOR | VT_UI1;
    values[CORRELATION_ID_POSITION].caub.pElems = correlationId;
    values[CORRELATION_ID_POSITION].caub.cElems = sizeof correlationId;

    ids[BODY_SIZE_POSITION] = PROPID_M_BODY_SIZE;
    // VT_NULL marks an entry that the runtime fills in; the size comes back in ulVal.
    values[BODY_SIZE_POSITION].vt = VT_NULL;

    ids[LABEL_LEN_POSITION] = PROPID_M_LABEL_LEN;
    values[LABEL_LEN_POSITION].vt = VT_UI4;
    values[LABEL_LEN_POSITION].ulVal = MQ_MAX_MSG_LABEL_LEN;

    ids[LABEL_POSITION] = PROPID_M_LABEL;
    values[LABEL_POSITION].vt = VT_LPWSTR;
    values[LABEL_POSITION].pwszVal = label;

    MQMSGPROPS request;
    request.cProp = RECEIVE_PROPERTY_COUNT;
    request.aPropID = ids;
    request.aPropVar = values;
    request.aStatus = nullptr;

    body.status = MQReceiveMessage(handle, timeoutMs, MQ_ACTION_RECEIVE, &request, nullptr, nullptr,
                                   nullptr, MQ_NO_TRANSACTION);
    body.bodySize = values[BODY_SIZE_POSITION].ulVal;
}

uint32_t readableBodySize(const ReceivedBody& body) {
    return body.bodySize < BODY_BUFFER_SIZE ? body.bodySize : BODY_BUFFER_SIZE;
}

BodyKind bodyKindOf(const ReceivedBody& body) {
    const uint32_t size = readableBodySize(body);
    const uint8_t* bytes = body.buffer;
    // The size test comes first, so a one-byte body never has its second byte read. The bytes 48
    // 00 give UTF16LE, 6F 6B give EIGHT_BIT.
    return size >= 2 && bytes[0] != 0 && bytes[1] == 0 ? BodyKind::UTF16LE : BodyKind::EIGHT_BIT;
}

}  // namespace tambro
