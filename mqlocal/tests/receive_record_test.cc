// The receive record that mqlocal and these tests read messages through.
#include <gtest/gtest.h>

#include "receive_record.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

const std::string kQueue = "private$\\record";

class ReceiveRecordTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
  }
};

// One record through a peek and two receives: each value read back is the
// message's own, and a longer label and body after a short one still fit
// (a receive rewrites the label length the next one offers).
TEST_F(ReceiveRecordTest, EveryValueComesBackAndTheRecordServesAgain) {
  QUEUEHANDLE send = OpenOrFail(kQueue, MQ_SEND_ACCESS);
  ASSERT_EQ(SendBody(send, "ab", u"x", 6, MQMSG_DELIVERY_RECOVERABLE), MQ_OK);
  ASSERT_EQ(SendBody(send, std::string(3000, 'z'), u"a longer label", 1, MQMSG_DELIVERY_EXPRESS), MQ_OK);
  EXPECT_EQ(MQCloseQueue(send), MQ_OK);
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  mqlocal::ReceiveRecord record;

  ASSERT_EQ(record.Receive(receive, 0, MQ_ACTION_PEEK_CURRENT), MQ_OK);
  const std::string peeked_id = record.message_id();
  ASSERT_EQ(record.Receive(receive, 0), MQ_OK);
  EXPECT_EQ(record.body(), "ab");
  EXPECT_EQ(record.body_size(), 2u);
  EXPECT_EQ(std::u16string(record.label()), u"x");
  EXPECT_EQ(record.label_length(), 2u);
  EXPECT_EQ(record.priority(), 6);
  EXPECT_EQ(record.delivery(), MQMSG_DELIVERY_RECOVERABLE);
  EXPECT_EQ(record.message_id().size(), size_t(PROPID_M_MSGID_SIZE));
  EXPECT_EQ(record.message_id(), peeked_id);  // the same message, peeked then taken
  const std::string first_id = record.message_id();

  ASSERT_EQ(record.Receive(receive, 0), MQ_OK);
  EXPECT_EQ(record.body(), std::string(3000, 'z'));
  EXPECT_EQ(std::u16string(record.label()), u"a longer label");
  EXPECT_EQ(record.label_length(), 15u);
  EXPECT_EQ(record.priority(), 1);
  EXPECT_EQ(record.delivery(), MQMSG_DELIVERY_EXPRESS);
  EXPECT_NE(record.message_id(), first_id);

  EXPECT_EQ(record.Receive(receive, 0), MQ_ERROR_IO_TIMEOUT);
  EXPECT_EQ(MQCloseQueue(receive), MQ_OK);
}

// A body larger than the record's buffer is refused and stays queued; the
// size reported is the body's, and body() never reads past the buffer.
TEST_F(ReceiveRecordTest, ASmallBufferReportsTheSizeAndLeavesTheMessage) {
  SendTo(kQueue, "twelve bytes");
  QUEUEHANDLE receive = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  mqlocal::ReceiveRecord small(4);
  EXPECT_EQ(small.Receive(receive, 0), MQ_ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small.body_size(), 12u);
  EXPECT_EQ(small.body().size(), 4u);
  mqlocal::ReceiveRecord large(12);
  ASSERT_EQ(large.Receive(receive, 0), MQ_OK);
  EXPECT_EQ(large.body(), "twelve bytes");
  EXPECT_EQ(MQCloseQueue(receive), MQ_OK);
}

}  // namespace
}  // namespace mqlocal_test
