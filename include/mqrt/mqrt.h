/*
 * Declarations of the message queuing runtime (MQRT) calls and values that
 * this project uses: the four queue calls, their types, constants, message
 * property ids and status codes.
 *
 * Written from MSMQ's public documentation. Every type has a fixed width so
 * that the same header serves the Windows runtime (MQRT.dll) and the local
 * runtime of other hosts (libmqrt.so): DWORD/ULONG are uint32_t and WCHAR is
 * char16_t, never unsigned long or wchar_t, whose widths differ off Windows.
 */
#ifndef MQRT_MQRT_H
#define MQRT_MQRT_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of the four calls: MQRT.dll exports them as __stdcall
 * on 32-bit Windows. A program that uses them binds to them through the
 * runtime's import library (Windows) or shared object; a runtime that
 * defines them gives them its own linkage where it defines them. */
#if defined(_WIN32)
#define MQRT_CALL __stdcall
#else
#define MQRT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 32-bit signed everywhere; on Windows spelled as windows.h spells it (long),
 * so that a source file may include both headers. */
#if defined(_WIN32)
typedef long HRESULT;
#else
typedef int32_t HRESULT;
#endif
typedef void* QUEUEHANDLE;
typedef uint32_t MSGPROPID;
typedef uint16_t VARTYPE;
typedef char16_t MQWCHAR;

/* A counted byte array, the value of VT_VECTOR | VT_UI1 properties. */
typedef struct MQCAUB {
    uint32_t cElems;
    uint8_t* pElems;
} MQCAUB;

/* The property value: a type code, three reserved words, then a union aligned
 * to 8 bytes. 16 bytes on 32-bit targets, 24 on 64-bit ones. */
typedef struct MQPROPVARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        uint8_t bVal;
        uint16_t uiVal;
        uint32_t ulVal;
        int32_t lVal;
        MQWCHAR* pwszVal;
        MQCAUB caub;
        uint64_t uhVal;
        int64_t hVal;
        double dblVal;
    };
} MQPROPVARIANT;

typedef struct MQMSGPROPS {
    uint32_t cProp;
    MSGPROPID* aPropID;
    MQPROPVARIANT* aPropVar;
    HRESULT* aStatus; /* may be null */
} MQMSGPROPS;

/* Opaque types that appear only as pointers in the call signatures. */
typedef struct MQOVERLAPPED MQOVERLAPPED;
typedef struct ITransaction ITransaction;
typedef void* MQHANDLE;
typedef void(MQRT_CALL* PMQRECEIVECALLBACK)(HRESULT, QUEUEHANDLE, uint32_t, MQMSGPROPS*,
                                            MQOVERLAPPED*, MQHANDLE);

HRESULT MQRT_CALL MQOpenQueue(const MQWCHAR* formatName, uint32_t access, uint32_t shareMode,
                              QUEUEHANDLE* handle);
HRESULT MQRT_CALL MQReceiveMessage(QUEUEHANDLE handle, uint32_t timeoutMs, uint32_t action,
                                   MQMSGPROPS* messageProps, MQOVERLAPPED* overlapped,
                                   PMQRECEIVECALLBACK callback, MQHANDLE cursor,
                                   ITransaction* transaction);
HRESULT MQRT_CALL MQSendMessage(QUEUEHANDLE handle, MQMSGPROPS* messageProps,
                                ITransaction* transaction);
HRESULT MQRT_CALL MQCloseQueue(QUEUEHANDLE handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Access modes of MQOpenQueue. */
#define MQ_RECEIVE_ACCESS 0x00000001u
#define MQ_SEND_ACCESS 0x00000002u
#define MQ_PEEK_ACCESS 0x00000020u
#define MQ_ADMIN_ACCESS 0x00000080u

/* Share modes of MQOpenQueue. */
#define MQ_DENY_NONE 0x00000000u
#define MQ_DENY_RECEIVE_SHARE 0x00000001u

/* Receive actions. */
#define MQ_ACTION_RECEIVE 0x00000000u
#define MQ_ACTION_PEEK_CURRENT 0x80000000u
#define MQ_ACTION_PEEK_NEXT 0x80000001u /* needs a cursor */

/* Transaction arguments; the non-null ones are pointer-valued markers. */
#define MQ_NO_TRANSACTION ((ITransaction*)0)
#define MQ_MTS_TRANSACTION ((ITransaction*)1)
#define MQ_XA_TRANSACTION ((ITransaction*)2)
#define MQ_SINGLE_MESSAGE ((ITransaction*)3)

#define MQ_INFINITE_TIMEOUT 0xFFFFFFFFu

#define MQMSG_DELIVERY_EXPRESS 0
#define MQMSG_DELIVERY_RECOVERABLE 1

#define MQ_MIN_PRIORITY 0
#define MQ_MAX_PRIORITY 7
#define MQ_DEFAULT_PRIORITY 3

/* Label length in UTF-16 units, the terminator included. */
#define MQ_MAX_MSG_LABEL_LEN 250
#define PROPID_M_CORRELATIONID_SIZE 20
#define PROPID_M_MSGID_SIZE 20
/* Largest message body, in bytes. */
#define MQ_MAX_MSG_BODY_SIZE (4u * 1024u * 1024u)

/* Property value type codes. */
#define VT_EMPTY 0
#define VT_NULL 1
#define VT_UI1 0x11
#define VT_UI2 0x12
#define VT_UI4 0x13
#define VT_LPWSTR 0x1F
#define VT_VECTOR 0x1000

/* Message property ids. */
#define PROPID_M_CLASS 1
#define PROPID_M_MSGID 2
#define PROPID_M_CORRELATIONID 3
#define PROPID_M_PRIORITY 4
#define PROPID_M_DELIVERY 5
#define PROPID_M_APPSPECIFIC 8
#define PROPID_M_BODY 9
#define PROPID_M_BODY_SIZE 10
#define PROPID_M_LABEL 11
#define PROPID_M_LABEL_LEN 12
#define PROPID_M_SENTTIME 31
#define PROPID_M_ARRIVEDTIME 32
#define PROPID_M_BODY_TYPE 42

/* Status codes. Written as signed values: HRESULT is signed, and a failure
 * is any negative status. */
#define MQ_OK ((HRESULT)0x00000000)
#define MQ_INFORMATION_PROPERTY ((HRESULT)0x400E0001)
#define MQ_INFORMATION_ILLEGAL_PROPERTY ((HRESULT)0x400E0002)
#define MQ_INFORMATION_PROPERTY_IGNORED ((HRESULT)0x400E0003)
#define MQ_INFORMATION_UNSUPPORTED_PROPERTY ((HRESULT)0x400E0004)
#define MQ_INFORMATION_OPERATION_PENDING ((HRESULT)0x400E0006)
#define MQ_ERROR ((HRESULT)0xC00E0001)
#define MQ_ERROR_PROPERTY ((HRESULT)0xC00E0002)
#define MQ_ERROR_QUEUE_NOT_FOUND ((HRESULT)0xC00E0003)
#define MQ_ERROR_QUEUE_EXISTS ((HRESULT)0xC00E0005)
#define MQ_ERROR_INVALID_PARAMETER ((HRESULT)0xC00E0006)
#define MQ_ERROR_INVALID_HANDLE ((HRESULT)0xC00E0007)
#define MQ_ERROR_SHARING_VIOLATION ((HRESULT)0xC00E0009)
#define MQ_ERROR_SERVICE_NOT_AVAILABLE ((HRESULT)0xC00E000B)
#define MQ_ERROR_ILLEGAL_QUEUE_PATHNAME ((HRESULT)0xC00E0014)
#define MQ_ERROR_ILLEGAL_PROPERTY_VALUE ((HRESULT)0xC00E0018)
#define MQ_ERROR_ILLEGAL_PROPERTY_VT ((HRESULT)0xC00E0019)
#define MQ_ERROR_BUFFER_OVERFLOW ((HRESULT)0xC00E001A)
#define MQ_ERROR_IO_TIMEOUT ((HRESULT)0xC00E001B)
#define MQ_ERROR_ILLEGAL_CURSOR_ACTION ((HRESULT)0xC00E001C)
#define MQ_ERROR_ILLEGAL_FORMATNAME ((HRESULT)0xC00E001E)
#define MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION ((HRESULT)0xC00E0020)
#define MQ_ERROR_ACCESS_DENIED ((HRESULT)0xC00E0025)
#define MQ_ERROR_INSUFFICIENT_RESOURCES ((HRESULT)0xC00E0027)
#define MQ_ERROR_MESSAGE_STORAGE_FAILED ((HRESULT)0xC00E002A)
#define MQ_ERROR_ILLEGAL_PROPID ((HRESULT)0xC00E0039)
#define MQ_ERROR_ILLEGAL_PROPERTY_SIZE ((HRESULT)0xC00E003B)
#define MQ_ERROR_PROPERTY_NOTALLOWED ((HRESULT)0xC00E003E)
#define MQ_ERROR_INSUFFICIENT_PROPERTIES ((HRESULT)0xC00E003F)
#define MQ_ERROR_UNSUPPORTED_ACCESS_MODE ((HRESULT)0xC00E0045)
#define MQ_ERROR_TRANSACTION_USAGE ((HRESULT)0xC00E0050)
#define MQ_ERROR_STALE_HANDLE ((HRESULT)0xC00E0056)
#define MQ_ERROR_QUEUE_DELETED ((HRESULT)0xC00E005A)
#define MQ_ERROR_LABEL_TOO_LONG ((HRESULT)0xC00E005D)
#define MQ_ERROR_LABEL_BUFFER_TOO_SMALL ((HRESULT)0xC00E005E)
#define MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE ((HRESULT)0xC00E0069)
#define MQ_ERROR_MESSAGE_NOT_FOUND ((HRESULT)0xC00E0088)

#ifdef __cplusplus
#include <type_traits>
static_assert(sizeof(HRESULT) == 4, "HRESULT is 32 bits wide");
static_assert(sizeof(MQPROPVARIANT) == (sizeof(void*) == 4 ? 16 : 24),
              "MQPROPVARIANT must match the runtime's layout");
static_assert(offsetof(MQPROPVARIANT, ulVal) == 8, "the value union starts at offset 8");
#endif

#endif /* MQRT_MQRT_H */
