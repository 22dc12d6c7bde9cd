/*
 * The entry points and the frame they share.
 *
 * A call takes its Java strings and makes its copies first, in argument
 * order, then runs its work inside the catch-all guard. Everything the work
 * obtains is recorded in a call-state struct that lives in the entry point's
 * own frame, never in the guarded frames: on Windows a processor fault ends
 * the guarded part by longjmp, running no destructor there, and the entry
 * point then does the ordered clean-up itself (a pending close, the buffers,
 * the strings, the caught line).
 *
 * A string that is null, or whose characters the JVM cannot supply, or whose
 * copy cannot be allocated (a send's body included), ends the call before anything is printed or
 * the runtime is called: what was taken is released and null or 0 is returned.
 */
#include "jni/entry_points.h"

#include <new>

#include "jni/body_string.h"
#include "jni/call_guard.h"
#include "jni/entry_point_traces.h"
#include "jni/java_strings.h"
#include "queue/format_name.h"
#include "queue/queue_handle.h"
#include "queue/receive.h"
#include "queue/send.h"

namespace tambro {

namespace {

constexpr uint32_t DEFAULT_RECEIVE_TIMEOUT = 10000;

/* What one receive call owns and the guarded part fills in. */
struct ReceiveCall {
    JNIEnv* env;
    const TraceProfile* profile;
    const MQWCHAR* formatName; /* the caller's copy; null for the default queue */
    uint32_t access;
    uint32_t shareMode;
    uint32_t timeoutMs;
    MQWCHAR* builtFormatName = nullptr;
    CallQueue queue;
    ReceivedBody body;
    jstring result = nullptr;

    ReceiveCall(JNIEnv* env, const TraceProfile& profile, const MQWCHAR* formatName,
                uint32_t access, uint32_t shareMode, uint32_t timeoutMs)
        : env(env), profile(&profile), formatName(formatName), access(access), shareMode(shareMode),
          timeoutMs(timeoutMs) {}
};

/* What one send call owns and the guarded part fills in. */
struct SendCall {
    const TraceProfile* profile;
    const MQWCHAR* formatName;
    const MQWCHAR* label;
    const uint8_t* bodyBytes;
    uint32_t bodyByteCount;
    bool recoverable;
    CallQueue queue;
};

void freeBuiltFormatName(ReceiveCall& call) {
    MQWCHAR* name = call.builtFormatName;
    call.builtFormatName = nullptr;
    freeFormatName(name);
}

/* The steps after the open that every receive shares: the queue is closed
 * before anything is made of the body. */
void receiveAndConvert(ReceiveCall& call) {
    receiveBody(call.queue.handle, call.timeoutMs, call.body);
    closeQueue(call.queue);
    if (call.body.status >= 0) call.result = bodyToJavaString(call.env, call.body, *call.profile);
    call.body.release();
}

/* Guarded work of receiveMessage(). */
void receiveFromDefaultQueue(void* callState) {
    ReceiveCall& call = *static_cast<ReceiveCall*>(callState);
    printTraceLine(call.profile->welcome);
    call.builtFormatName =
        buildDirectFormatName(DEFAULT_COMPUTER_NAME, DEFAULT_QUEUE_PATH, *call.profile);
    if (call.builtFormatName == nullptr) throw std::bad_alloc();
    openQueue(nullptr, call.builtFormatName, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, *call.profile,
              call.queue);
    freeBuiltFormatName(call);
    receiveAndConvert(call);
}

/* Guarded work of the receives that name their queue. */
void receiveFromNamedQueue(void* callState) {
    ReceiveCall& call = *static_cast<ReceiveCall*>(callState);
    openQueue(call.profile->welcome, call.formatName, call.access, call.shareMode, *call.profile,
              call.queue);
    receiveAndConvert(call);
}

/* Guarded work of both sends: the queue is closed whatever the send did. */
void sendToQueue(void* callState) {
    SendCall& call = *static_cast<SendCall*>(callState);
    openQueue(call.profile->welcome, call.formatName, MQ_SEND_ACCESS, MQ_DENY_NONE, *call.profile,
              call.queue);
    sendBody(call.queue.handle, call.label, call.bodyBytes, call.bodyByteCount, call.recoverable,
             *call.profile);
    closeQueue(call.queue);
}

void closeQueueOfCall(void* queue) {
    closeQueue(*static_cast<CallQueue*>(queue));
}

/* The close that the caught path owes, itself guarded: a close that throws or
 * faults must not escape into the JVM. closeQueue clears the pending close
 * before it calls the runtime, so this never closes a second time. */
void closePendingQueue(CallQueue& queue) {
    if (queue.closePending) (void)runGuarded(closeQueueOfCall, &queue);
}

/* The caught path of a receive, up to the release of its strings. */
void cleanUpEndedReceive(ReceiveCall& call) {
    closePendingQueue(call.queue);
    freeBuiltFormatName(call);
    call.body.release();
}

/* The frame of the receives that name their queue. */
jstring receiveFromCallersQueue(JNIEnv* env, jstring formatName, uint32_t access,
                                uint32_t shareMode, uint32_t timeoutMs,
                                const TraceProfile& profile) {
    JavaStringChars nameChars(env, formatName);
    if (!nameChars.held()) return nullptr;
    Utf16Copy nameCopy(nameChars);
    if (!nameCopy.held()) return nullptr;

    ReceiveCall call(env, profile, nameCopy.text(), access, shareMode, timeoutMs);
    if (!runGuarded(receiveFromNamedQueue, &call)) {
        cleanUpEndedReceive(call);
        return nullptr;
    }
    return call.result;
}

/* The frame of both sends. The strings are read, and the copies made, in
 * argument order: the body's modified UTF-8 copy, the format name's
 * characters, the label's characters when the entry point takes a label,
 * then the copy of the name and that of the label. `label` is null for the entry point that
 * takes none: every message then carries ACK_LABEL. A send that ends early prints the caught line
 * after every string is released. Always returns 0. */
jint sendToCallersQueue(JNIEnv* env, jstring body, jstring formatName, const jstring* label,
                        bool recoverable, const TraceProfile& profile) {
    bool endedEarly;
    {
        ModifiedUtf8Copy bodyText(env, body);
        if (!bodyText.held()) return 0;
        JavaStringChars nameChars(env, formatName);
        if (!nameChars.held()) return 0;
        JavaStringChars labelChars(env, label ? *label : nullptr);
        if (label && !labelChars.held()) return 0;
        Utf16Copy nameCopy(nameChars);
        if (!nameCopy.held()) return 0;
        Utf16Copy labelCopy(labelChars);
        if (label && !labelCopy.held()) return 0;

        SendCall call = {
            &profile,         nameCopy.text(),      label ? labelCopy.text() : ACK_LABEL,
            bodyText.bytes(), bodyText.byteCount(), recoverable,
            CallQueue()};
        endedEarly = !runGuarded(sendToQueue, &call);
        if (endedEarly) closePendingQueue(call.queue);
    } /* the strings are released and the copies freed here */
    if (endedEarly) printTraceLine(profile.caught);
    return 0;
}

}  // namespace

}  // namespace tambro

using namespace tambro;

extern "C" {

JNIEXPORT jstring JNICALL Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__(JNIEnv* env,
                                                                                   jobject) {
    ReceiveCall call(env, RECEIVE_DEFAULT_QUEUE_PROFILE, nullptr, MQ_RECEIVE_ACCESS, MQ_DENY_NONE,
                     DEFAULT_RECEIVE_TIMEOUT);
    if (!runGuarded(receiveFromDefaultQueue, &call)) {
        cleanUpEndedReceive(call);
        return nullptr;
    }
    return call.result;
}

JNIEXPORT jstring JNICALL
Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2(JNIEnv* env, jobject,
                                                                            jstring formatName) {
    return receiveFromCallersQueue(env, formatName, MQ_RECEIVE_ACCESS, MQ_DENY_NONE,
                                   DEFAULT_RECEIVE_TIMEOUT, RECEIVE_NAMED_QUEUE_PROFILE);
}

/* The three ints reach the runtime with their bits unchanged: -1 becomes
 * 0xFFFFFFFF, an infinite time-out. */
JNIEXPORT jstring JNICALL
Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III(
    JNIEnv* env, jobject, jstring formatName, jint access, jint shareMode, jint timeoutMs) {
    return receiveFromCallersQueue(env, formatName, static_cast<uint32_t>(access),
                                   static_cast<uint32_t>(shareMode),
                                   static_cast<uint32_t>(timeoutMs), RECEIVE_WITH_MODES_PROFILE);
}

JNIEXPORT jint JNICALL
Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III(
    JNIEnv* env, jobject, jstring body, jstring formatName, jint, jint, jint) {
    return sendToCallersQueue(env, body, formatName, nullptr, false, SEND_MESSAGE_PROFILE);
}

JNIEXPORT jint JNICALL Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel(
    JNIEnv* env, jobject, jstring body, jstring formatName, jstring label, jint, jint, jint) {
    return sendToCallersQueue(env, body, formatName, &label, true, SEND_MESSAGE_LABEL_PROFILE);
}

}  // extern "C"
