/*
 * Stands in for the queue runtime by logging calls and answering as a test has scripted. The four
 * runtime functions each lock the shared state, record their arguments, look up the behaviour set
 * for them, and then throw or return, with the record logged either way. Open puts a handle in the
 * open set and close takes it out; send and receive check that set before they return a scripted
 * status. A receive that goes through also copies the stored delivery into the caller's buffers.
 */
#include "fake_runtime.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace fakemq {

namespace {

struct State {
    std::mutex lock;
    std::vector<RecordedCall> calls;
    // Indexed by the numeric value of Function, so the length must match the number of its
    // enumerators.
    Behaviour behaviours[4];
    Delivery delivery;
    std::set<QUEUEHANDLE> open;
    // Starts above zero so that no handle is null, and rises by 0x10 for each successful open:
    // 0x1000, 0x1010, 0x1020.
    uintptr_t nextHandle = 0x1000;
};

State& state() {
    static State instance;
    return instance;
}

Behaviour& behaviourOf(State& s, Function function) {
    return s.behaviours[static_cast<int>(function)];
}

std::u16string textOf(const MQWCHAR* text) {
    return text == nullptr ? std::u16string() : std::u16string(text);
}

// Runs before any delivery, so the record shows what the caller passed in, not what was written
// back. The number fields are copied whatever vt says. readTexts is false on receive, where the
// label buffer is output and may not yet hold a terminator.
void recordProperties(RecordedCall& call, const MQMSGPROPS* props, bool readTexts) {
    call.propsNull = props == nullptr;
    if (props == nullptr) return;
    call.cProp = props->cProp;
    call.statusArrayNull = props->aStatus == nullptr;
    for (uint32_t i = 0; i < props->cProp; ++i) {
        const MQPROPVARIANT& value = props->aPropVar[i];
        RecordedProperty property;
        property.id = props->aPropID[i];
        property.vt = value.vt;
        property.bVal = value.bVal;
        property.ulVal = value.ulVal;
        if (value.vt == (VT_VECTOR | VT_UI1)) {
            property.address = value.caub.pElems;
            property.cElems = value.caub.cElems;
            if (value.caub.pElems != nullptr)
                property.bytes.assign(value.caub.pElems, value.caub.pElems + value.caub.cElems);
        } else if (value.vt == VT_LPWSTR) {
            property.address = value.pwszVal;
            if (readTexts) property.text = textOf(value.pwszVal);
        }
        call.properties.push_back(std::move(property));
    }
}

MQPROPVARIANT* findProperty(MQMSGPROPS* props, MSGPROPID id) {
    for (uint32_t i = 0; i < props->cProp; ++i)
        if (props->aPropID[i] == id) return &props->aPropVar[i];
    return nullptr;
}

/* Writes the delivery into the caller's buffers, never past a declared size. */
HRESULT deliver(MQMSGPROPS* props, const Delivery& delivery, HRESULT scripted) {
    // The reported size is by default that of the full body, not of the part that fitted: a
    // 10-byte body with room for 4 writes 4 bytes, reports 10 and turns MQ_OK into
    // MQ_ERROR_BUFFER_OVERFLOW. A scripted status other than MQ_OK is kept.
    const uint32_t size =
        delivery.reportSize ? delivery.reportedSize : static_cast<uint32_t>(delivery.body.size());
    HRESULT status = scripted;
    if (MQPROPVARIANT* body = findProperty(props, PROPID_M_BODY)) {
        const size_t room = body->caub.cElems;
        if (delivery.body.size() > room && scripted == MQ_OK) status = MQ_ERROR_BUFFER_OVERFLOW;
        const size_t written = std::min(room, delivery.body.size());
        if (written > 0) std::memcpy(body->caub.pElems, delivery.body.data(), written);
    }
    if (MQPROPVARIANT* bodySize = findProperty(props, PROPID_M_BODY_SIZE)) {
        bodySize->vt = VT_UI4;
        bodySize->ulVal = size;
    }
    if (MQPROPVARIANT* label = findProperty(props, PROPID_M_LABEL)) {
        MQPROPVARIANT* labelLen = findProperty(props, PROPID_M_LABEL_LEN);
        // The length property is read as the capacity in units, terminator included, then
        // overwritten with the length used. The text "label" needs 6: with 6 it is written and 6
        // reported, with 5 neither buffer nor length is touched.
        const size_t room = labelLen != nullptr ? labelLen->ulVal : 0;
        if (delivery.label.size() + 1 <= room) {
            std::copy(delivery.label.begin(), delivery.label.end(), label->pwszVal);
            label->pwszVal[delivery.label.size()] = 0;
            labelLen->ulVal = static_cast<uint32_t>(delivery.label.size() + 1);
        }
    }
    return status;
}

}  // namespace

// nextHandle is not rewound, so a handle kept from before the reset is never mistaken for one
// opened after it.
void reset() {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.calls.clear();
    for (Behaviour& behaviour : s.behaviours) behaviour = Behaviour();
    s.delivery = Delivery();
    s.open.clear();
}

void setBehaviour(Function function, Behaviour behaviour) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    behaviourOf(s, function) = behaviour;
}

void setDelivery(Delivery delivery) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.delivery = std::move(delivery);
}

// Refers to the live log: a further runtime call can move its entries and reset empties it, so
// copy what must outlast either.
const std::vector<RecordedCall>& calls() {
    return state().calls;
}

std::vector<RecordedCall> callsOf(Function function) {
    std::vector<RecordedCall> found;
    for (const RecordedCall& call : state().calls)
        if (call.function == function) found.push_back(call);
    return found;
}

std::vector<Function> sequence() {
    std::vector<Function> functions;
    for (const RecordedCall& call : state().calls) functions.push_back(call.function);
    return functions;
}

int openHandles() {
    return static_cast<int>(state().open.size());
}

}  // namespace fakemq

using namespace fakemq;

extern "C" {

HRESULT MQRT_CALL MQOpenQueue(const MQWCHAR* formatName, uint32_t access, uint32_t shareMode,
                              QUEUEHANDLE* handle) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    RecordedCall call;
    call.function = Function::OPEN;
    call.formatName = textOf(formatName);
    call.access = access;
    call.shareMode = shareMode;
    const Behaviour behaviour = behaviourOf(s, Function::OPEN);
    if (behaviour.throws) {
        s.calls.push_back(call);
        throw InjectedFault();
    }
    // Any non-negative status counts as success, not just MQ_OK; on failure the caller's handle is
    // left as it was.
    if (behaviour.status >= 0) {
        QUEUEHANDLE opened = reinterpret_cast<QUEUEHANDLE>(s.nextHandle);
        s.nextHandle += 0x10;
        s.open.insert(opened);
        *handle = opened;
        call.handle = opened;
    }
    call.status = behaviour.status;
    s.calls.push_back(call);
    return behaviour.status;
}

HRESULT MQRT_CALL MQReceiveMessage(QUEUEHANDLE handle, uint32_t timeoutMs, uint32_t action,
                                   MQMSGPROPS* messageProps, MQOVERLAPPED* overlapped,
                                   PMQRECEIVECALLBACK callback, MQHANDLE cursor,
                                   ITransaction* transaction) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    RecordedCall call;
    call.function = Function::RECEIVE;
    call.handle = handle;
    call.timeoutMs = timeoutMs;
    call.action = action;
    call.overlappedNull = overlapped == nullptr;
    call.callbackNull = callback == nullptr;
    call.cursorNull = cursor == nullptr;
    call.transactionNull = transaction == nullptr;
    recordProperties(call, messageProps, false);
    const Behaviour behaviour = behaviourOf(s, Function::RECEIVE);
    // The scripted throw comes before the handle check, so it happens even for a handle that is
    // not open.
    if (behaviour.throws) {
        s.calls.push_back(call);
        throw InjectedFault();
    }
    HRESULT status = behaviour.status;
    if (s.open.count(handle) == 0) {
        status = MQ_ERROR_INVALID_HANDLE;
    } else if (status >= 0 || status == MQ_ERROR_BUFFER_OVERFLOW) {
        // A scripted MQ_ERROR_BUFFER_OVERFLOW still delivers, so the caller can read the size it
        // needs; other failures leave the buffers alone. The delivery is not used up, so the next
        // receive gets it again.
        if (messageProps != nullptr) status = deliver(messageProps, s.delivery, status);
    }
    call.status = status;
    s.calls.push_back(call);
    return status;
}

HRESULT MQRT_CALL MQSendMessage(QUEUEHANDLE handle, MQMSGPROPS* messageProps,
                                ITransaction* transaction) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    RecordedCall call;
    call.function = Function::SEND;
    call.handle = handle;
    call.transactionNull = transaction == nullptr;
    recordProperties(call, messageProps, true);
    const Behaviour behaviour = behaviourOf(s, Function::SEND);
    if (behaviour.throws) {
        s.calls.push_back(call);
        throw InjectedFault();
    }
    call.status = s.open.count(handle) == 0 ? MQ_ERROR_INVALID_HANDLE : behaviour.status;
    s.calls.push_back(call);
    return call.status;
}

HRESULT MQRT_CALL MQCloseQueue(QUEUEHANDLE handle) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    RecordedCall call;
    call.function = Function::CLOSE;
    call.handle = handle;
    const Behaviour behaviour = behaviourOf(s, Function::CLOSE);
    /* A close that throws has still closed the handle, as a close that
     * faults late would have. */
    const bool wasOpen = s.open.erase(handle) != 0;
    if (behaviour.throws) {
        s.calls.push_back(call);
        throw InjectedFault();
    }
    // A scripted failure is returned only after the handle has left the open set, so closing it
    // again gives MQ_ERROR_INVALID_HANDLE.
    call.status = wasOpen ? behaviour.status : MQ_ERROR_INVALID_HANDLE;
    s.calls.push_back(call);
    return call.status;
}

}  // extern "C"
