// Format names, queue paths and the local-computer test.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "runtime/format_name.h"
#include "store/names.h"
#include "tests/test_support.h"

namespace mqlocal_test {
namespace {

using mqlocal::ParseFormatName;
using mqlocal::ParseQueuePath;
using mqlocal::QueueName;

// The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
// stays zero and the result is terminated even where a long name is cut without a terminator.
std::string HostName() {
  char buf[256] = {0};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Works byte by byte; the lambda takes unsigned char because std::toupper is undefined for
// negative values, which a plain char can hold for bytes above 0x7F.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// One row of a parse table, shared by the format name and the queue path tests. The name is
// written as a byte string; the format name test widens it with U16 before parsing.
struct FormatCase {
  std::string name;
  HRESULT status;
  std::string key;  // expected key when status is MQ_OK
};

// An accepted name loses its computer part and is lower-cased into the key:
// "direct=os:.\PRIVATE$\Orders" gives "private$\orders", and "Ärger" gives "ärger", so folding is
// not limited to ASCII. The rows built from HostName() expect this machine's own name to count as
// local in either case.
TEST(FormatNames, ParseTable) {
  // Exactly at the limit, so it is accepted after "private$\", which shows that the prefix does
  // not count towards it; the row that appends one more "q" is refused.
  const std::string long_name(mqlocal::kMaxQueueNameChars, 'q');
  const FormatCase cases[] = {
      {"DIRECT=OS:.\\private$\\orders", MQ_OK, "private$\\orders"},
      {"direct=os:.\\PRIVATE$\\Orders", MQ_OK, "private$\\orders"},
      {"DIRECT=OS:localhost\\private$\\orders", MQ_OK, "private$\\orders"},
      {"DIRECT=OS:LocalHost\\private$\\orders", MQ_OK, "private$\\orders"},
      {"DIRECT=OS:" + HostName() + "\\private$\\orders", MQ_OK, "private$\\orders"},
      {"DIRECT=OS:" + Upper(HostName()) + "\\private$\\orders", MQ_OK, "private$\\orders"},
      {"DIRECT=TCP:127.0.0.1\\private$\\orders", MQ_OK, "private$\\orders"},
      {"DIRECT=TCP:127.1.2.3\\private$\\orders", MQ_OK, "private$\\orders"},
      {"DIRECT=TCP:::1\\private$\\orders", MQ_OK, "private$\\orders"},
      {"DIRECT=OS:.\\orders", MQ_OK, "orders"},  // a public queue: another queue than private$\orders
      {"DIRECT=OS:.\\private$\\" + long_name, MQ_OK, "private$\\" + long_name},
      {"DIRECT=OS:.\\private$\\Ärger", MQ_OK, "private$\\ärger"},
      // other computers: refused at once, never looked up
      {"DIRECT=OS:elsewhere.example\\private$\\orders", MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE, ""},
      {"DIRECT=TCP:10.1.2.3\\private$\\orders", MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE, ""},
      {"DIRECT=TCP:192.168.0.1\\orders", MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE, ""},
      // forms the local runtime does not serve
      {"PRIVATE={12345678-1234-1234-1234-123456789abc}\\00000001", MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION, ""},
      {"PUBLIC={12345678-1234-1234-1234-123456789abc}", MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION, ""},
      {"DIRECT=HTTP://host/msmq/private$/orders", MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION, ""},
      {"DIRECT=OS:.\\private$\\orders;journal", MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION, ""},
      // malformed
      {".\\private$\\orders", MQ_ERROR_ILLEGAL_FORMATNAME, ""},  // a path name, not a format name
      {"", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=OS:", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=OS:.", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=OS:\\private$\\orders", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=OS:.\\", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=OS:.\\private$\\", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=OS:.\\private$\\a\\b", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=OS:.\\private$\\" + long_name + "q", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=OS:.\\private$\\tab\there", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=TCP:localhost\\private$\\orders", MQ_ERROR_ILLEGAL_FORMATNAME, ""},  // not an address
      {"DIRECT=TCP:999.1.1.1\\private$\\orders", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECT=SPX:.\\private$\\orders", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
      {"DIRECTOS:.\\private$\\orders", MQ_ERROR_ILLEGAL_FORMATNAME, ""},
  };
  for (const FormatCase& c : cases) {
    QueueName name;
    // Preset so that a refused parse that writes to its output is caught: for "DIRECT=OS:" the key
    // must still read "untouched" afterwards. The empty key in refused rows is therefore not
    // compared.
    name.key = "untouched";
    std::u16string text = U16(c.name);
    EXPECT_EQ(ParseFormatName(text.c_str(), &name), c.status) << c.name;
    EXPECT_EQ(name.key, c.status == MQ_OK ? c.key : "untouched") << c.name;
  }
}

TEST(FormatNames, RefusesNullUnpairedSurrogatesAndUnterminatedNames) {
  QueueName name;
  EXPECT_EQ(ParseFormatName(nullptr, &name), MQ_ERROR_ILLEGAL_FORMATNAME);

  std::u16string lone = U16("DIRECT=OS:.\\private$\\x");
  // Replaces the final "x" with a high surrogate that no low one follows. The rest of the name is
  // well formed, so the surrogate alone causes the refusal.
  lone.back() = 0xD800;
  EXPECT_EQ(ParseFormatName(lone.c_str(), &name), MQ_ERROR_ILLEGAL_FORMATNAME);

  // No terminator within the longest name read: refused, and nothing read
  // past the buffer (the sanitizer build would report it).
  std::vector<char16_t> unterminated(mqlocal::kMaxFormatNameUnits, u'a');
  // The vector must hold at least kMaxFormatNameUnits units: with no terminator, the parser may
  // read that many before it gives up.
  EXPECT_EQ(ParseFormatName(unterminated.data(), &name), MQ_ERROR_ILLEGAL_FORMATNAME);
}

// Paths carry no "DIRECT=" and the computer is optional: a leading "private$" in any case belongs
// to the queue, while "elsewhere" before it names a computer. A ";journal" suffix is an illegal
// path here, though the same suffix on a format name is reported as unsupported.
TEST(QueuePaths, ParseTable) {
  const FormatCase cases[] = {
      {"private$\\orders", MQ_OK, "private$\\orders"},
      {"PRIVATE$\\Orders", MQ_OK, "private$\\orders"},
      {".\\private$\\orders", MQ_OK, "private$\\orders"},
      {"localhost\\private$\\orders", MQ_OK, "private$\\orders"},
      {"orders", MQ_OK, "orders"},
      {"elsewhere\\private$\\orders", MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE, ""},
      {"", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, ""},
      {"private$\\", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, ""},
      {"\\private$\\orders", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, ""},
      {"private$\\a\\b", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, ""},
      {"private$\\a;journal", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, ""},
      {"private$\\a/b", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, ""},
      {"private$\\\xff\xfe", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, ""},
  };
  for (const FormatCase& c : cases) {
    QueueName name;
    EXPECT_EQ(ParseQueuePath(c.name, &name), c.status) << c.name;
    // The key is checked on success only; this table sets no expectation for what a refused path
    // leaves in it.
    if (c.status == MQ_OK) EXPECT_EQ(name.key, c.key) << c.name;
  }
}

// Only the queue's own name keeps its capitals in display; the "Private$" prefix is lower-cased
// there too. The key folds both parts, so spellings that differ in case share one key.
TEST(QueuePaths, KeepsTheSpellingForDisplay) {
  QueueName name;
  ASSERT_EQ(ParseQueuePath("Private$\\MyQueue", &name), MQ_OK);
  EXPECT_EQ(name.display, "private$\\MyQueue");
  EXPECT_EQ(name.key, "private$\\myqueue");
}

}  // namespace
}  // namespace mqlocal_test
