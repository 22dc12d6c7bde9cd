// Queue names of the local store: parsing of direct format names and of
// queue paths, the test for "this computer", and case folding.
#ifndef MQLOCAL_STORE_NAMES_H
#define MQLOCAL_STORE_NAMES_H

#include <string>
#include <string_view>

#include "mqrt/mqrt.h"

namespace mqlocal {

// Longest queue name (the part after private$\) the store accepts.
constexpr size_t kMaxQueueNameChars = 124;

// A queue on this computer, as the store knows it.
struct QueueName {
  std::string key;      // case-folded UTF-8 path, e.g. "private$\orders"; unique in the store
  std::string display;  // the path as the caller spelt it, e.g. "private$\Orders"
};

// Parses a zero-terminated UTF-16 format name. MQ_OK and *out filled for
// DIRECT=OS:<computer>\<path> or DIRECT=TCP:<address>\<path> naming a queue
// on this computer; MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE for another
// computer; MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION for forms the local
// runtime does not serve; MQ_ERROR_ILLEGAL_FORMATNAME for anything else.
// Reads at most kMaxFormatNameUnits units, so an unterminated name is refused
// rather than read without end.
constexpr size_t kMaxFormatNameUnits = 1024;
HRESULT ParseFormatName(const char16_t* formatName, QueueName* out);

// Parses a queue path given in UTF-8 (mqlocal's PATH argument):
// private$\<name>, <name>, optionally behind "<this computer>\". MQ_OK, or
// MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, or MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE.
// For a malformed path *why (when given) says what is wrong with it.
HRESULT ParseQueuePath(std::string_view path, QueueName* out, std::string* why = nullptr);

// True when `computer` names this host: ".", "localhost", this host's name
// (whole or its first label, any case) or a loopback address. Never consults
// DNS, so it cannot hang.
bool IsLocalComputer(std::u16string_view computer);

// UTF-16 <-> UTF-8. False on unpaired surrogates or malformed UTF-8.
bool Utf16ToUtf8(std::u16string_view in, std::string* out);
bool Utf8ToUtf16(std::string_view in, std::u16string* out);

// Case-folded copy of a UTF-8 string (simple Unicode lower-casing).
std::string FoldCase(std::string_view utf8);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_NAMES_H
