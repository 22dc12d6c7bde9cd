/*
 * Builds a property list on the stack, sends it in one synchronous call and prints a line when the
 * returned status is negative. The runtime gets pointers to the caller's label and body, so both
 * must stay alive until the call returns.
 */
#include "queue/send.h"

#include "queue/message_properties.h"

namespace tambro {

HRESULT sendBody(QUEUEHANDLE handle, const MQWCHAR* label, const uint8_t* bodyBytes,
                 uint32_t bodyByteCount, bool recoverable, const TraceProfile& profile) {
    MSGPROPID ids[MAX_MESSAGE_PROPERTIES] = {};
    MQPROPVARIANT values[MAX_MESSAGE_PROPERTIES] = {};
    HRESULT statuses[MAX_MESSAGE_PROPERTIES] = {};
    uint32_t count = 0;

    /* The runtime reads both through non-const pointers but never writes. */
    ids[count] = PROPID_M_LABEL;
    values[count].vt = VT_LPWSTR;
    values[count].pwszVal = const_cast<MQWCHAR*>(label);
    ++count;

    ids[count] = PROPID_M_BODY;
    values[count].vt = VT_VECTOR | VT_UI1;
    values[count].caub.cElems = bodyByteCount;
    values[count].caub.pElems = const_cast<uint8_t*>(bodyBytes);
    ++count;

    // The optional entry comes last, so count, which becomes cProp, is 2 without it and 3 with it.
    if (recoverable) {
        ids[count] = PROPID_M_DELIVERY;
        values[count].vt = VT_UI1;
        values[count].bVal = MQMSG_DELIVERY_RECOVERABLE;
        ++count;
    }

    MQMSGPROPS message;
    message.cProp = count;
    message.aPropID = ids;
    message.aPropVar = values;
    message.aStatus = statuses;

    const HRESULT status = MQSendMessage(handle, &message, MQ_NO_TRANSACTION);
    if (status < 0) printTraceLine(profile.sendFailed);
    return status;
}

}  // namespace tambro
