/*
 * Makes each queue operation a number of times with a marker system call
 * before it, so that a trace of this process (strace -f) can be cut into
 * the system calls of each operation: the runtime's four calls as the
 * library makes them (open for sending, send, close; open for receiving,
 * five-property receive, close), then the library's own sendMessage and
 * receiveMessage(String) entry points, called with the JNIEnv of a JVM
 * embedded here. A marker is write(-1, "mark:NAME", ...), which fails with
 * EBADF and does nothing else; "mark:end" closes the last operation.
 * A warm-up of the same operations, unmarked, comes first.
 *
 * Usage: syscall_probe FORMAT_NAME ITERATIONS. The library's trace lines go
 * to /dev/null.
 */
#include <fcntl.h>
#include <jni.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jni/entry_points.h"
#include "../bare_calls.h"
#include "../embedded_jvm.h"

namespace {

constexpr uint32_t kBodySize = 4000;

void fail(const char* what) {
    std::fprintf(stderr, "syscall_probe: %s\n", what);
    std::exit(2);
}

/* A marker that the trace shows and that has no effect. */
void mark(const char* name) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "mark:%s", name);
    syscall(SYS_write, -1, text, n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FORMAT_NAME ITERATIONS\n", argv[0]);
        return 2;
    }
    const std::u16string name = bench::widen(argv[1]);
    const int iterations = std::atoi(argv[2]);
    if (iterations < 1) fail("ITERATIONS must be positive");
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull < 0 || dup2(devNull, 1) < 0) fail("cannot redirect standard output");
    close(devNull);

    JNIEnv* env = bench::startEmbeddedJvm();
    if (env == nullptr) fail("cannot start a JVM");
    jstring queue =
        env->NewString(reinterpret_cast<const jchar*>(name.c_str()), jsize(name.size()));
    std::vector<jchar> text(kBodySize, 'x');
    jstring body = env->NewString(text.data(), jsize(text.size()));
    std::vector<uint8_t> outgoing(kBodySize, 'x'), incoming(kBodySize);

    for (int i = -20; i < iterations; ++i) {
        const bool marked = i >= 0;
        auto step = [&](const char* what) {
            if (marked) mark(what);
        };
        QUEUEHANDLE handle = nullptr;
        step("open for sending");
        if (MQOpenQueue(name.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &handle) < 0)
            fail("open for sending");
        bench::SendProperties sendProperties(outgoing.data(), kBodySize);
        step("send");
        if (MQSendMessage(handle, &sendProperties.props, MQ_NO_TRANSACTION) < 0) fail("send");
        step("close after sending");
        MQCloseQueue(handle);

        step("open for receiving");
        if (MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &handle) < 0)
            fail("open for receiving");
        bench::ReceiveProperties receiveProperties(incoming.data(), kBodySize);
        step("receive");
        if (MQReceiveMessage(handle, bench::BARE_RECEIVE_TIMEOUT_MS, MQ_ACTION_RECEIVE,
                             &receiveProperties.props, nullptr, nullptr, nullptr,
                             MQ_NO_TRANSACTION) < 0) {
            fail("receive");
        }
        step("close after receiving");
        MQCloseQueue(handle);

        step("library sendMessage");
        Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III(
            env, nullptr, body, queue, 0, 0, 0);
        step("library receiveMessage(String)");
        jstring received =
            Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2(
                env, nullptr, queue);
        step("end");
        if (received == nullptr || env->GetStringLength(received) != jsize(kBodySize)) {
            fail("the library's receive did not return the body");
        }
        env->DeleteLocalRef(received);
    }
    return 0;
}
