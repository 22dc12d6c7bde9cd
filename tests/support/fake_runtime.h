/*
 * A recording fake of the message queuing runtime: defines MQOpenQueue,
 * MQReceiveMessage, MQSendMessage and MQCloseQueue for a test executable
 * linked with it in place of the real runtime. Every call is recorded with a
 * deep copy of its arguments as they were at the time of the call (the
 * property record included), and each function can be told what to do:
 * return a status of the test's choosing, deliver a body, or throw a C++
 * exception. Plain C++17 with no test framework and no POSIX calls.
 *
 * Handles: a successful open yields a distinct non-null handle. Like the real
 * runtime, receive, send and close on a handle that is null or not open
 * return MQ_ERROR_INVALID_HANDLE and do nothing else.
 */
#ifndef TAMBRO_TESTS_SUPPORT_FAKE_RUNTIME_H
#define TAMBRO_TESTS_SUPPORT_FAKE_RUNTIME_H

#include <stdexcept>
#include <string>
#include <vector>

#include "mqrt/mqrt.h"

namespace fakemq {

enum class Function { OPEN, RECEIVE, SEND, CLOSE };

/* One property of a record, copied at call time. */
struct RecordedProperty {
    MSGPROPID id = 0;
    VARTYPE vt = 0;
    uint8_t bVal = 0;
    uint32_t ulVal = 0;
    const void* address = nullptr; /* pwszVal or caub.pElems as given */
    uint32_t cElems = 0;           /* counted arrays */
    std::vector<uint8_t> bytes;    /* counted arrays: the cElems bytes as they were */
    std::u16string text;           /* VT_LPWSTR on send: the text up to its terminator */
};

struct RecordedCall {
    Function function = Function::OPEN;
    QUEUEHANDLE handle = nullptr; /* open: the handle written; others: the handle given */
    HRESULT status = MQ_OK;       /* what the fake returned (not set when it threw) */
    /* open */
    std::u16string formatName;
    uint32_t access = 0, shareMode = 0;
    /* receive */
    uint32_t timeoutMs = 0, action = 0;
    bool overlappedNull = true, callbackNull = true, cursorNull = true;
    /* receive and send */
    bool transactionNull = true;
    bool propsNull = true;
    uint32_t cProp = 0;
    bool statusArrayNull = true;
    std::vector<RecordedProperty> properties; /* the first cProp entries */
};

/* The exception the fake throws when told to. */
struct InjectedFault : std::runtime_error {
    InjectedFault() : std::runtime_error("fault injected by the fake runtime") {}
};

/* What a function does when it is called. */
struct Behaviour {
    HRESULT status = MQ_OK; /* for open, receive and send; a negative open writes no handle */
    bool throws = false;    /* throw InjectedFault instead of returning */
};

/* A message that the next successful receive delivers. */
struct Delivery {
    std::vector<uint8_t> body;
    /* The body size to report; by default the body's own size. A body larger
     * than the declared capacity gives MQ_ERROR_BUFFER_OVERFLOW unless the
     * receive's behaviour says otherwise. */
    bool reportSize = false;
    uint32_t reportedSize = 0;
    std::u16string label = u"label";
};

/* Forget all calls, behaviours and deliveries, and close every handle. */
void reset();

void setBehaviour(Function function, Behaviour behaviour);
void setDelivery(Delivery delivery);

const std::vector<RecordedCall>& calls();
std::vector<RecordedCall> callsOf(Function function);
/* The functions called, in order. */
std::vector<Function> sequence();
/* Handles opened and not yet closed. */
int openHandles();

}  // namespace fakemq

#endif  // TAMBRO_TESTS_SUPPORT_FAKE_RUNTIME_H
