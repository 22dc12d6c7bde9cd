/*
 * The receive: the property request handed to the runtime, and what each
 * kind of body becomes.
 */
#include <gmock/gmock.h>

#include <algorithm>

#include "library_test_fixture.h"
#include "queue/receive.h"

using fakejni::MadeString;
using fakemq::Function;
using ::testing::ElementsAre;

namespace {

// An empty vector also gives true, so this says nothing about how many bytes were recorded.
bool allZero(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST_F(LibraryTest, theReceiveRequestsFivePropertiesIntoZeroedBuffers) {
    deliver({'x'});
    // Of the three numbers only the timeout is checked in this test; it has to reach the runtime
    // as 2500, unscaled.
    receiveWithModes(javaString(QUEUE), 1, 0, 2500);

    const auto receive = fakemq::callsOf(Function::RECEIVE).at(0);
    EXPECT_EQ(receive.handle, openedHandle());
    EXPECT_EQ(receive.timeoutMs, 2500u);
    EXPECT_EQ(receive.action, MQ_ACTION_RECEIVE);
    EXPECT_TRUE(receive.overlappedNull);
    EXPECT_TRUE(receive.callbackNull);
    EXPECT_TRUE(receive.cursorNull);
    EXPECT_TRUE(receive.transactionNull);
    ASSERT_FALSE(receive.propsNull);
    EXPECT_EQ(receive.cProp, 5u);
    EXPECT_TRUE(receive.statusArrayNull);
    ASSERT_EQ(receive.properties.size(), 5u);

    // The properties are looked up by position, so this test fixes their order as well as their
    // content: ids 9, 3, 10, 12, 11. Reordering the request in the library means changing the
    // indexes here.
    const auto& body = receive.properties[0];
    EXPECT_EQ(body.id, 9u);
    EXPECT_EQ(body.vt, 0x1011);
    EXPECT_EQ(body.cElems, 1000000u);
    EXPECT_NE(body.address, nullptr);
    // The fake recorded these bytes as they stood at the call. A zeroed buffer matters because an
    // 8-bit body may arrive without a terminator, and the reading then stops at the first zero
    // behind it.
    EXPECT_TRUE(allZero(body.bytes));

    const auto& correlationId = receive.properties[1];
    EXPECT_EQ(correlationId.id, 3u);
    EXPECT_EQ(correlationId.vt, 0x1011);
    EXPECT_EQ(correlationId.cElems, 20u);
    EXPECT_NE(correlationId.address, nullptr);
    EXPECT_TRUE(allZero(correlationId.bytes));

    EXPECT_EQ(receive.properties[2].id, 10u);
    EXPECT_EQ(receive.properties[2].vt, VT_NULL);

    EXPECT_EQ(receive.properties[3].id, 12u);
    EXPECT_EQ(receive.properties[3].vt, 0x13);
    EXPECT_EQ(receive.properties[3].ulVal, 250u);

    EXPECT_EQ(receive.properties[4].id, 11u);
    EXPECT_EQ(receive.properties[4].vt, 0x1F);
    EXPECT_NE(receive.properties[4].address, nullptr);

    /* One spare zero byte behind the capacity declared to the runtime. */
    EXPECT_EQ(allocseam::lastZeroedSize(), 1000001u);
}

// `utf16` chooses which of the two expectations is compared; the other one is left empty and
// ignored.
struct BodyCase {
    const char* what;
    std::vector<uint8_t> body;
    bool utf16;
    std::u16string units; /* UTF-16 path: the string's units */
    std::string utfBytes; /* 8-bit path: the bytes handed to the JVM */
};

TEST_F(LibraryTest, theFirstTwoBytesDecideHowTheBodyIsRead) {
    // A body counts as UTF-16 when it has at least two bytes, the first is not zero and the second
    // is. Then 48 00 69 00 21 gives 5 / 2 = 2 little-endian units, "Hi", and the odd byte is
    // dropped. Everything else is read as 8-bit text up to its first zero, so 00 41 gives an empty
    // string. The single byte 41 shows that the size counts too: the zero behind it belongs to the
    // buffer, not to the body.
    const BodyCase cases[] = {
        {"empty", {}, false, u"", ""},
        {"one byte", {0x41}, false, u"", "A"},
        {"one zero byte", {0x00}, false, u"", ""},
        {"two zero bytes", {0x00, 0x00, 0x41, 0x00}, false, u"", ""},
        {"big-endian UTF-16", {0x00, 0x41}, false, u"", ""},
        {"UTF-16", {0x48, 0x00, 0x69, 0x00}, true, u"Hi", ""},
        {"odd-sized UTF-16", {0x48, 0x00, 0x69, 0x00, 0x21}, true, u"Hi", ""},
        {"UTF-16 with its terminator",
         {0x48, 0x00, 0x69, 0x00, 0x00, 0x00},
         true,
         std::u16string(u"Hi\0", 3),
         ""},
        {"a letter and its terminator", {0x41, 0x00}, true, u"A", ""},
        {"only two bytes decide", {0x41, 0x00, 0x20, 0x20}, true, u"A\u2020", ""},
        {"byte-order mark", {0xFF, 0xFE, 0x41, 0x00}, false, u"", "\xFF\xFE\x41"},
        {"character above U+00FF", {0x01, 0x01}, false, u"", "\x01\x01"},
        {"8-bit up to the first zero", {0x41, 0x42, 0x00, 0x43, 0x44}, false, u"", "AB"},
        {"bytes above 7F unchanged",
         {0xC3, 0xA9, 0xE2, 0x82, 0xAC},
         false,
         u"",
         "\xC3\xA9\xE2\x82\xAC"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset the call record would still hold the earlier cases, and the check on
        // the last runtime call would not be about this one alone.
        fakemq::reset();
        deliver(c.body);
        jstring result = receiveNamed(javaString(QUEUE));

        const MadeString& made = madeString(result);
        // The kind tells which JNI function made the string, so an empty result is still checked
        // for having come by the right path.
        EXPECT_EQ(made.kind, c.utf16 ? MadeString::NEW_STRING : MadeString::NEW_STRING_UTF);
        if (c.utf16)
            EXPECT_EQ(made.units, c.units);
        else
            EXPECT_EQ(made.utfBytes, c.utfBytes);
        EXPECT_EQ(trace, lines::WELCOME_VORLISK + lines::OPENING +
                             (c.utf16 ? lines::UNICODE : lines::ASCII));
        /* The queue is closed before anything is made of the body. */
        const auto& calls = jni.calls();
        EXPECT_EQ(fakemq::sequence().back(), Function::CLOSE);
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.utf16 ? "NewString" : "NewStringUTF"),
                  calls.end());
    }
}

TEST_F(LibraryTest, aBodyFillingTheWholeBufferIsReadWithinIt) {
    /* No zero byte anywhere: the 8-bit reading must stop at the buffer's end. */
    deliver(std::vector<uint8_t>(1000000, 'A'));
    // The body takes up all 1000000 declared bytes, so the first zero is the spare byte at index
    // 1000000. Without that byte the search for the end would leave the buffer.
    jstring eightBit = receiveNamed(javaString(QUEUE));
    EXPECT_EQ(madeString(eightBit).utfBytes, std::string(1000000, 'A'));

    std::vector<uint8_t> utf16;
    for (int i = 0; i < 500000; ++i) {
        utf16.push_back('Z');
        utf16.push_back(0);
    }
    deliver(utf16);
    jstring wide = receiveNamed(javaString(QUEUE));
    // 1000000 bytes make exactly 500000 units. The UTF-16 length comes from the body size, not
    // from a terminator, so no unit is lost or added.
    EXPECT_EQ(madeString(wide).units, std::u16string(500000, u'Z'));
}

TEST_F(LibraryTest, aBodyLargerThanTheBufferGivesNullAndNoBodyLine) {
    // One byte more than the declared capacity is the smallest body that must fail; the test above
    // covers the largest that fits.
    deliver(std::vector<uint8_t>(1000001, 'A'));
    EXPECT_EQ(receiveNamed(javaString(QUEUE)), nullptr);
    EXPECT_EQ(fakemq::callsOf(Function::RECEIVE).at(0).status, MQ_ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(trace, lines::WELCOME_VORLISK + lines::OPENING);
    EXPECT_EQ(jni.madeCount(), 0);
}

TEST_F(LibraryTest, aBodySizeBeyondTheBufferIsNeverReadBeyondIt) {
    fakemq::Delivery delivery;
    delivery.body = {0x41, 0x00, 0x42, 0x00};
    delivery.reportSize = true;
    // The runtime reports far more than the four bytes it delivers. The size has to be limited to
    // the capacity before it is halved, which gives 1000000 / 2 = 500000 units: "AB" and then
    // zeros from the cleared buffer.
    delivery.reportedSize = 0xFFFFFFFFu;
    fakemq::setDelivery(delivery);
    jstring result = receiveNamed(javaString(QUEUE));
    const std::u16string& units = madeString(result).units;
    ASSERT_EQ(units.size(), 500000u);
    EXPECT_EQ(units.substr(0, 3), std::u16string(u"AB\0", 3));
}

TEST_F(LibraryTest, aStringTheJvmCannotMakeGivesNullAfterTheBodyLine) {
    jni.failNewString(true);
    // The second byte is zero, which leads to NewString, the function that fails here. The
    // one-byte body further down leads to NewStringUTF instead.
    deliver({0x48, 0x00});
    EXPECT_EQ(receiveNamed(javaString(QUEUE)), nullptr);
    EXPECT_EQ(trace, lines::WELCOME_VORLISK + lines::OPENING + lines::UNICODE);

    jni.failNewStringUTF(true);
    deliver({'a'});
    // The default receive has its own trace texts, so this half expects different lines from the
    // first.
    EXPECT_EQ(receiveDefault(), nullptr);
    EXPECT_EQ(trace, lines::WELCOME_DEFAULT + lines::OPENING_DEFAULT + lines::ASCII_DEFAULT);
}

TEST_F(LibraryTest, aFailedReceivePrintsNoBodyLineAndMakesNoString) {
    // A timeout is treated like any other failure: the Java caller gets null and cannot tell the
    // statuses apart by the result.
    for (HRESULT status : {MQ_ERROR_IO_TIMEOUT, MQ_ERROR_INVALID_HANDLE, MQ_ERROR}) {
        fakemq::reset();
        behave(Function::RECEIVE, status);
        // A body is ready in each round, so the null result must come from the status and not from
        // an empty buffer.
        deliver({'a'});
        EXPECT_EQ(receiveNamed(javaString(QUEUE)), nullptr);
        EXPECT_EQ(trace, lines::WELCOME_VORLISK + lines::OPENING);
    }
    // fakemq::reset() leaves `jni` alone, so this count covers all three rounds.
    EXPECT_EQ(jni.madeCount(), 0);
}

}  // namespace
