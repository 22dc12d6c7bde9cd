/*
 * The test MQRT.dll (test_mqrt.h): answers the four queue calls from the
 * host's script and records what they were given.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "test_mqrt.h"

#include <string.h>

namespace {

// Until the host sets a script, opens, sends and receives succeed with an empty body. The queue
// calls read this without taking recordLock, so a new script belongs between calls, not during
// one.
TestMqrtScript script = {MQ_OK, MQ_OK, nullptr, 0, MQ_OK, TEST_MQRT_BEHAVE, nullptr};
// Zeroed at load as a static, so it reads as empty even before the first testMqrtSetScript.
TestMqrtRecord record;
SRWLOCK recordLock = SRWLOCK_INIT;

/* Holds the record for one call's notes. Released before the call
 * misbehaves: a fault leaves the call without running its destructors. */
class RecordHold {
public:
    RecordHold() { AcquireSRWLockExclusive(&recordLock); }
    ~RecordHold() { ReleaseSRWLockExclusive(&recordLock); }
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;
};

bool misbehaves(int misdeed) {
    return (script.misdeed & misdeed) != 0;
}

// The caller must hold a RecordHold. After 16 calls further letters are dropped and callCount
// stays at 16, which leaves the last element of calls zero, so the array is always a terminated
// string.
void note(char call) {
    if (record.callCount < TEST_MQRT_MAX_CALLS) record.calls[record.callCount++] = call;
}

// Copies at most 299 units and then terminates, so longer text is cut. A null source gives an
// empty string, the same as empty text does.
void copyText(MQWCHAR* to, const MQWCHAR* from) {
    size_t i = 0;
    if (from != nullptr) {
        for (; i + 1 < TEST_MQRT_MAX_TEXT && from[i] != 0; ++i) to[i] = from[i];
    }
    to[i] = 0;
}

/* Copies the request's entries, as many as its count says (at most the
 * record's room). */
uint32_t copyProperties(const MQMSGPROPS* props, TestMqrtProperty* to) {
    // The full count is returned even when it exceeds the room: a request of 10 properties fills 8
    // entries and returns 10. Fields that don't apply to a value's type are left untouched, hence
    // zero only on the first call after a reset.
    const uint32_t count = props->cProp;
    for (uint32_t i = 0; i < count && i < TEST_MQRT_MAX_PROPERTIES; ++i) {
        const MQPROPVARIANT& value = props->aPropVar[i];
        TestMqrtProperty& entry = to[i];
        entry.id = props->aPropID[i];
        entry.vt = value.vt;
        if (value.vt == (VT_VECTOR | VT_UI1)) {
            entry.elementCount = value.caub.cElems;
            entry.pointerGiven = value.caub.pElems != nullptr;
        } else if (value.vt == VT_LPWSTR) {
            entry.pointerGiven = value.pwszVal != nullptr;
        } else if (value.vt == VT_UI4) {
            entry.number = value.ulVal;
        } else if (value.vt == VT_UI1) {
            entry.number = value.bVal;
        }
    }
    return count;
}

/* An access violation: a write to a page that allows no access. (Not to
 * address 0: a process run as root under Wine may have the null page mapped.)
 */
void faultHere() {
    // Static, so the page is reserved once and shared by every later fault. The volatile write
    // keeps the compiler from dropping the store.
    static void* const noAccess =
        VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(noAccess) = 1;
}

// Index of the first entry with this id, or -1 when the request has none.
int findProperty(const MQMSGPROPS* props, MSGPROPID id) {
    for (uint32_t i = 0; i < props->cProp; ++i) {
        if (props->aPropID[i] == id) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

extern "C" {

HRESULT MQRT_CALL MQOpenQueue(const MQWCHAR* formatName, uint32_t access, uint32_t shareMode,
                              QUEUEHANDLE* handle) {
    {
        RecordHold hold;
        note('o');
        copyText(record.openFormatName, formatName);
        record.openAccess = access;
        record.openShareMode = shareMode;
    }
    if (misbehaves(TEST_MQRT_FAULT_IN_OPEN)) faultHere();
    // A negative status leaves the caller's handle unwritten; zero and positive ones both hand out
    // the test handle.
    if (script.openStatus < 0) return script.openStatus;
    *handle = TEST_MQRT_HANDLE;
    return script.openStatus;
}

HRESULT MQRT_CALL MQReceiveMessage(QUEUEHANDLE handle, uint32_t timeoutMs, uint32_t action,
                                   MQMSGPROPS* props, MQOVERLAPPED* overlapped,
                                   PMQRECEIVECALLBACK callback, MQHANDLE cursor,
                                   ITransaction* transaction) {
    const int bodyAt = findProperty(props, PROPID_M_BODY);
    {
        RecordHold hold;
        note('r');
        record.receiveHandle = handle;
        record.receiveTimeout = timeoutMs;
        record.receiveAction = action;
        record.receivePropertyCount = copyProperties(props, record.receiveProperties);
        record.receiveStatusArrayGiven = props->aStatus != nullptr;
        record.receiveExtrasGiven = overlapped != nullptr || callback != nullptr ||
                                    cursor != nullptr || transaction != nullptr;
        if (bodyAt >= 0) {
            const MQCAUB& buffer = props->aPropVar[bodyAt].caub;
            // Counted before the scripted body is copied in, so it shows the buffer as the caller
            // supplied it. The sum runs over all receives since the reset, while the other receive
            // fields keep only the latest call.
            for (uint32_t i = 0; i < buffer.cElems; ++i)
                record.receiveNonZeroBytes += buffer.pElems[i] != 0;
        }
    }

    // Waits with the record lock released, so other threads' calls can still be recorded
    // meanwhile. After 60 seconds the receive goes on even if the gate was never signalled.
    if (script.receiveGate != nullptr) WaitForSingleObject(script.receiveGate, 60000);
    if (misbehaves(TEST_MQRT_FAULT_IN_RECEIVE)) faultHere();
    if (misbehaves(TEST_MQRT_RAISE_IN_RECEIVE)) {
        // Flags of 0 make the exception continuable: if a handler resumes execution, the receive
        // carries on below.
        RaiseException(TEST_MQRT_SOFTWARE_EXCEPTION, 0, 0, nullptr);
    }
    // Tested after the gate and the misdeeds, so a receive on a null handle is still recorded and
    // can still fault.
    if (handle == nullptr) return MQ_ERROR_INVALID_HANDLE;
    if (script.receiveStatus < 0) return script.receiveStatus;

    const int sizeAt = findProperty(props, PROPID_M_BODY_SIZE);
    if (bodyAt < 0 || sizeAt < 0) return MQ_ERROR_INSUFFICIENT_PROPERTIES;
    MQCAUB& buffer = props->aPropVar[bodyAt].caub;
    props->aPropVar[sizeAt].vt = VT_UI4;
    // Set before the overflow test so that the caller learns the size needed: a body of 5000
    // against a buffer of 4096 reports 5000, copies nothing and returns MQ_ERROR_BUFFER_OVERFLOW.
    props->aPropVar[sizeAt].ulVal = script.bodySize;
    if (script.bodySize > buffer.cElems) return MQ_ERROR_BUFFER_OVERFLOW;
    // An empty body may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (script.bodySize > 0) memcpy(buffer.pElems, script.body, script.bodySize);
    return script.receiveStatus;
}

HRESULT MQRT_CALL MQSendMessage(QUEUEHANDLE handle, MQMSGPROPS* props, ITransaction* transaction) {
    {
        RecordHold hold;
        note('s');
        record.sendHandle = handle;
        record.sendPropertyCount = copyProperties(props, record.sendProperties);
        record.sendStatusArrayGiven = props->aStatus != nullptr;
        record.sendTransactionGiven = transaction != nullptr;
        const int labelAt = findProperty(props, PROPID_M_LABEL);
        if (labelAt >= 0) copyText(record.sendLabel, props->aPropVar[labelAt].pwszVal);
        const int bodyAt = findProperty(props, PROPID_M_BODY);
        if (bodyAt >= 0) {
            const MQCAUB& body = props->aPropVar[bodyAt].caub;
            // The full size is kept although only the first 300 bytes are copied: a body of 1000
            // records 1000.
            record.sendBodySize = body.cElems;
            for (uint32_t i = 0; i < body.cElems && i < TEST_MQRT_MAX_TEXT; ++i) {
                record.sendBody[i] = body.pElems[i];
            }
        }
    }

    if (misbehaves(TEST_MQRT_FAULT_IN_SEND)) faultHere();
    if (handle == nullptr) return MQ_ERROR_INVALID_HANDLE;
    return script.sendStatus;
}

HRESULT MQRT_CALL MQCloseQueue(QUEUEHANDLE handle) {
    {
        RecordHold hold;
        note('c');
        if (record.closeCount < TEST_MQRT_MAX_CALLS)
            record.closeHandles[record.closeCount] = handle;
        // Goes on counting past the 16 handles kept, unlike callCount.
        ++record.closeCount;
    }
    if (misbehaves(TEST_MQRT_FAULT_IN_CLOSE)) faultHere();
    return handle == nullptr ? MQ_ERROR_INVALID_HANDLE : MQ_OK;
}

/* Takes the script for the calls that follow and clears the record. The body
 * is the host's; it must outlive those calls. */
__declspec(dllexport) void testMqrtSetScript(const TestMqrtScript* next) {
    // Held across both steps, so no call can write its notes while the record is being cleared.
    RecordHold hold;
    script = *next;
    memset(&record, 0, sizeof record);
}

// Gives the live record without locking, not a snapshot: later calls change it and the next
// testMqrtSetScript clears it.
__declspec(dllexport) const TestMqrtRecord* testMqrtGetRecord(void) {
    return &record;
}

}  // extern "C"
