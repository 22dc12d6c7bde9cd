/*
 * The runtime calls that the library makes for one send or one receive,
 * made straight from C++: the baseline the benchmarks set the library
 * against. Each opens the queue, makes the one call with the library's own
 * message properties, and closes the queue.
 */
#ifndef TAMBRO_BENCH_BARE_CALLS_H
#define TAMBRO_BENCH_BARE_CALLS_H

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mqrt/mqrt.h"

namespace bench {

constexpr uint32_t BARE_RECEIVE_TIMEOUT_MS = 10000;

/* Ends a benchmark whose call failed, with the status the bench/run-*
 * scripts read as "a run failed" (2). */
[[noreturn]] inline void failCall(const char* program, const char* what, HRESULT hr) {
    std::fprintf(stderr, "%s: %s failed (0x%08X)\n", program, what, unsigned(hr));
    std::exit(2);
}

/* A clock's reading in seconds: CLOCK_MONOTONIC for the wall clock,
 * CLOCK_THREAD_CPUTIME_ID for the calling thread's own time. */
inline double clockSeconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/* Queue names on the command line are ASCII; widen them unit by unit. */
inline std::u16string widen(const char* text) {
    std::u16string wide;
    for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
    return wide;
}

/* The message properties of a send as sendMessage makes it: the label
 * "ACK MSQ FROM JAVA" and `body`. Not copyable: `props` points into it. */
struct SendProperties {
    SendProperties(uint8_t* body, uint32_t bodySize) {
        values[0].vt = VT_LPWSTR;
        values[0].pwszVal = label;
        values[1].vt = VT_VECTOR | VT_UI1;
        values[1].caub.cElems = bodySize;
        values[1].caub.pElems = body;
    }
    SendProperties(const SendProperties&) = delete;
    SendProperties& operator=(const SendProperties&) = delete;
    char16_t label[18] = u"ACK MSQ FROM JAVA";
    MSGPROPID ids[2] = {PROPID_M_LABEL, PROPID_M_BODY};
    MQPROPVARIANT values[2] = {};
    MQMSGPROPS props = {2, ids, values, nullptr};
};

/* The library's five receive properties, the body into `body` of `capacity`
 * bytes. Not copyable: `props` points into it. */
struct ReceiveProperties {
    ReceiveProperties(uint8_t* body, uint32_t capacity) {
        values[0].vt = VT_VECTOR | VT_UI1;
        values[0].caub.cElems = capacity;
        values[0].caub.pElems = body;
        values[1].vt = VT_VECTOR | VT_UI1;
        values[1].caub.cElems = sizeof correlationId;
        values[1].caub.pElems = correlationId;
        values[2].vt = VT_NULL;
        values[3].vt = VT_UI4;
        values[3].ulVal = MQ_MAX_MSG_LABEL_LEN;
        values[4].vt = VT_LPWSTR;
        values[4].pwszVal = label;
    }
    ReceiveProperties(const ReceiveProperties&) = delete;
    ReceiveProperties& operator=(const ReceiveProperties&) = delete;
    /* The received body's size, once a receive succeeded. */
    uint32_t bodySize() const { return values[2].ulVal; }
    uint8_t correlationId[PROPID_M_CORRELATIONID_SIZE] = {};
    char16_t label[MQ_MAX_MSG_LABEL_LEN] = {};
    MSGPROPID ids[5] = {PROPID_M_BODY, PROPID_M_CORRELATIONID, PROPID_M_BODY_SIZE,
                        PROPID_M_LABEL_LEN, PROPID_M_LABEL};
    MQPROPVARIANT values[5] = {};
    MQMSGPROPS props = {5, ids, values, nullptr};
};

/* One send of `body`, as sendMessage makes it; true when open and send
 * succeeded. */
inline bool bareSend(const char16_t* formatName, uint8_t* body, uint32_t bodySize) {
    QUEUEHANDLE handle = nullptr;
    if (MQOpenQueue(formatName, MQ_SEND_ACCESS, MQ_DENY_NONE, &handle) < 0) return false;
    SendProperties properties(body, bodySize);
    const HRESULT sent = MQSendMessage(handle, &properties.props, MQ_NO_TRANSACTION);
    MQCloseQueue(handle);
    return sent >= 0;
}

/* One receive with the library's five properties into `body` of `capacity`
 * bytes, waiting at most `timeoutMs`; the status of the open or of the
 * receive, and in *size the body's size. */
inline HRESULT bareReceiveStatus(const char16_t* formatName, uint8_t* body, uint32_t capacity,
                                 uint32_t timeoutMs, uint32_t* size) {
    QUEUEHANDLE handle = nullptr;
    const HRESULT opened = MQOpenQueue(formatName, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &handle);
    if (opened < 0) return opened;
    ReceiveProperties properties(body, capacity);
    const HRESULT received =
        MQReceiveMessage(handle, timeoutMs, MQ_ACTION_RECEIVE, &properties.props, nullptr, nullptr,
                         nullptr, MQ_NO_TRANSACTION);
    MQCloseQueue(handle);
    *size = properties.bodySize();
    return received;
}

/* bareReceiveStatus with the library's 10 s; true when a body of exactly
 * `expectedSize` bytes arrived. */
inline bool bareReceive(const char16_t* formatName, uint8_t* body, uint32_t capacity,
                        uint32_t expectedSize) {
    uint32_t size = 0;
    return bareReceiveStatus(formatName, body, capacity, BARE_RECEIVE_TIMEOUT_MS, &size) >= 0 &&
           size == expectedSize;
}

}  // namespace bench

#endif  // TAMBRO_BENCH_BARE_CALLS_H
