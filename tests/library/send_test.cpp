/*
 * The send: the property record handed to the runtime, and the body and
 * label it carries.
 */
#include <gmock/gmock.h>

#include <climits>

#include "library_test_fixture.h"

using fakemq::Function;
using ::testing::ElementsAre;

namespace {

// The terminator is not included, just as the library must not send one.
std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST_F(LibraryTest, sendMessageSendsLabelAndBodyOnly) {
    send(javaString(u"hello"), javaString(QUEUE));

    const auto sent = fakemq::callsOf(Function::SEND).at(0);
    EXPECT_TRUE(sent.transactionNull);
    ASSERT_FALSE(sent.propsNull);
    // The label comes first and the body second. Other tests here pick them out by these
    // positions, so a new property belongs behind them.
    EXPECT_EQ(sent.cProp, 2u);
    // A send passes a status array, whereas the receive passes null for it.
    EXPECT_FALSE(sent.statusArrayNull);
    ASSERT_EQ(sent.properties.size(), 2u);

    EXPECT_EQ(sent.properties[0].id, 11u);
    EXPECT_EQ(sent.properties[0].vt, 0x1F);
    EXPECT_EQ(sent.properties[0].text, u"ACK MSQ FROM JAVA");

    EXPECT_EQ(sent.properties[1].id, 9u);
    EXPECT_EQ(sent.properties[1].vt, 0x1011);
    // Five bytes for five letters: the count leaves out any terminator.
    EXPECT_EQ(sent.properties[1].cElems, 5u);
    EXPECT_EQ(sent.properties[1].bytes, bytesOf("hello"));

    /* The body's units and its bytes, and the name's copy. */
    EXPECT_EQ(allocseam::allocations(allocseam::Kind::HEAP), 3);
    EXPECT_EQ(allocseam::allocations(allocseam::Kind::ZEROED_BLOCK), 0);
}

TEST_F(LibraryTest, sendMessageLabelAddsRecoverableDelivery) {
    sendLabel(javaString(u"hello"), javaString(QUEUE), javaString(u"L"));

    const auto sent = fakemq::callsOf(Function::SEND).at(0);
    EXPECT_TRUE(sent.transactionNull);
    // The third property is the only difference in the record's layout; label and body keep the
    // places they have in sendMessage.
    EXPECT_EQ(sent.cProp, 3u);
    EXPECT_FALSE(sent.statusArrayNull);
    ASSERT_EQ(sent.properties.size(), 3u);
    EXPECT_EQ(sent.properties[0].id, 11u);
    EXPECT_EQ(sent.properties[0].vt, 0x1F);
    EXPECT_EQ(sent.properties[0].text, u"L");
    EXPECT_EQ(sent.properties[1].id, 9u);
    EXPECT_EQ(sent.properties[1].vt, 0x1011);
    EXPECT_EQ(sent.properties[1].bytes, bytesOf("hello"));
    EXPECT_EQ(sent.properties[2].id, 5u);
    EXPECT_EQ(sent.properties[2].vt, 0x11);
    EXPECT_EQ(sent.properties[2].bVal, 1);
    // One block more than sendMessage takes, whose label is a fixed text and not a Java string.
    EXPECT_EQ(allocseam::allocations(allocseam::Kind::HEAP), 4);
}

TEST_F(LibraryTest, theBodyIsItsModifiedUtf8BytesCountedInBytes) {
    struct Case {
        std::u16string body;
        std::vector<uint8_t> bytes;
    };
    // Each unit is encoded by itself: 1 to 7F takes one byte, zero and 80 to 7FF take two, the
    // rest three. E9 splits into 3 and 29, giving C0 + 3 = C3 and 80 + 29 = A9. A character
    // outside the basic plane is two surrogates of three bytes each, six in all, where standard
    // UTF-8 would use four. Zero becomes C0 80, so the encoded body never contains a zero byte.
    // The cases sit on both sides of each boundary.
    const Case cases[] = {
        {u"", {}},
        {u"\u0001\u007f", {0x01, 0x7F}},
        {u"\u0080", {0xC2, 0x80}},
        {u"\u00e9", {0xC3, 0xA9}},
        {u"\u07ff", {0xDF, 0xBF}},
        {u"\u0800", {0xE0, 0xA0, 0x80}},
        {u"\u20ac", {0xE2, 0x82, 0xAC}},
        {u"\uffff", {0xEF, 0xBF, 0xBF}},
        {std::u16string(1, u'\0'), {0xC0, 0x80}},
        {u"\U0001F600", {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
        /* A lone surrogate is one unit like any other. */
        {std::u16string(1, char16_t(0xDC00)), {0xED, 0xB0, 0x80}},
        {u"a\u00e9b", {0x61, 0xC3, 0xA9, 0x62}},
        /* Mixed lengths in one body, each unit on its own. */
        {std::u16string(u"ab\0d", 4), {0x61, 0x62, 0xC0, 0x80, 0x64}},
        {u"\u007f\u0080\u0001\u07ff\u0800", {0x7F, 0xC2, 0x80, 0x01, 0xDF, 0xBF, 0xE0, 0xA0, 0x80}},
    };
    for (const Case& c : cases) {
        // Both entry points must encode the body alike, so each case goes through both.
        for (bool withLabel : {false, true}) {
            fakemq::reset();
            if (withLabel)
                sendLabel(javaString(c.body), javaString(QUEUE), javaString(u"L"));
            else
                send(javaString(c.body), javaString(QUEUE));
            const auto body = fakemq::callsOf(Function::SEND).at(0).properties.at(1);
            EXPECT_EQ(body.cElems, c.bytes.size());
            EXPECT_EQ(body.bytes, c.bytes);
        }
    }
}

TEST_F(LibraryTest, theLabelReachesTheRuntimeUnchanged) {
    struct Case {
        std::u16string label;
        std::u16string seen; /* the label up to its first zero unit */
    };
    // The property has no length beside its text, so the runtime sees a label only up to its first
    // zero unit: of the five units in the second case it sees "ab".
    const Case cases[] = {
        {u"", u""},
        {std::u16string(u"ab\0cd", 5), u"ab"},
        {u"\u00e9t\u00e9 \U0001F600", u"\u00e9t\u00e9 \U0001F600"},
        /* No limit of the library's own: a long label goes to the runtime whole. */
        {std::u16string(300, u'x'), std::u16string(300, u'x')},
    };
    for (const Case& c : cases) {
        fakemq::reset();
        sendLabel(javaString(u"b"), javaString(QUEUE), javaString(c.label));
        EXPECT_EQ(fakemq::callsOf(Function::SEND).at(0).properties.at(0).text, c.seen);
    }
}

TEST_F(LibraryTest, theTrailingIntsChangeNothing) {
    // The rows mix zeros, negative numbers and both ends of the jint range, so a library that
    // began to use one of these values would likely show it.
    const jint values[][3] = {{0, 0, 0}, {-1, INT_MIN, INT_MAX}, {1, 2, 3}};
    for (const auto& v : values) {
        fakemq::reset();
        // The fixture's wrappers always pass zeros, so both functions are called directly. One
        // capture spans the two calls, and `trace` therefore holds their lines one after the
        // other.
        testsupport::StdoutCapture capture;
        const jint result =
            Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III(
                jni.env(), nullptr, javaString(u"x"), javaString(QUEUE), v[0], v[1], v[2]);
        const jint labelResult = Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel(
            jni.env(), nullptr, javaString(u"x"), javaString(QUEUE), javaString(u"L"), v[0], v[1],
            v[2]);
        trace = capture.finish();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(labelResult, 0);
        EXPECT_EQ(trace,
                  lines::WELCOME_SEND + lines::OPENING + lines::WELCOME_VORLISK + lines::OPENING);
        const auto sends = fakemq::callsOf(Function::SEND);
        ASSERT_EQ(sends.size(), 2u);
        EXPECT_EQ(sends[0].cProp, 2u);
        EXPECT_EQ(sends[1].cProp, 3u);
        // The first queue must be closed before the second call opens its own; no handle is kept
        // between calls.
        EXPECT_THAT(fakemq::sequence(),
                    ElementsAre(Function::OPEN, Function::SEND, Function::CLOSE, Function::OPEN,
                                Function::SEND, Function::CLOSE));
    }
}

}  // namespace
