/*
 * The fixture of the library's unit tests: a fake JNIEnv, the fake runtime
 * and the allocation seam, reset before each test, and after each test the
 * check that the call left nothing behind: no Java string held, no buffer
 * unreleased, no queue open.
 */
#ifndef TAMBRO_TESTS_LIBRARY_FIXTURE_H
#define TAMBRO_TESTS_LIBRARY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_seam.h"
#include "fake_jni_env.h"
#include "fake_runtime.h"
#include "jni/entry_points.h"
#include "stdout_capture.h"

/* The trace texts, written out here on their own so that a slip in the
 * library's copy of them shows. */
namespace lines {
inline const std::string WELCOME_DEFAULT = "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK....\n";
inline const std::string WELCOME_VORLISK = "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK...\n";
inline const std::string WELCOME_SEND = "LOGS FROM DLL.VORLISK WORLD.WELCOME IN WORLD OF JNI...\n";
inline const std::string NO_MEMORY = "LOGS FROM DLL..INSUFFICEINT RESOURCE...";
inline const std::string OPENING_DEFAULT =
    "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS= FOR LOCAL HOST..\n";
inline const std::string OPENING =
    "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS=...........\n";
inline const std::string OPEN_FAILED =
    "LOGS FROM DLL VORLISK NOT ABLE TO OPEN QUEUE PLEASE CHECK QUEUE IS THERE....\n";
inline const std::string UNICODE_DEFAULT =
    "LOGS FROM DLL UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n";
inline const std::string ASCII_DEFAULT =
    "LOGS FORM DLL ASCII VALUES ARE THERE IN MENTIONED QUEUE.\n";
inline const std::string UNICODE = "UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n";
inline const std::string ASCII = "ASCII VALUES ARE THERE IN MENTIONED QUEUE...\n";
inline const std::string SEND_FAILED = "itr s flops shows again..\n";
inline const std::string CAUGHT = "It is out of Try .in catch..\n";
}  // namespace lines

inline const std::u16string QUEUE = u"DIRECT=OS:.\\private$\\orders";

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    jstring javaString(const std::u16string& text) { return jni.newJavaString(text); }

    /* The entry points, called with the fake JNIEnv; each leaves what it
     * printed in `trace`. */
    jstring receiveDefault();
    jstring receiveNamed(jstring formatName);
    jstring receiveWithModes(jstring formatName, jint access, jint shareMode, jint timeoutMs);
    jint send(jstring body, jstring formatName);
    jint sendLabel(jstring body, jstring formatName, jstring label);

    /* The string the library made, or a failure when it made none. */
    const fakejni::MadeString& madeString(jstring result);

    /* The handle of the call's open (null when the open failed). */
    QUEUEHANDLE openedHandle();

    void behave(fakemq::Function function, HRESULT status, bool throws = false) {
        fakemq::setBehaviour(function, fakemq::Behaviour{status, throws});
    }
    void deliver(std::vector<uint8_t> body) {
        fakemq::Delivery delivery;
        delivery.body = std::move(body);
        fakemq::setDelivery(delivery);
    }

    fakejni::FakeJniEnv jni;
    std::string trace;
};

#endif  // TAMBRO_TESTS_LIBRARY_FIXTURE_H
