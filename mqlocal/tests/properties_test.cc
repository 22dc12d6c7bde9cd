// Message properties of send and receive: checks, sizes, defaults, order.
#include <time.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

// Calls MQSendMessage and MQReceiveMessage with hand-built property arrays and checks the returned
// status, the per-property statuses, the values written back and what remains on the queue. A test
// fills a Props through Add, passes the record from Get to the call, then reads the results out of
// the same vars and statuses vectors. The fixture gives each test one queue with an open send
// handle and an open receive handle. Table-driven tests reuse that queue from row to row, so each
// row must leave it as the next one expects: drained after a send, or still holding its message
// after a refused receive.
const std::string kQueue = "private$\\props";
// Type tag of a counted byte array; the value then sits in caub as a count and a pointer.
constexpr VARTYPE kBytes = VT_VECTOR | VT_UI1;

class Properties : public StoreTest {
 protected:
  // The order matters: the base fixture comes first, and the queue must exist before the two
  // handles can be opened on it.
  void SetUp() override {
    StoreTest::SetUp();
    CreateQueue(kQueue);
    send_ = OpenOrFail(kQueue, MQ_SEND_ACCESS);
    receive_ = OpenOrFail(kQueue, MQ_RECEIVE_ACCESS);
  }
  // Both handles are closed before the base fixture tears down.
  void TearDown() override {
    MQCloseQueue(send_);
    MQCloseQueue(receive_);
    StoreTest::TearDown();
  }
  // Number of messages on the queue, counted by receiving them all.
  int Drain() {
    // Timeout 0 ends the loop as soon as nothing is left, and so does any other status but MQ_OK.
    // Counting empties the queue, which lets table rows follow one another.
    int n = 0;
    while (ReceiveOne(receive_, 0).status == MQ_OK) ++n;
    return n;
  }
  QUEUEHANDLE send_ = nullptr;
  QUEUEHANDLE receive_ = nullptr;
};

// A property list under construction.
struct Props {
  // ids, vars and statuses run in parallel: index i in each belongs to the i-th property added.
  std::vector<MSGPROPID> ids;
  std::vector<MQPROPVARIANT> vars;
  std::vector<HRESULT> statuses;
  // Holds raw pointers into the vectors above, so it is valid only until the next Add and while
  // this object stays in place.
  MQMSGPROPS record{};
  // The returned reference lasts only until the next Add, which may reallocate vars; set the value
  // at once. The variant starts zeroed, so a pointer or count the caller leaves alone is null or
  // 0.
  MQPROPVARIANT& Add(MSGPROPID id, VARTYPE vt) {
    ids.push_back(id);
    MQPROPVARIANT v = {};
    v.vt = vt;
    vars.push_back(v);
    return vars.back();
  }
  // Call this after the last Add, and again for each call: it resets the statuses and takes the
  // vectors' current addresses. Without with_status the record carries a null status array, so
  // both forms of the call can be tested.
  MQMSGPROPS* Get(bool with_status) {
    // The filler differs from MQ_OK, so a slot that the call leaves unwritten cannot pass for a
    // success.
    statuses.assign(ids.size(), HRESULT(0x7777));
    record = {uint32_t(ids.size()), ids.data(), vars.data(), with_status ? statuses.data() : nullptr};
    return &record;
  }
};

// No terminator here, so sizeof gives the body's exact length, 4.
uint8_t g_body[] = {'b', 'o', 'd', 'y'};
char16_t g_label[] = u"label";

// One row of the send table: status is what the call returns, property_status what it stores for
// the row's own property. The two differ only for the receive-only body size, where the call
// returns MQ_INFORMATION_PROPERTY and the property is marked as ignored.
struct SendCase {
  const char* what;
  std::function<void(Props&)> add;  // adds the property under test (last)
  HRESULT status;
  HRESULT property_status;
};

// Each row goes out twice, without and with a status array. A valid body always comes first and
// the row's property last, so statuses[0] must be MQ_OK and statuses.back() carries the verdict;
// in the body rows the list therefore names PROPID_M_BODY twice.
TEST_F(Properties, SendChecksEveryProperty) {
  // 250 units with the zero at index 249 make 249 characters, the longest label accepted here;
  // label250 below is one character longer and refused. These buffers are static so that the
  // captureless lambdas in the table can name them.
  static std::vector<char16_t> label249 = [] {
    std::vector<char16_t> v(250, u'L');
    v[249] = 0;
    return v;
  }();
  static std::vector<char16_t> label250 = [] {
    std::vector<char16_t> v(251, u'L');
    v[250] = 0;
    return v;
  }();
  // The vector ends exactly at the label limit, so a search for the terminator that went beyond
  // the limit would read outside it.
  static std::vector<char16_t> unterminated(MQ_MAX_MSG_LABEL_LEN, u'U');  // no zero anywhere
  // One byte over the limit, so the oversized row still points at memory of the full declared size
  // and only its count is at fault.
  static std::vector<uint8_t> big(MQ_MAX_MSG_BODY_SIZE + 1, 0x5A);
  static uint8_t correlation[20] = {1, 2, 3};
  const SendCase cases[] = {
      {"label", [](Props& p) { p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = g_label; }, MQ_OK, MQ_OK},
      {"label of 249", [](Props& p) { p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = label249.data(); }, MQ_OK, MQ_OK},
      {"label of 250", [](Props& p) { p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = label250.data(); },
       MQ_ERROR_LABEL_TOO_LONG, MQ_ERROR_LABEL_TOO_LONG},
      {"label without terminator", [](Props& p) { p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = unterminated.data(); },
       MQ_ERROR_LABEL_TOO_LONG, MQ_ERROR_LABEL_TOO_LONG},
      {"null label", [](Props& p) { p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = nullptr; },
       MQ_ERROR_ILLEGAL_PROPERTY_VALUE, MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {"label as number", [](Props& p) { p.Add(PROPID_M_LABEL, VT_UI4).ulVal = 1; }, MQ_ERROR_ILLEGAL_PROPERTY_VT,
       MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"body of 4 MB",
       [](Props& p) {
         auto& v = p.Add(PROPID_M_BODY, kBytes);
         v.caub = {MQ_MAX_MSG_BODY_SIZE, big.data()};
       },
       MQ_OK, MQ_OK},
      {"body over 4 MB",
       [](Props& p) {
         auto& v = p.Add(PROPID_M_BODY, kBytes);
         v.caub = {MQ_MAX_MSG_BODY_SIZE + 1, big.data()};
       },
       MQ_ERROR_INSUFFICIENT_RESOURCES, MQ_ERROR_INSUFFICIENT_RESOURCES},
      {"body null with a size",
       [](Props& p) {
         p.Add(PROPID_M_BODY, kBytes).caub = {5, nullptr};
       },
       MQ_ERROR_ILLEGAL_PROPERTY_VALUE, MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {"body as string", [](Props& p) { p.Add(PROPID_M_BODY, VT_LPWSTR).pwszVal = g_label; },
       MQ_ERROR_ILLEGAL_PROPERTY_VT, MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"priority 7", [](Props& p) { p.Add(PROPID_M_PRIORITY, VT_UI1).bVal = 7; }, MQ_OK, MQ_OK},
      {"priority 8", [](Props& p) { p.Add(PROPID_M_PRIORITY, VT_UI1).bVal = 8; }, MQ_ERROR_ILLEGAL_PROPERTY_VALUE,
       MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {"priority as UI4", [](Props& p) { p.Add(PROPID_M_PRIORITY, VT_UI4).ulVal = 1; }, MQ_ERROR_ILLEGAL_PROPERTY_VT,
       MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"delivery 2", [](Props& p) { p.Add(PROPID_M_DELIVERY, VT_UI1).bVal = 2; }, MQ_ERROR_ILLEGAL_PROPERTY_VALUE,
       MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {"correlation id of 20",
       [](Props& p) {
         p.Add(PROPID_M_CORRELATIONID, kBytes).caub = {20, correlation};
       },
       MQ_OK, MQ_OK},
      {"correlation id of 19",
       [](Props& p) {
         p.Add(PROPID_M_CORRELATIONID, kBytes).caub = {19, correlation};
       },
       MQ_ERROR_ILLEGAL_PROPERTY_SIZE, MQ_ERROR_ILLEGAL_PROPERTY_SIZE},
      {"null correlation id",
       [](Props& p) {
         p.Add(PROPID_M_CORRELATIONID, kBytes).caub = {20, nullptr};
       },
       MQ_ERROR_ILLEGAL_PROPERTY_VALUE, MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {"unknown id", [](Props& p) { p.Add(999, VT_UI4); }, MQ_ERROR_ILLEGAL_PROPID, MQ_ERROR_ILLEGAL_PROPID},
      {"receive-only body size", [](Props& p) { p.Add(PROPID_M_BODY_SIZE, VT_UI4).ulVal = 1; }, MQ_INFORMATION_PROPERTY,
       MQ_INFORMATION_PROPERTY_IGNORED},
  };
  for (bool with_status : {false, true}) {
    for (const SendCase& c : cases) {
      Props p;
      p.Add(PROPID_M_BODY, kBytes).caub = {sizeof g_body, g_body};
      c.add(p);
      EXPECT_EQ(MQSendMessage(send_, p.Get(with_status), MQ_NO_TRANSACTION), c.status) << c.what;
      if (with_status) {
        EXPECT_EQ(p.statuses[0], MQ_OK) << c.what;
        EXPECT_EQ(p.statuses.back(), c.property_status) << c.what;
      }
      // A non-negative HRESULT is a success, and that includes MQ_INFORMATION_PROPERTY: the
      // message is sent although one property was ignored.
      EXPECT_EQ(Drain(), c.status >= 0 ? 1 : 0) << c.what;  // a refused message is not sent
    }
  }
}

TEST_F(Properties, SendRefusesTransactionsAndBadRecords) {
  Props p;
  p.Add(PROPID_M_BODY, kBytes).caub = {sizeof g_body, g_body};
  for (ITransaction* t : {MQ_MTS_TRANSACTION, MQ_XA_TRANSACTION, MQ_SINGLE_MESSAGE}) {
    EXPECT_EQ(MQSendMessage(send_, p.Get(false), t), MQ_ERROR_TRANSACTION_USAGE);
  }
  // Claims one property but gives no arrays to read it from.
  MQMSGPROPS no_arrays = {1, nullptr, nullptr, nullptr};
  EXPECT_EQ(MQSendMessage(send_, &no_arrays, MQ_NO_TRANSACTION), MQ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Drain(), 0);
}

// Needs no separate property status: in each row the offending property is marked with the same
// code the call returns.
struct ReceiveCase {
  const char* what;
  std::function<void(Props&)> add;
  HRESULT status;
};

// A single message serves every row of both passes, which works only because each row is refused
// before anything is taken.
TEST_F(Properties, ReceiveChecksPropertiesBeforeTakingTheMessage) {
  static uint8_t buffer[64];
  static char16_t label[64];
  static uint8_t id[20];
  const ReceiveCase cases[] = {
      {"body as UI4", [](Props& p) { p.Add(PROPID_M_BODY, VT_UI4); }, MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"body null with a size",
       [](Props& p) {
         p.Add(PROPID_M_BODY, kBytes).caub = {64, nullptr};
       },
       MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {"body size as UI1", [](Props& p) { p.Add(PROPID_M_BODY_SIZE, VT_UI1); }, MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"label as bytes",
       [](Props& p) {
         // The label length is supplied so that the label's type is the only fault; without it the
         // list would also lack a required property. The label is added last because the test
         // reads statuses.back().
         p.Add(PROPID_M_LABEL_LEN, VT_UI4).ulVal = 64;
         p.Add(PROPID_M_LABEL, kBytes).caub = {64, buffer};
       },
       MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"null label",
       [](Props& p) {
         p.Add(PROPID_M_LABEL_LEN, VT_UI4).ulVal = 64;
         p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = nullptr;
       },
       MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {"label without its length", [](Props& p) { p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = label; },
       MQ_ERROR_INSUFFICIENT_PROPERTIES},
      {"label length as VT_NULL",
       [](Props& p) {
         // Here the length goes last, since it is the property at fault: it must state the
         // buffer's capacity, so it cannot be left as VT_NULL for the call to fill in.
         p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = label;
         p.Add(PROPID_M_LABEL_LEN, VT_NULL);
       },
       MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"correlation id of 19",
       [](Props& p) {
         p.Add(PROPID_M_CORRELATIONID, kBytes).caub = {19, id};
       },
       MQ_ERROR_ILLEGAL_PROPERTY_SIZE},
      {"correlation id as VT_NULL", [](Props& p) { p.Add(PROPID_M_CORRELATIONID, VT_NULL); },
       MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"message id without buffer",
       [](Props& p) {
         p.Add(PROPID_M_MSGID, kBytes).caub = {20, nullptr};
       },
       MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {"priority as UI4", [](Props& p) { p.Add(PROPID_M_PRIORITY, VT_UI4); }, MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"sent time as UI1", [](Props& p) { p.Add(PROPID_M_SENTTIME, VT_UI1); }, MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {"unknown id", [](Props& p) { p.Add(4242, VT_NULL); }, MQ_ERROR_ILLEGAL_PROPID},
  };
  ASSERT_EQ(SendBody(send_, "payload", u"lbl"), MQ_OK);
  for (bool with_status : {false, true}) {
    for (const ReceiveCase& c : cases) {
      Props p;
      // A valid body buffer precedes the property under test, so a call that took the message too
      // early would have somewhere to put it.
      p.Add(PROPID_M_BODY, kBytes).caub = {sizeof buffer, buffer};
      c.add(p);
      EXPECT_EQ(
          MQReceiveMessage(receive_, 0, MQ_ACTION_RECEIVE, p.Get(with_status), nullptr, nullptr, nullptr, nullptr),
          c.status)
          << c.what;
      if (with_status) EXPECT_EQ(p.statuses.back(), c.status) << c.what;
    }
  }
  // Every refusal left the message where it was.
  Received r = ReceiveOne(receive_, 0);
  EXPECT_EQ(r.status, MQ_OK);
  EXPECT_EQ(r.body, "payload");
  EXPECT_EQ(r.label, u"lbl");
}

TEST_F(Properties, ReceiveRefusesWhatTheRuntimeDoesNotDo) {
  ASSERT_EQ(SendBody(send_, "stays"), MQ_OK);
  Props p;
  // A valid request, so that each refusal below comes from the other arguments.
  p.Add(PROPID_M_BODY_SIZE, VT_NULL);
  // Only its address is used, as a non-null overlapped pointer or cursor.
  int marker = 0;
  struct Case {
    uint32_t action;
    MQOVERLAPPED* overlapped;
    MQHANDLE cursor;
    ITransaction* transaction;
    HRESULT status;
  } cases[] = {
      {MQ_ACTION_PEEK_NEXT, nullptr, nullptr, nullptr, MQ_ERROR_ILLEGAL_CURSOR_ACTION},
      {5, nullptr, nullptr, nullptr, MQ_ERROR_INVALID_PARAMETER},
      {MQ_ACTION_RECEIVE, reinterpret_cast<MQOVERLAPPED*>(&marker), nullptr, nullptr, MQ_ERROR_INVALID_PARAMETER},
      {MQ_ACTION_RECEIVE, nullptr, &marker, nullptr, MQ_ERROR_ILLEGAL_CURSOR_ACTION},
      {MQ_ACTION_RECEIVE, nullptr, nullptr, MQ_SINGLE_MESSAGE, MQ_ERROR_TRANSACTION_USAGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MQReceiveMessage(receive_, 0, c.action, p.Get(false), c.overlapped, nullptr, c.cursor, c.transaction),
              c.status);
  }
  MQMSGPROPS no_arrays = {2, nullptr, nullptr, nullptr};
  EXPECT_EQ(MQReceiveMessage(receive_, 0, MQ_ACTION_RECEIVE, &no_arrays, nullptr, nullptr, nullptr, nullptr),
            MQ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReceiveOne(receive_, 0).body, "stays");
}

// Buffers with guard bytes: nothing may be written past the declared size.
TEST_F(Properties, OverflowReportsTheSizeWritesNothingAndKeepsTheMessage) {
  // The body needs 100 bytes, and the label 7 units: 6 characters and the terminator.
  std::string body(100, 'x');
  std::u16string label = u"abcdef";
  ASSERT_EQ(SendBody(send_, body, label.c_str()), MQ_OK);
  // Capacities offered for one receive and the status expected. With 99 and 6 both buffers are too
  // small, and the body's error is the one returned. The row that fits must stay last, because it
  // takes the message the other rows rely on.
  struct Case {
    uint32_t body_capacity;
    uint32_t label_capacity;
    HRESULT status;
  } cases[] = {
      {99, 7, MQ_ERROR_BUFFER_OVERFLOW},         {0, 7, MQ_ERROR_BUFFER_OVERFLOW},
      {100, 6, MQ_ERROR_LABEL_BUFFER_TOO_SMALL}, {100, 0, MQ_ERROR_LABEL_BUFFER_TOO_SMALL},
      {99, 6, MQ_ERROR_BUFFER_OVERFLOW},         {100, 7, MQ_OK},  // fits exactly: taken
  };
  for (const Case& c : cases) {
    // The 16 extra elements are the guard; they also give a capacity of 0 a real, non-null
    // pointer.
    std::vector<uint8_t> body_buf(c.body_capacity + 16, 0xAA);
    std::vector<char16_t> label_buf(c.label_capacity + 16, 0xBBBB);
    Props p;
    p.Add(PROPID_M_BODY, kBytes).caub = {c.body_capacity, body_buf.data()};
    p.Add(PROPID_M_BODY_SIZE, VT_NULL);
    // Goes in as the label buffer's capacity and comes back as the length needed, 7, even when the
    // call fails.
    p.Add(PROPID_M_LABEL_LEN, VT_UI4).ulVal = c.label_capacity;
    p.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = label_buf.data();
    HRESULT hr = MQReceiveMessage(receive_, 0, MQ_ACTION_RECEIVE, p.Get(true), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(hr, c.status) << c.body_capacity << "/" << c.label_capacity;
    // The size is reported on failure too, so a caller can allocate 100 bytes and try again.
    EXPECT_EQ(p.vars[1].vt, VT_UI4);
    EXPECT_EQ(p.vars[1].ulVal, 100u);
    EXPECT_EQ(p.vars[2].ulVal, 7u);
    size_t body_written = hr == MQ_OK ? 100 : 0;
    size_t label_written = hr == MQ_OK ? 7 : 0;
    for (size_t i = 0; i < body_buf.size(); ++i) {
      ASSERT_EQ(body_buf[i], i < body_written ? 'x' : 0xAA) << "body byte " << i;
    }
    for (size_t i = 0; i < label_buf.size(); ++i) {
      // Units 0 to 5 are the label, unit 6 its terminator and the rest guard. This applies only
      // below label_written, which is 0 after a refusal, so then every unit must still be 0xBBBB.
      char16_t want = i < 6 ? label[i] : i == 6 ? 0 : 0xBBBB;
      ASSERT_EQ(label_buf[i], i < label_written ? want : char16_t(0xBBBB)) << "label unit " << i;
    }
    if (hr != MQ_OK) {
      // Index 0 is the body and index 3 the label, in the order they were added above.
      EXPECT_EQ(p.statuses[c.status == MQ_ERROR_BUFFER_OVERFLOW ? 0 : 3], c.status);
    }
  }
  EXPECT_EQ(Drain(), 0);
}

TEST_F(Properties, RuntimeFillsTheTypeOfVtNullProperties) {
  static uint8_t correlation[20];
  for (int i = 0; i < 20; ++i) correlation[i] = uint8_t(i + 1);
  // Taken before the sends, in whole seconds; with the later reading it brackets both timestamps,
  // so the comparisons must allow equality.
  uint32_t before = uint32_t(time(nullptr));
  // Two messages with identical properties, so that the ids compared at the end differ only by
  // message.
  for (int n = 0; n < 2; ++n) {
    Props s;
    s.Add(PROPID_M_BODY, kBytes).caub = {sizeof g_body, g_body};
    s.Add(PROPID_M_PRIORITY, VT_UI1).bVal = 6;
    s.Add(PROPID_M_DELIVERY, VT_UI1).bVal = MQMSG_DELIVERY_RECOVERABLE;
    s.Add(PROPID_M_APPSPECIFIC, VT_UI4).ulVal = 0xDEADBEEF;
    s.Add(PROPID_M_BODY_TYPE, VT_UI4).ulVal = kBytes;
    s.Add(PROPID_M_CORRELATIONID, kBytes).caub = {20, correlation};
    ASSERT_EQ(MQSendMessage(send_, s.Get(false), MQ_NO_TRANSACTION), MQ_OK);
  }
  uint8_t ids[2][20], got_correlation[20];
  for (int n = 0; n < 2; ++n) {
    Props r;
    // The first eight properties leave their type to the runtime, and types[] below lists the
    // expected ones in this same order. The two ids follow with an explicit type because they need
    // a caller's buffer.
    r.Add(PROPID_M_BODY_SIZE, VT_NULL);
    r.Add(PROPID_M_PRIORITY, VT_NULL);
    r.Add(PROPID_M_DELIVERY, VT_NULL);
    r.Add(PROPID_M_APPSPECIFIC, VT_NULL);
    r.Add(PROPID_M_BODY_TYPE, VT_NULL);
    r.Add(PROPID_M_SENTTIME, VT_NULL);
    r.Add(PROPID_M_ARRIVEDTIME, VT_NULL);
    r.Add(PROPID_M_CLASS, VT_NULL);
    r.Add(PROPID_M_MSGID, kBytes).caub = {20, ids[n]};
    r.Add(PROPID_M_CORRELATIONID, kBytes).caub = {20, got_correlation};
    ASSERT_EQ(MQReceiveMessage(receive_, 0, MQ_ACTION_RECEIVE, r.Get(false), nullptr, nullptr, nullptr, nullptr),
              MQ_OK);
    uint32_t after = uint32_t(time(nullptr));
    const VARTYPE types[] = {VT_UI4, VT_UI1, VT_UI1, VT_UI4, VT_UI4, VT_UI4, VT_UI4, VT_UI2};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.vars[i].vt, types[i]) << "property " << r.ids[i];
    EXPECT_EQ(r.vars[0].ulVal, sizeof g_body);
    EXPECT_EQ(r.vars[1].bVal, 6);
    EXPECT_EQ(r.vars[2].bVal, MQMSG_DELIVERY_RECOVERABLE);
    EXPECT_EQ(r.vars[3].ulVal, 0xDEADBEEFu);
    EXPECT_EQ(r.vars[4].ulVal, uint32_t(kBytes));
    // Indexes 5 and 6 are the sent time and the arrived time.
    for (int t : {5, 6}) {
      EXPECT_GE(r.vars[t].ulVal, before);
      EXPECT_LE(r.vars[t].ulVal, after);
    }
    EXPECT_EQ(r.vars[7].uiVal, 0);
    EXPECT_EQ(std::memcmp(got_correlation, correlation, 20), 0);
  }
  EXPECT_NE(std::memcmp(ids[0], ids[1], 20), 0);  // every message has its own id
}

TEST_F(Properties, DefaultsEmptyValuesAndZeroBytes) {
  // The explicit length keeps the embedded zeros; built from the literal alone, the string would
  // be empty.
  const std::string zeros("\0\0x\0", 4);
  Props s;  // no priority, delivery or label: the defaults
  s.Add(PROPID_M_BODY, kBytes).caub = {4, reinterpret_cast<uint8_t*>(const_cast<char*>(zeros.data()))};
  ASSERT_EQ(MQSendMessage(send_, s.Get(false), MQ_NO_TRANSACTION), MQ_OK);
  ASSERT_EQ(MQSendMessage(send_, nullptr, MQ_NO_TRANSACTION), MQ_OK);  // an empty message

  Received first = ReceiveOne(receive_, 0);
  ASSERT_EQ(first.status, MQ_OK);
  EXPECT_EQ(first.body, zeros);
  EXPECT_EQ(first.label, u"");
  EXPECT_EQ(first.priority, MQ_DEFAULT_PRIORITY);
  EXPECT_EQ(first.delivery, MQMSG_DELIVERY_EXPRESS);

  // Filled with a marker so that the test can tell the one terminator written from units left
  // alone.
  char16_t label[4] = {0xBBBB, 0xBBBB, 0xBBBB, 0xBBBB};
  Props r;
  r.Add(PROPID_M_BODY_SIZE, VT_NULL);
  r.Add(PROPID_M_LABEL_LEN, VT_UI4).ulVal = 4;
  r.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = label;
  ASSERT_EQ(MQReceiveMessage(receive_, 0, MQ_ACTION_RECEIVE, r.Get(false), nullptr, nullptr, nullptr, nullptr), MQ_OK);
  EXPECT_EQ(r.vars[0].ulVal, 0u);
  // An empty label may be reported as 0, or as 1 when the terminator is counted; both are
  // accepted.
  EXPECT_LE(r.vars[1].ulVal, 1u);
  EXPECT_EQ(label[0], 0);
  EXPECT_EQ(label[1], 0xBBBB);
  // A receive with no properties at all takes the message.
  ASSERT_EQ(SendBody(send_, "unseen"), MQ_OK);
  EXPECT_EQ(MQReceiveMessage(receive_, 0, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, nullptr, nullptr), MQ_OK);
  EXPECT_EQ(Drain(), 0);
}

TEST_F(Properties, HighestPriorityFirstThenArrivalOrder) {
  // Priorities are interleaved so that neither pure arrival order nor its reverse passes: 7a was
  // sent second but comes out first, and 3a, sent first, comes out fourth, after 7a, 7b and 5a.
  const std::pair<uint8_t, const char*> sent[] = {{3, "3a"}, {7, "7a"}, {0, "0a"}, {7, "7b"},
                                                  {3, "3b"}, {5, "5a"}, {0, "0b"}, {3, "3c"}};
  for (auto& m : sent) ASSERT_EQ(SendBody(send_, m.second, nullptr, m.first), MQ_OK);
  const char* expected[] = {"7a", "7b", "5a", "3a", "3b", "3c", "0a", "0b"};
  for (const char* want : expected) {
    // The peek must come before the receive and leave the message in place, or the receive would
    // return the next one.
    Received peeked = ReceiveOne(receive_, 0, MQ_ACTION_PEEK_CURRENT);
    Received r = ReceiveOne(receive_, 0);
    ASSERT_EQ(r.status, MQ_OK);
    EXPECT_EQ(peeked.body, want);  // peek shows what receive then takes
    EXPECT_EQ(r.body, want);
  }
  EXPECT_EQ(ReceiveOne(receive_, 0).status, MQ_ERROR_IO_TIMEOUT);
}

TEST_F(Properties, TimeoutsWaitAboutAsLongAsAsked) {
  using Clock = std::chrono::steady_clock;
  for (uint32_t timeout : {0u, 300u}) {
    auto start = Clock::now();
    EXPECT_EQ(ReceiveOne(receive_, timeout).status, MQ_ERROR_IO_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The cast drops fractions of a millisecond, so a wait of 299.9 ms counts as 299 and fails:
    // the call must not return early.
    EXPECT_GE(ms, timeout);
    EXPECT_LT(ms, timeout + 5000);  // returns, rather than hanging
  }
}

}  // namespace
}  // namespace mqlocal_test
