/*
 * The test MQRT.dll: the four queue calls as MQRT.dll exports them, answered
 * from a script and recorded, plus the functions a test host uses to write
 * the script and read the record. The host finds those by name in the loaded
 * MQRT.dll (GetProcAddress), so that it talks to the very module TAMBRO.dll
 * was bound to.
 */
#ifndef TAMBRO_TESTS_WINDOWS_TEST_MQRT_H
#define TAMBRO_TESTS_WINDOWS_TEST_MQRT_H

#include <stdint.h>

#include "mqrt/mqrt.h"

/* Where the test runtime misbehaves on purpose: flags, combined with |. Each
 * call is recorded before it misbehaves. */
enum TestMqrtMisdeed {
    TEST_MQRT_BEHAVE = 0,
    TEST_MQRT_FAULT_IN_RECEIVE = 1 << 0, /* an access violation inside MQReceiveMessage */
    TEST_MQRT_FAULT_IN_SEND = 1 << 1,    /* an access violation inside MQSendMessage */
    TEST_MQRT_RAISE_IN_RECEIVE = 1 << 2, /* RaiseException(TEST_MQRT_SOFTWARE_EXCEPTION) */
    TEST_MQRT_FAULT_IN_OPEN = 1 << 3,    /* an access violation inside MQOpenQueue, the
                                            handle not written */
    TEST_MQRT_FAULT_IN_CLOSE = 1 << 4,   /* an access violation inside MQCloseQueue */
};

/* A software exception code, as a runtime's own (an RPC error, say). */
#define TEST_MQRT_SOFTWARE_EXCEPTION 0xE0544D51u

/* The fake handle of a successful open. */
#define TEST_MQRT_HANDLE ((QUEUEHANDLE)(uintptr_t)0x5117)

/* How the next calls are answered. Calls on a null handle always return
 * MQ_ERROR_INVALID_HANDLE and do nothing else, as the real runtime does. */
struct TestMqrtScript {
    HRESULT openStatus;    /* negative: the open fails and the handle stays null */
    HRESULT receiveStatus; /* zero or positive: the body below is delivered */
    const uint8_t* body;   /* copied when the receive succeeds; may be null */
    uint32_t bodySize;
    HRESULT sendStatus;
    int misdeed;       /* TestMqrtMisdeed flags */
    void* receiveGate; /* an event handle; when set, receives wait for it */
};

enum { TEST_MQRT_MAX_CALLS = 16, TEST_MQRT_MAX_PROPERTIES = 8, TEST_MQRT_MAX_TEXT = 300 };

/* One entry of a message-property request as the call saw it. */
struct TestMqrtProperty {
    MSGPROPID id;
    VARTYPE vt;
    uint32_t elementCount; /* caub.cElems, for a counted array */
    uint32_t number;       /* ulVal for VT_UI4, bVal for VT_UI1 */
    int pointerGiven;      /* pElems or pwszVal is not null */
};

/* What the calls since the last reset were given. Texts and bodies are
 * copied while the call runs, since the caller frees them afterwards. Calls
 * from several threads at once are recorded one at a time. */
struct TestMqrtRecord {
    char calls[TEST_MQRT_MAX_CALLS + 1]; /* 'o' open, 'r' receive, 's' send, 'c' close */
    int callCount;

    MQWCHAR openFormatName[TEST_MQRT_MAX_TEXT];
    uint32_t openAccess;
    uint32_t openShareMode;

    QUEUEHANDLE receiveHandle;
    uint32_t receiveTimeout;
    uint32_t receiveAction;
    uint32_t receivePropertyCount;
    struct TestMqrtProperty receiveProperties[TEST_MQRT_MAX_PROPERTIES];
    int receiveStatusArrayGiven;
    int receiveExtrasGiven;       /* overlapped, callback, cursor or transaction not null */
    uint32_t receiveNonZeroBytes; /* in the body buffer on entry */

    QUEUEHANDLE sendHandle;
    uint32_t sendPropertyCount;
    struct TestMqrtProperty sendProperties[TEST_MQRT_MAX_PROPERTIES];
    int sendStatusArrayGiven;
    int sendTransactionGiven;
    MQWCHAR sendLabel[TEST_MQRT_MAX_TEXT];
    uint8_t sendBody[TEST_MQRT_MAX_TEXT];
    uint32_t sendBodySize;

    int closeCount;
    QUEUEHANDLE closeHandles[TEST_MQRT_MAX_CALLS];
};

/* The control functions, exported undecorated as cdecl functions. */
typedef void (*TestMqrtSetScript)(const struct TestMqrtScript* script);
typedef const struct TestMqrtRecord* (*TestMqrtGetRecord)(void);
#define TEST_MQRT_SET_SCRIPT "testMqrtSetScript"
#define TEST_MQRT_GET_RECORD "testMqrtGetRecord"

#endif /* TAMBRO_TESTS_WINDOWS_TEST_MQRT_H */
