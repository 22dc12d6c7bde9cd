// The C side of the Java pair benchmark: the four runtime calls of one
// 4,000-byte send-and-receive pair, made straight from C++ against libmqrt.
//
// Usage: bench_java_pair_c FORMAT_NAME. Each line "N" read from stdin runs N
// pairs on that queue and answers with one line, the elapsed nanoseconds; the
// Java benchmark drives it so that the rounds of both sides alternate. A line
// "N fresh" receives each body instead into a fresh zeroed mapping of
// 1,000,000 bytes, as the library does, to show what that buffer costs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <sys/mman.h>

#include "platform/mqrt.h"

namespace {

constexpr uint32_t kBodySize = 4000;
constexpr uint32_t kReceiveTimeoutMs = 10000;
constexpr uint32_t kFreshBufferSize = 1000000;
const char16_t kLabel[] = u"ACK MSQ FROM JAVA";

// Queue names on the command line are ASCII; widen them unit by unit.
std::u16string widen(const char* text) {
    std::u16string wide;
    for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
    return wide;
}

// One send as the library makes it: open for sending, label and body, close.
bool sendOne(const char16_t* formatName, uint8_t* body) {
    QUEUEHANDLE handle = nullptr;
    if (MQOpenQueue(formatName, MQ_SEND_ACCESS, MQ_DENY_NONE, &handle) < 0) return false;
    MSGPROPID ids[2] = {PROPID_M_LABEL, PROPID_M_BODY};
    MQPROPVARIANT values[2] = {};
    values[0].vt = VT_LPWSTR;
    values[0].pwszVal = const_cast<char16_t*>(kLabel);
    values[1].vt = VT_VECTOR | VT_UI1;
    values[1].caub.cElems = kBodySize;
    values[1].caub.pElems = body;
    MQMSGPROPS props = {2, ids, values, nullptr};
    HRESULT sent = MQSendMessage(handle, &props, MQ_NO_TRANSACTION);
    MQCloseQueue(handle);
    return sent >= 0;
}

// One receive with the library's five properties, into `body` of
// `capacity` bytes: open for receiving, receive, close.
bool receiveOne(const char16_t* formatName, uint8_t* body, uint32_t capacity) {
    QUEUEHANDLE handle = nullptr;
    if (MQOpenQueue(formatName, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &handle) < 0) return false;
    uint8_t correlationId[PROPID_M_CORRELATIONID_SIZE] = {};
    char16_t label[MQ_MAX_MSG_LABEL_LEN] = {};
    MSGPROPID ids[5] = {PROPID_M_BODY, PROPID_M_CORRELATIONID, PROPID_M_BODY_SIZE,
                        PROPID_M_LABEL_LEN, PROPID_M_LABEL};
    MQPROPVARIANT values[5] = {};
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
    MQMSGPROPS props = {5, ids, values, nullptr};
    HRESULT received = MQReceiveMessage(handle, kReceiveTimeoutMs, MQ_ACTION_RECEIVE, &props,
                                        nullptr, nullptr, nullptr, MQ_NO_TRANSACTION);
    MQCloseQueue(handle);
    return received >= 0 && values[2].ulVal == kBodySize;
}

// The receive into a fresh zeroed mapping, released after the receive.
bool receiveOneFresh(const char16_t* formatName) {
    void* mapping = mmap(nullptr, kFreshBufferSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    const bool received = receiveOne(formatName, static_cast<uint8_t*>(mapping), kFreshBufferSize);
    munmap(mapping, kFreshBufferSize);
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FORMAT_NAME\n", argv[0]);
        return 2;
    }
    const std::u16string formatName = widen(argv[1]);
    uint8_t outgoing[kBodySize];
    std::memset(outgoing, 'x', sizeof outgoing);
    uint8_t incoming[kBodySize];

    std::string line;
    while (std::getline(std::cin, line)) {
        const long pairs = std::stol(line);
        const bool fresh = line.find("fresh") != std::string::npos;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < pairs; ++i) {
            const bool received = sendOne(formatName.c_str(), outgoing) &&
                                  (fresh ? receiveOneFresh(formatName.c_str())
                                         : receiveOne(formatName.c_str(), incoming, kBodySize));
            if (!received) {
                std::fprintf(stderr, "pair %ld failed on %s\n", i, argv[1]);
                return 1;
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() << std::endl;
    }
    return 0;
}
