/*
 * Wraps the exported JNI functions so that a test passes plain arguments and gets the result back,
 * with the printed text in `trace`. Each wrapper captures standard output just around its one
 * call, so `trace` holds the latest call's output and has to be checked before the next. The
 * fakes' records build up from one reset to the next, and the lookups for the made string and the
 * opened handle read from them after a call.
 */
#include "library_test_fixture.h"

#include <stdexcept>

using fakemq::Function;

// `jni` needs no reset here, because GoogleTest builds a new fixture object, and with it a new
// fake environment, for each test.
void LibraryTest::SetUp() {
    fakemq::reset();
    allocseam::reset();
}

// These are EXPECT checks, so one leak does not hide the next. They also cover failure paths,
// where an early return could skip a release.
void LibraryTest::TearDown() {
    EXPECT_EQ(jni.held(), 0) << "Java strings still held";
    EXPECT_EQ(jni.mismatchedReleases(), 0) << "releases that matched no take";
    EXPECT_EQ(jni.nullArguments(), 0) << "a null string was handed to the JVM";
    EXPECT_EQ(jni.regionsOutOfRange(), 0) << "a string was read beyond its end";
    EXPECT_EQ(allocseam::outstanding(allocseam::Kind::HEAP), 0) << "heap blocks not freed";
    EXPECT_EQ(allocseam::outstanding(allocseam::Kind::ZEROED_BLOCK), 0)
        << "receive buffers not freed";
    EXPECT_EQ(allocseam::mismatchedReleases(), 0) << "blocks released with the wrong size";
    EXPECT_EQ(fakemq::openHandles(), 0) << "queues left open";
}

jstring LibraryTest::receiveDefault() {
    testsupport::StdoutCapture capture;
    jstring result = Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__(jni.env(), nullptr);
    trace = capture.finish();
    return result;
}

jstring LibraryTest::receiveNamed(jstring formatName) {
    testsupport::StdoutCapture capture;
    jstring result = Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2(
        jni.env(), nullptr, formatName);
    trace = capture.finish();
    return result;
}

jstring LibraryTest::receiveWithModes(jstring formatName, jint access, jint shareMode,
                                      jint timeoutMs) {
    testsupport::StdoutCapture capture;
    jstring result = Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III(
        jni.env(), nullptr, formatName, access, shareMode, timeoutMs);
    trace = capture.finish();
    return result;
}

jint LibraryTest::send(jstring body, jstring formatName) {
    testsupport::StdoutCapture capture;
    jint result =
        Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III(
            jni.env(), nullptr, body, formatName, 0, 0, 0);
    trace = capture.finish();
    return result;
}

jint LibraryTest::sendLabel(jstring body, jstring formatName, jstring label) {
    testsupport::StdoutCapture capture;
    jint result = Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel(
        jni.env(), nullptr, body, formatName, label, 0, 0, 0);
    trace = capture.finish();
    return result;
}

const fakejni::MadeString& LibraryTest::madeString(jstring result) {
    const fakejni::MadeString* made = jni.made(result);
    // ASSERT macros work only in functions returning void, so a missing string is reported by an
    // exception, which also avoids returning a reference to nothing.
    if (made == nullptr) throw std::runtime_error("the library made no string");
    return *made;
}

QUEUEHANDLE LibraryTest::openedHandle() {
    const auto opens = fakemq::callsOf(Function::OPEN);
    // Opens are counted since the last fakemq::reset(), so a second receive or send without a
    // reset in between makes this throw.
    if (opens.size() != 1) throw std::runtime_error("not exactly one open");
    return opens[0].handle;
}
