/*
 * The direct format name that the library builds for its default queue.
 */
#include <gmock/gmock.h>

#include "library_test_fixture.h"
#include "queue/format_name.h"

namespace {

using tambro::buildDirectFormatName;
using tambro::freeFormatName;

// The second text is the one a failed allocation must print; the other seven stay null because
// building a name is not expected to print them.
const tambro::TraceProfile PROFILE = {nullptr, "no memory", nullptr, nullptr,
                                      nullptr, nullptr,     nullptr, nullptr};

TEST_F(LibraryTest, theFormatNameFillsABufferOfBothLengthsPlusTwelve) {
    struct Case {
        std::u16string computer, path, expected;
    };
    const Case cases[] = {
        {u".", u"private$\\myQueue", u"DIRECT=OS:.\\private$\\myQueue"},
        {u"", u"", u"DIRECT=OS:\\"},
        {u"host", u"", u"DIRECT=OS:host\\"},
        {u"", u"q", u"DIRECT=OS:\\q"},
        /* Lengths count UTF-16 units: a character outside the basic plane is two. */
        {u"h\u00e9", u"\U0001F600", u"DIRECT=OS:h\u00e9\\\U0001F600"},
    };
    for (const Case& c : cases) {
        // The narrowing can garble units outside ASCII, but this text only labels a failing case
        // and takes no part in the comparison.
        SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
        MQWCHAR* name = buildDirectFormatName(c.computer.c_str(), c.path.c_str(), PROFILE);
        ASSERT_NE(name, nullptr);
        // Ten units hold the prefix DIRECT=OS:, one the backslash between the two parts and one
        // the terminator. For "host" with an empty path that makes 4 + 0 + 12 = 16 units, or 32
        // bytes.
        const size_t capacity = c.computer.size() + c.path.size() + 12;
        EXPECT_EQ(allocseam::lastHeapSize(), capacity * sizeof(MQWCHAR));
        /* The text runs up to the last unit, which is the terminator. */
        EXPECT_EQ(std::u16string(name, capacity - 1), c.expected);
        EXPECT_EQ(name[capacity - 1], 0);
        freeFormatName(name);
    }
}

TEST_F(LibraryTest, theDefaultQueueNameTakesTwentyNineUnits) {
    MQWCHAR* name =
        buildDirectFormatName(tambro::DEFAULT_COMPUTER_NAME, tambro::DEFAULT_QUEUE_PATH, PROFILE);
    ASSERT_NE(name, nullptr);
    // One unit for the dot, sixteen for the path and twelve fixed ones make 29, at two bytes each.
    EXPECT_EQ(allocseam::lastHeapSize(), 58u);
    EXPECT_EQ(std::u16string(name), u"DIRECT=OS:.\\private$\\myQueue");
    freeFormatName(name);
}

TEST_F(LibraryTest, aFormatNameThatCannotBeAllocatedPrintsTheNoMemoryLine) {
    allocseam::failAllocation(allocseam::Kind::HEAP, 1);
    testsupport::StdoutCapture capture;
    // The builder is called without a wrapper of the fixture, so the test has to capture the
    // output itself.
    MQWCHAR* name = buildDirectFormatName(u".", u"q", PROFILE);
    trace = capture.finish();
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(trace, "no memory");
}

}  // namespace
