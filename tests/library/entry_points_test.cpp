/*
 * The entry points end to end on the fakes: what each path prints, which
 * runtime calls it makes in which order, that a queue opened is closed exactly
 * once, and that a call ends cleanly when a string or an allocation fails.
 * The fixture checks after every test that nothing was left held.
 */
#include <gmock/gmock.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <thread>

#include "library_test_fixture.h"

using fakemq::Function;
using ::testing::ElementsAre;

namespace {

// "Hi" as little-endian UTF-16 units. The non-zero first byte followed by a zero byte is what
// makes bodyKindOf choose UTF16LE.
const std::vector<uint8_t> UTF16_HI = {0x48, 0x00, 0x69, 0x00};

}  // namespace

// Pins the whole default receive: the format name the library builds itself, the order of the
// runtime calls, and the trace texts that belong to this entry point alone.
TEST_F(LibraryTest, receiveMessageReadsTheDefaultQueue) {
    deliver(UTF16_HI);
    jstring result = receiveDefault();

    EXPECT_EQ(trace, lines::WELCOME_DEFAULT + lines::OPENING_DEFAULT + lines::UNICODE_DEFAULT);
    EXPECT_EQ(madeString(result).units, u"Hi");
    EXPECT_THAT(fakemq::sequence(),
                ElementsAre(Function::OPEN, Function::RECEIVE, Function::CLOSE));
    const auto open = fakemq::callsOf(Function::OPEN).at(0);
    EXPECT_EQ(open.formatName, u"DIRECT=OS:.\\private$\\myQueue");
    EXPECT_EQ(open.access, MQ_RECEIVE_ACCESS);
    EXPECT_EQ(open.shareMode, MQ_DENY_NONE);
    // This entry point takes no timeout from Java; its receive waits at most 10000 ms, ten
    // seconds.
    EXPECT_EQ(fakemq::callsOf(Function::RECEIVE).at(0).timeoutMs, 10000u);
    EXPECT_EQ(fakemq::callsOf(Function::CLOSE).at(0).handle, openedHandle());
}

// The second byte, 'k', is not zero, so the body counts as 8-bit text and the Java string is made
// from bytes, not from UTF-16 units.
TEST_F(LibraryTest, receiveMessageOfAnEightBitBodyPrintsItsOwnAsciiLine) {
    deliver({'o', 'k'});
    jstring result = receiveDefault();
    EXPECT_EQ(trace, lines::WELCOME_DEFAULT + lines::OPENING_DEFAULT + lines::ASCII_DEFAULT);
    EXPECT_EQ(madeString(result).utfBytes, "ok");
}

// The caller's name reaches the open unchanged, and access, share mode and timeout are those of
// the default receive. Only the trace texts differ between the two.
TEST_F(LibraryTest, receiveMessageWithANameReadsThatQueue) {
    deliver({'o', 'k'});
    jstring result = receiveNamed(javaString(QUEUE));

    EXPECT_EQ(trace, lines::WELCOME_VORLISK + lines::OPENING + lines::ASCII);
    EXPECT_EQ(madeString(result).utfBytes, "ok");
    const auto open = fakemq::callsOf(Function::OPEN).at(0);
    EXPECT_EQ(open.formatName, QUEUE);
    EXPECT_EQ(open.access, MQ_RECEIVE_ACCESS);
    EXPECT_EQ(open.shareMode, MQ_DENY_NONE);
    EXPECT_EQ(fakemq::callsOf(Function::RECEIVE).at(0).timeoutMs, 10000u);
}

TEST_F(LibraryTest, receiveWithTheDefaultModesBehavesAsReceiveWithAName) {
    deliver(UTF16_HI);
    jstring named = receiveNamed(javaString(QUEUE));
    // Kept as a copy, because trace holds the output of the latest call and the second receive
    // replaces it.
    const std::string namedTrace = trace;
    const auto namedCalls = fakemq::calls();

    fakemq::reset();
    deliver(UTF16_HI);
    // The modes 1, 0 and 10000 are receive access, MQ_DENY_NONE and the ten seconds that the entry
    // point without modes uses.
    jstring withModes = receiveWithModes(javaString(QUEUE), 1, 0, 10000);

    EXPECT_EQ(trace, namedTrace);
    EXPECT_EQ(madeString(withModes).units, madeString(named).units);
    const auto calls = fakemq::calls();
    // The sizes must agree before the loop, which indexes both lists with the same i. Handles are
    // not among the compared fields.
    ASSERT_EQ(calls.size(), namedCalls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].function, namedCalls[i].function);
        EXPECT_EQ(calls[i].formatName, namedCalls[i].formatName);
        EXPECT_EQ(calls[i].access, namedCalls[i].access);
        EXPECT_EQ(calls[i].shareMode, namedCalls[i].shareMode);
        EXPECT_EQ(calls[i].timeoutMs, namedCalls[i].timeoutMs);
    }
}

// Java has only signed ints, while the runtime takes unsigned 32-bit values. The bits must pass
// through with no clamping and no range check: a timeout of -1 arrives as 0xFFFFFFFF, and INT_MIN
// as 0x80000000.
TEST_F(LibraryTest, receiveWithModesPassesTheIntsOnBitForBit) {
    struct Case {
        jint access, shareMode, timeoutMs;
        uint32_t expectedAccess, expectedShareMode, expectedTimeout;
    };
    const Case cases[] = {
        {1, 1, 0, 1u, 1u, 0u},
        {-1, INT_MIN, -1, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFFu},
        {0x20, 0, INT_MAX, 0x20u, 0u, 0x7FFFFFFFu},
    };
    for (const Case& c : cases) {
        // Without the reset, at(0) below would still find the first case's calls.
        fakemq::reset();
        receiveWithModes(javaString(QUEUE), c.access, c.shareMode, c.timeoutMs);
        const auto open = fakemq::callsOf(Function::OPEN).at(0);
        EXPECT_EQ(open.access, c.expectedAccess);
        EXPECT_EQ(open.shareMode, c.expectedShareMode);
        EXPECT_EQ(fakemq::callsOf(Function::RECEIVE).at(0).timeoutMs, c.expectedTimeout);
    }
}

// A failed open does not end the call: the receive is still made, on a null handle, and the
// runtime fails it. The waiting message shows that the null result comes from the handle and not
// from an empty queue. The failed receive prints no line of its own, so the open-failed line is
// the last.
TEST_F(LibraryTest, aFailedOpenStillReceivesOnTheNullHandleAndClosesIt) {
    behave(Function::OPEN, MQ_ERROR_QUEUE_NOT_FOUND);
    deliver(UTF16_HI);
    EXPECT_EQ(receiveNamed(javaString(QUEUE)), nullptr);

    EXPECT_EQ(trace, lines::WELCOME_VORLISK + lines::OPENING + lines::OPEN_FAILED);
    EXPECT_THAT(fakemq::sequence(),
                ElementsAre(Function::OPEN, Function::RECEIVE, Function::CLOSE));
    EXPECT_EQ(fakemq::callsOf(Function::RECEIVE).at(0).handle, nullptr);
    EXPECT_EQ(fakemq::callsOf(Function::CLOSE).at(0).handle, nullptr);
}

// The default queue has its own welcome and opening texts but shares the open-failed text with the
// named receive.
TEST_F(LibraryTest, aFailedOpenOfTheDefaultQueuePrintsItsLines) {
    behave(Function::OPEN, MQ_ERROR_QUEUE_NOT_FOUND);
    EXPECT_EQ(receiveDefault(), nullptr);
    EXPECT_EQ(trace, lines::WELCOME_DEFAULT + lines::OPENING_DEFAULT + lines::OPEN_FAILED);
    EXPECT_THAT(fakemq::sequence(),
                ElementsAre(Function::OPEN, Function::RECEIVE, Function::CLOSE));
}

// A successful send is silent after the opening line. The one handle from the open must reach both
// the send and the close.
TEST_F(LibraryTest, sendMessageSendsAndClosesWithoutFurtherLines) {
    EXPECT_EQ(send(javaString(u"abc"), javaString(QUEUE)), 0);

    EXPECT_EQ(trace, lines::WELCOME_SEND + lines::OPENING);
    EXPECT_THAT(fakemq::sequence(), ElementsAre(Function::OPEN, Function::SEND, Function::CLOSE));
    const auto open = fakemq::callsOf(Function::OPEN).at(0);
    EXPECT_EQ(open.formatName, QUEUE);
    EXPECT_EQ(open.access, MQ_SEND_ACCESS);
    EXPECT_EQ(open.shareMode, MQ_DENY_NONE);
    EXPECT_EQ(fakemq::callsOf(Function::SEND).at(0).handle, openedHandle());
    EXPECT_EQ(fakemq::callsOf(Function::CLOSE).at(0).handle, openedHandle());
}

// The labelled send greets with the same welcome text as the named receive, not with the one of
// sendMessage.
TEST_F(LibraryTest, sendMessageLabelSendsAndClosesWithoutFurtherLines) {
    EXPECT_EQ(sendLabel(javaString(u"abc"), javaString(QUEUE), javaString(u"L")), 0);
    EXPECT_EQ(trace, lines::WELCOME_VORLISK + lines::OPENING);
    EXPECT_THAT(fakemq::sequence(), ElementsAre(Function::OPEN, Function::SEND, Function::CLOSE));
    EXPECT_EQ(fakemq::callsOf(Function::OPEN).at(0).access, MQ_SEND_ACCESS);
}

/* The writes that `call` makes to standard output, each as it was made:
 * descriptor 1 goes to a packet-mode pipe, where every write stays a read of
 * its own, and stdout is fully buffered, as it is when a JVM's output goes to
 * a file or a pipe. */
std::vector<std::string> writesOf(const std::function<void()>& call) {
    // Text still buffered from earlier would otherwise be flushed into the pipe and be counted as
    // a write of the call.
    std::fflush(stdout);
    int pipeEnds[2];
    // Nothing reads the pipe until the call is over, so the ends are non-blocking: a write to a
    // full pipe then fails instead of hanging the test.
    if (pipe2(pipeEnds, O_DIRECT | O_NONBLOCK) != 0) throw std::runtime_error("no pipe");
    // Keeps the real standard output reachable, so that it can be put back once the call is done.
    const int saved = dup(1);
    dup2(pipeEnds[1], 1);
    // With line buffering each line end would cause a write of its own, and two lines flushed
    // together could not be told from two lines flushed apart.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    call();
    // Whatever the call left in the buffer has to go out while descriptor 1 is still the pipe.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // Descriptor 1 was the other copy of the write end and is already restored. Closing this last
    // one lets the loop below reach end of file after the final packet.
    close(pipeEnds[1]);
    std::vector<std::string> writes;
    // A packet on a Linux pipe holds at most PIPE_BUF, 4096 bytes. A smaller buffer would lose the
    // tail of a long packet, since a read discards what does not fit.
    char packet[4096];
    ssize_t n;
    while ((n = read(pipeEnds[0], packet, sizeof packet)) > 0) writes.emplace_back(packet, n);
    close(pipeEnds[0]);
    return writes;
}

// Compares the list of writes, not just the joined text: one write of two lines and two writes of
// one line each print the same but are different lists here. The entry points are called directly
// and writesOf does the capturing, so trace plays no part.
TEST_F(LibraryTest, theWelcomeGoesOutInOneWriteWithTheOpeningLine) {
    using Writes = std::vector<std::string>;
    const jstring queue = javaString(QUEUE);
    const jstring body = javaString(u"abc");
    const jstring label = javaString(u"L");
    const struct Case {
        const char* what;
        std::function<void()> call;
        Writes writes;
    } cases[] = {
        {"receive with a name",
         [&] {
             Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2(
                 jni.env(), nullptr, queue);
         },
         Writes{lines::WELCOME_VORLISK + lines::OPENING, lines::UNICODE}},
        {"receive with modes",
         [&] {
             Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2III(
                 jni.env(), nullptr, queue, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 0);
         },
         Writes{lines::WELCOME_VORLISK + lines::OPENING, lines::UNICODE}},
        /* The default queue's name is built between its two lines. */
        {"receive from the default queue",
         [&] { Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__(jni.env(), nullptr); },
         Writes{lines::WELCOME_DEFAULT, lines::OPENING_DEFAULT, lines::UNICODE_DEFAULT}},
        {"send",
         [&] {
             Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III(
                 jni.env(), nullptr, body, queue, 0, 0, 0);
         },
         Writes{lines::WELCOME_SEND + lines::OPENING}},
        {"send with a label",
         [&] {
             Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessageLabel(jni.env(), nullptr, body,
                                                                      queue, label, 0, 0, 0);
         },
         Writes{lines::WELCOME_VORLISK + lines::OPENING}},
    };
    for (const Case& c : cases) {
        // The sends get a message too, though they make no receive, so the loop need not tell the
        // cases apart.
        deliver(UTF16_HI);
        EXPECT_EQ(writesOf(c.call), c.writes) << c.what;
    }
}

// After a failed open the send is still tried on the null handle, fails and prints its own line as
// well. The Java result stays 0, so the trace is the only sign of either failure.
TEST_F(LibraryTest, aSendAfterAFailedOpenPrintsBothFailures) {
    behave(Function::OPEN, MQ_ERROR_QUEUE_NOT_FOUND);
    EXPECT_EQ(send(javaString(u"abc"), javaString(QUEUE)), 0);
    EXPECT_EQ(trace,
              lines::WELCOME_SEND + lines::OPENING + lines::OPEN_FAILED + lines::SEND_FAILED);
    EXPECT_THAT(fakemq::sequence(), ElementsAre(Function::OPEN, Function::SEND, Function::CLOSE));
    EXPECT_EQ(fakemq::callsOf(Function::SEND).at(0).handle, nullptr);
    EXPECT_EQ(fakemq::callsOf(Function::CLOSE).at(0).handle, nullptr);

    // The reset also drops the behaviour planned for the open, so the failure has to be planned
    // again for the second entry point.
    fakemq::reset();
    behave(Function::OPEN, MQ_ERROR_QUEUE_NOT_FOUND);
    EXPECT_EQ(sendLabel(javaString(u"abc"), javaString(QUEUE), javaString(u"L")), 0);
    EXPECT_EQ(trace,
              lines::WELCOME_VORLISK + lines::OPENING + lines::OPEN_FAILED + lines::SEND_FAILED);
}

/* Every entry point on every path: the queue is closed exactly once, with
 * the handle the open gave, and the call prints what its path prints. */
class EveryPathTest : public LibraryTest {
protected:
    // Runs entry point 0 to 4 and folds the two result types into one bool: true means a null
    // string from a receive, or 0 from a send. The numbering puts the three receives before the
    // two sends; isSend depends on that order, and welcome and opening depend on 0 being the
    // default queue and 3 being sendMessage.
    bool callEntryPoint(int which) {
        switch (which) {
            case 0:
                return receiveDefault() == nullptr;
            case 1:
                return receiveNamed(javaString(QUEUE)) == nullptr;
            case 2:
                return receiveWithModes(javaString(QUEUE), 1, 0, 10000) == nullptr;
            case 3:
                return send(javaString(u"abc"), javaString(QUEUE)) == 0;
            default:
                return sendLabel(javaString(u"abc"), javaString(QUEUE), javaString(u"L")) == 0;
        }
    }
    static std::string welcome(int which) {
        return which == 0   ? lines::WELCOME_DEFAULT
               : which == 3 ? lines::WELCOME_SEND
                            : lines::WELCOME_VORLISK;
    }
    // Only the default receive has an opening text of its own; the other four entry points share
    // one.
    static std::string opening(int which) {
        return which == 0 ? lines::OPENING_DEFAULT : lines::OPENING;
    }
    static bool isSend(int which) { return which >= 3; }
};

// Runs each entry point through success, a failing status and an exception at each runtime call it
// makes. What must hold throughout is one close, made last and on the handle the open gave, or on
// null if it gave none.
TEST_F(EveryPathTest, theQueueIsClosedExactlyOnceOnEveryPath) {
    enum Applies { ALL, RECEIVES, SENDS };
    struct Case {
        const char* path;
        Function function;
        HRESULT status;
        // The call throws instead of returning, so the status beside it does not matter in these
        // cases.
        bool throws;
        Applies applies;
        bool opened;              /* the open gave a handle */
        bool receiveMakesString;  /* a receive returns a string and prints its body line */
        std::string receiveLines; /* lines after welcome and opening, besides a body line */
        // Kept apart from receiveLines because the entry points differ here: after a caught
        // exception a send prints the caught line, while a receive prints nothing.
        std::string sendLines;
    };
    // In the last case the receive has already succeeded, yet a throwing close costs it both the
    // string and the body line. A close that merely returns a failure changes nothing.
    const Case cases[] = {
        {"success", Function::OPEN, MQ_OK, false, ALL, true, true, "", ""},
        {"open fails", Function::OPEN, MQ_ERROR_QUEUE_NOT_FOUND, false, ALL, false, false,
         lines::OPEN_FAILED, lines::OPEN_FAILED + lines::SEND_FAILED},
        {"open throws", Function::OPEN, MQ_OK, true, ALL, false, false, "", lines::CAUGHT},
        {"receive fails", Function::RECEIVE, MQ_ERROR_IO_TIMEOUT, false, RECEIVES, true, false, "",
         ""},
        {"receive throws", Function::RECEIVE, MQ_OK, true, RECEIVES, true, false, "", ""},
        {"send fails", Function::SEND, MQ_ERROR_ACCESS_DENIED, false, SENDS, true, false, "",
         lines::SEND_FAILED},
        {"send throws", Function::SEND, MQ_OK, true, SENDS, true, false, "", lines::CAUGHT},
        {"close fails", Function::CLOSE, MQ_ERROR_INVALID_HANDLE, false, ALL, true, true, "", ""},
        {"close throws", Function::CLOSE, MQ_OK, true, ALL, true, false, "", lines::CAUGHT},
    };
    // Of the nine cases two fit only receives and two only sends, which leaves seven for each of
    // the five entry points, 35 runs in all.
    for (int which = 0; which < 5; ++which) {
        for (const Case& c : cases) {
            if ((c.applies == RECEIVES && isSend(which)) || (c.applies == SENDS && !isSend(which)))
                continue;
            SCOPED_TRACE(std::string("entry point ") + std::to_string(which) + ", " + c.path);
            fakemq::reset();
            behave(c.function, c.status, c.throws);
            deliver(UTF16_HI);
            const bool nullResult = callEntryPoint(which);

            const auto closes = fakemq::callsOf(Function::CLOSE);
            // Has to stop the test on a mismatch, because the next line reads closes[0]. The case
            // of a throwing close also shows that closePending is cleared before the runtime is
            // called: otherwise the caught path would close a second time.
            ASSERT_EQ(closes.size(), 1u);
            // When the open throws there is still a close, on a null handle: openQueue sets
            // closePending and clears the handle before it calls the runtime.
            EXPECT_EQ(closes[0].handle, c.opened ? openedHandle() : nullptr);
            EXPECT_EQ(fakemq::sequence().back(), Function::CLOSE);

            std::string expected = welcome(which) + opening(which);
            if (isSend(which)) {
                // A send returns 0 on each of its paths, the failing and the throwing ones
                // included.
                EXPECT_TRUE(nullResult);
                expected += c.sendLines;
            } else {
                EXPECT_EQ(nullResult, !c.receiveMakesString);
                expected += c.receiveLines;
                if (c.receiveMakesString)
                    expected += which == 0 ? lines::UNICODE_DEFAULT : lines::UNICODE;
            }
            EXPECT_EQ(trace, expected);
        }
    }
}

// Success is decided by the sign alone. The table holds both edges of each side: 0 and 0x7FFFFFFF
// succeed, while -1 and 0x80000000, the lowest value, fail. A comparison with MQ_OK would wrongly
// turn the informational statuses into failures.
TEST_F(LibraryTest, informationalStatusesAreSuccessAndNegativeOnesFailure) {
    struct Case {
        HRESULT status;
        bool success;
    };
    const Case cases[] = {
        {MQ_OK, true},
        {MQ_INFORMATION_PROPERTY, true},
        {MQ_INFORMATION_OPERATION_PENDING, true},
        {0x7FFFFFFF, true},
        {-1, false},
        {MQ_ERROR, false},
        {static_cast<HRESULT>(0x80000000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);

        // The status is tried on one runtime call at a time. The reset before each block makes the
        // calls not under test succeed again.
        fakemq::reset();
        behave(Function::OPEN, c.status);
        receiveNamed(javaString(QUEUE));
        EXPECT_EQ(trace.find(lines::OPEN_FAILED) == std::string::npos, c.success);
        // Both sides are bools: the receive must see a null handle exactly when the open's status
        // is negative.
        EXPECT_EQ(fakemq::callsOf(Function::RECEIVE).at(0).handle == nullptr, !c.success);

        fakemq::reset();
        behave(Function::RECEIVE, c.status);
        deliver(UTF16_HI);
        jstring result = receiveNamed(javaString(QUEUE));
        // The message is there in either case; only the status decides whether it becomes a Java
        // string.
        EXPECT_EQ(result != nullptr, c.success);
        EXPECT_EQ(trace.find(lines::UNICODE) != std::string::npos, c.success);

        fakemq::reset();
        behave(Function::SEND, c.status);
        send(javaString(u"abc"), javaString(QUEUE));
        EXPECT_EQ(trace.find(lines::SEND_FAILED) == std::string::npos, c.success);

        /* The close's status is never looked at. */
        fakemq::reset();
        behave(Function::CLOSE, c.status);
        deliver(UTF16_HI);
        EXPECT_NE(receiveNamed(javaString(QUEUE)), nullptr);
    }
}

// The first heap block of this entry point is the format name. Its failure comes after the welcome
// but before the opening line, so the runtime is never called and no receive buffer is requested.
TEST_F(LibraryTest, aFormatNameThatCannotBeAllocatedEndsReceiveMessageAfterItsLine) {
    allocseam::failAllocation(allocseam::Kind::HEAP, 1);
    EXPECT_EQ(receiveDefault(), nullptr);
    EXPECT_EQ(trace, lines::WELCOME_DEFAULT + lines::NO_MEMORY);
    EXPECT_TRUE(fakemq::calls().empty());
    EXPECT_EQ(allocseam::allocations(allocseam::Kind::ZEROED_BLOCK), 0);
}

// receiveBody throws std::bad_alloc before it calls the runtime, so no receive appears in the
// sequence. The queue is open by then, and the caught path still owes the close on its real
// handle.
TEST_F(LibraryTest, aReceiveBufferThatCannotBeAllocatedEndsTheCallAfterTheOpen) {
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        fakemq::reset();
        allocseam::failAllocation(allocseam::Kind::ZEROED_BLOCK, 1);
        jstring result = which == 0   ? receiveDefault()
                         : which == 1 ? receiveNamed(javaString(QUEUE))
                                      : receiveWithModes(javaString(QUEUE), 1, 0, 5);
        EXPECT_EQ(result, nullptr);
        EXPECT_THAT(fakemq::sequence(), ElementsAre(Function::OPEN, Function::CLOSE));
        EXPECT_EQ(fakemq::callsOf(Function::CLOSE).at(0).handle, openedHandle());
        // The trace ends with the opening line, since a receive stays silent about what it caught.
        EXPECT_EQ(trace, which == 0 ? lines::WELCOME_DEFAULT + lines::OPENING_DEFAULT
                                    : lines::WELCOME_VORLISK + lines::OPENING);
    }
}

TEST_F(LibraryTest, everyReceiveGetsAFreshBufferAndGivesItBack) {
    deliver({'a', 'b', 'c'});
    receiveNamed(javaString(QUEUE));
    deliver({'d'});
    jstring second = receiveNamed(javaString(QUEUE));
    /* A reused or unzeroed buffer would still hold "bc" behind the "d". */
    EXPECT_EQ(madeString(second).utfBytes, "d");
    EXPECT_EQ(allocseam::allocations(allocseam::Kind::ZEROED_BLOCK), 2);

    // A receive that fails takes a new block as well, which raises the running count from 2 to 3.
    // The fixture's final check then covers the release on this path too.
    behave(Function::RECEIVE, MQ_ERROR_IO_TIMEOUT);
    receiveNamed(javaString(QUEUE));
    EXPECT_EQ(allocseam::allocations(allocseam::Kind::ZEROED_BLOCK), 3);
}

/* A null string, a JVM that cannot supply a string, and a copy that cannot
 * be allocated all end the call before it prints or calls the runtime. */
TEST_F(LibraryTest, aStringThatCannotBeTakenEndsTheCallBeforeAnythingElse) {
    const std::u16string text = u"text";
    // Each entry makes one call and returns whether it ended with null, for a receive, or 0, for a
    // send. The loop below holds the checks that are the same for all of them.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"receive, null name", [&] { return receiveNamed(nullptr) == nullptr; }},
        {"receive with modes, null name",
         [&] { return receiveWithModes(nullptr, 1, 0, 0) == nullptr; }},
        {"send, null body", [&] { return send(nullptr, javaString(QUEUE)) == 0; }},
        {"send, null name", [&] { return send(javaString(text), nullptr) == 0; }},
        {"send label, null body",
         [&] { return sendLabel(nullptr, javaString(QUEUE), javaString(text)) == 0; }},
        {"send label, null name",
         [&] { return sendLabel(javaString(text), nullptr, javaString(text)) == 0; }},
        {"send label, null label",
         [&] { return sendLabel(javaString(text), javaString(QUEUE), nullptr) == 0; }},
        {"receive, no characters",
         [&] {
             jni.failGetStringChars(1);
             return receiveNamed(javaString(QUEUE)) == nullptr;
         }},
        {"receive with modes, no characters",
         [&] {
             jni.failGetStringChars(1);
             return receiveWithModes(javaString(QUEUE), 1, 0, 0) == nullptr;
         }},
        {"send, no name characters",
         [&] {
             // The name is the first string a send reads through GetStringChars, because the body
             // goes through GetStringRegion. That is why the failure is planned for call 1.
             jni.failGetStringChars(1);
             return send(javaString(text), javaString(QUEUE)) == 0;
         }},
        {"send label, no label characters",
         [&] {
             // Call 1 takes the name and call 2 the label, so here the name is already held when
             // the failure comes and must still be released.
             jni.failGetStringChars(2);
             return sendLabel(javaString(text), javaString(QUEUE), javaString(text)) == 0;
         }},
        {"receive, no copy",
         [&] {
             allocseam::failAllocation(allocseam::Kind::HEAP, 1);
             return receiveNamed(javaString(QUEUE)) == nullptr;
         }},
        /* A send's heap blocks, in order: the body's units, its bytes, the
         * name's copy, the label's copy. */
        {"send, no room for the body's units",
         [&] {
             allocseam::failAllocation(allocseam::Kind::HEAP, 1);
             return send(javaString(text), javaString(QUEUE)) == 0;
         }},
        {"send, no body copy",
         [&] {
             // The body's units are already allocated when its bytes fail, so this case also needs
             // the first block to be freed on the way out.
             allocseam::failAllocation(allocseam::Kind::HEAP, 2);
             return send(javaString(text), javaString(QUEUE)) == 0;
         }},
        {"send, no name copy",
         [&] {
             allocseam::failAllocation(allocseam::Kind::HEAP, 3);
             return send(javaString(text), javaString(QUEUE)) == 0;
         }},
        {"send label, no body copy",
         [&] {
             allocseam::failAllocation(allocseam::Kind::HEAP, 2);
             return sendLabel(javaString(text), javaString(QUEUE), javaString(text)) == 0;
         }},
        {"send label, no name copy",
         [&] {
             allocseam::failAllocation(allocseam::Kind::HEAP, 3);
             return sendLabel(javaString(text), javaString(QUEUE), javaString(text)) == 0;
         }},
        {"send label, no label copy",
         [&] {
             // Only the labelled send reaches a fourth block; by then the body and the name have
             // been copied and must be given up again.
             allocseam::failAllocation(allocseam::Kind::HEAP, 4);
             return sendLabel(javaString(text), javaString(QUEUE), javaString(text)) == 0;
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.first);
        fakemq::reset();
        allocseam::reset();
        // The JNI fake is not reset between cases and keeps counting, so only the differences from
        // here on belong to this case.
        const int takesBefore = jni.takes();
        const int releasesBefore = jni.releases();
        EXPECT_TRUE(c.second());
        // Not even the welcome may appear: the strings are taken before the first trace line is
        // printed.
        EXPECT_EQ(trace, "");
        EXPECT_TRUE(fakemq::calls().empty());
        EXPECT_EQ(jni.takes() - takesBefore, jni.releases() - releasesBefore);
        EXPECT_EQ(jni.held(), 0);
        EXPECT_EQ(allocseam::outstanding(allocseam::Kind::HEAP), 0);
        // Drops the planned failure, so that it cannot reach a string of the next case.
        jni.failGetStringChars(0);
    }
}

// Shows how the three strings are read. The body is copied out with GetStringRegion, which needs
// no release, so three strings make only two takes and two releases.
TEST_F(LibraryTest, stringsAreTakenInArgumentOrderAndAllReleased) {
    sendLabel(javaString(u"body"), javaString(QUEUE), javaString(u"label"));
    std::vector<std::string> reads;
    // Keeps just the calls that read characters; other JNI calls would only blur the order.
    for (const std::string& call : jni.calls())
        if (call == "GetStringChars" || call == "GetStringRegion") reads.push_back(call);
    EXPECT_THAT(reads, ElementsAre("GetStringRegion", "GetStringChars", "GetStringChars"));
    EXPECT_THAT(jni.takenTexts(), ElementsAre(u"body", QUEUE, u"label"));
    EXPECT_EQ(jni.takes(), 2);
    EXPECT_EQ(jni.releases(), 2);
    // sendBody puts the label in the first entry of the property list, ahead of the body.
    const auto label = fakemq::callsOf(Function::SEND).at(0).properties.at(0);
    EXPECT_EQ(label.text, u"label");
    EXPECT_EQ(fakemq::callsOf(Function::OPEN).at(0).formatName, QUEUE);

    // Nothing is reset before this second call, so the texts add up to five. The plain send takes
    // only the name through GetStringChars, which raises the releases from 2 to 3.
    send(javaString(u"plain body"), javaString(QUEUE));
    EXPECT_THAT(jni.takenTexts(), ElementsAre(u"body", QUEUE, u"label", u"plain body", QUEUE));
    EXPECT_EQ(jni.releases(), 3);
}

// The exception leaves sendBody before it can look at a status, so the caught line appears and the
// send-failed line does not. Both taken strings must be released on that path.
TEST_F(LibraryTest, aCaughtSendReleasesItsStringsAndPrintsTheCaughtLine) {
    behave(Function::SEND, MQ_OK, true);
    sendLabel(javaString(u"body"), javaString(QUEUE), javaString(u"label"));
    EXPECT_EQ(jni.takes(), 2);
    EXPECT_EQ(jni.releases(), 2);
    /* The body's copy is freed too: the fixture finds no heap block left. */
    EXPECT_EQ(allocseam::allocations(allocseam::Kind::HEAP), 4);
    EXPECT_EQ(trace, lines::WELCOME_VORLISK + lines::OPENING + lines::CAUGHT);
}

TEST_F(LibraryTest, concurrentCallsEachGetTheirOwnResultAndWholeLines) {
    // This one delivery answers each of the 200 receives below.
    deliver(UTF16_HI);
    constexpr int THREADS = 4;
    constexpr int CALLS = 100;
    int madeStrings[THREADS] = {};
    int stillHeld[THREADS] = {};
    {
        // Standard output belongs to the whole process, so a single capture surrounds all the
        // threads, and the entry points are called directly instead of through the fixture.
        testsupport::StdoutCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // The thread number is captured by value because the loop goes on changing t. The
            // arrays are shared by reference without a lock, as each thread writes only its own
            // element.
            threads.emplace_back([t, &madeStrings, &stillHeld] {
                /* Each JVM thread has a JNIEnv of its own. */
                fakejni::FakeJniEnv threadJni;
                for (int i = 0; i < CALLS; ++i) {
                    // Odd threads send and even ones receive, so different entry points overlap
                    // and their lines compete for the same stream.
                    if (t % 2 == 1) {
                        Java_quenlat_com_tabrek_MsmqJniReceiver_sendMessage__Ljava_lang_String_2Ljava_lang_String_2III(
                            threadJni.env(), nullptr, threadJni.newJavaString(u"abc"),
                            threadJni.newJavaString(QUEUE), 0, 0, 0);
                        continue;
                    }
                    jstring result =
                        Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2(
                            threadJni.env(), nullptr, threadJni.newJavaString(QUEUE));
                    const fakejni::MadeString* made = threadJni.made(result);
                    if (made != nullptr && made->units == u"Hi") ++madeStrings[t];
                }
                // Has to be read inside the thread, because threadJni ends with the lambda.
                stillHeld[t] = threadJni.held();
            });
        }
        // The joins come before finish and before the arrays are read, so that the trace is
        // complete and no thread is still writing.
        for (std::thread& thread : threads) thread.join();
        trace = capture.finish();
    }
    for (int t = 0; t < THREADS; ++t) {
        // Threads 0 and 2 must each have made 100 strings; the sending threads 1 and 3 make none.
        EXPECT_EQ(madeStrings[t], t % 2 == 0 ? CALLS : 0);
        EXPECT_EQ(stillHeld[t], 0);
    }
    /* Every line is one of the texts, whole: none was split by another. */
    const std::vector<std::string> known = {lines::WELCOME_VORLISK, lines::OPENING, lines::UNICODE,
                                            lines::WELCOME_SEND};
    std::map<std::string, int> counts;
    size_t start = 0;
    while (start < trace.size()) {
        const size_t end = trace.find('\n', start);
        // A last line without its line end fails here. It also has to stop the test, since npos +
        // 1 wraps to 0 and the loop would start again from the beginning.
        ASSERT_NE(end, std::string::npos);
        // The line end stays in the piece, because the known texts carry theirs.
        const std::string line = trace.substr(start, end + 1 - start);
        ASSERT_NE(std::find(known.begin(), known.end(), line), known.end()) << line;
        ++counts[line];
        start = end + 1;
    }
    // Two of the four threads make 100 calls each, so there are 200 receives and 200 sends. The
    // opening line is common to both and must appear 400 times, as often as a queue is closed.
    const int receives = CALLS * (THREADS / 2);
    const int sends = CALLS * (THREADS / 2);
    EXPECT_EQ(counts[lines::WELCOME_VORLISK], receives);
    EXPECT_EQ(counts[lines::UNICODE], receives);
    EXPECT_EQ(counts[lines::WELCOME_SEND], sends);
    EXPECT_EQ(counts[lines::OPENING], receives + sends);
    EXPECT_EQ(fakemq::callsOf(Function::CLOSE).size(), static_cast<size_t>(receives + sends));
}
