// Queue names within this computer, as the store keeps them: the rules of a
// queue path (private$\<name> or <name>), its case-folded key, and the
// UTF-8 and UTF-16 conversions. How callers name a queue, with a computer
// (format names, mqlocal's PATH argument), is the runtime's:
// runtime/format_name.h.
#ifndef MQLOCAL_STORE_NAMES_H
#define MQLOCAL_STORE_NAMES_H

#include <string>
#include <string_view>

#include "mqrt/mqrt.h"

namespace mqlocal {

// Longest queue name (the part after private$\) the store accepts.
constexpr size_t kMaxQueueNameChars = 124;

// The prefix of a private queue's path.
constexpr std::string_view kPrivatePrefix = "private$\\";

// A queue on this computer, as the store knows it.
struct QueueName {
  std::string key;      // case-folded UTF-8 path, e.g. "private$\orders"; unique in the store
  std::string display;  // the path as the caller spelt it, e.g. "private$\Orders"
};

// Splits a UTF-8 queue path without a computer, "private$\<name>" or
// "<name>", into a QueueName. MQ_OK, or `status` for a malformed path, with
// *why (when given) saying what is wrong with it.
HRESULT ParseQueueName(std::string_view path, HRESULT status, QueueName* out, std::string* why = nullptr);

// ASCII comparisons without regard to case, as the fixed parts of names
// (private$, DIRECT=, localhost) compare.
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);

// UTF-16 <-> UTF-8. False on unpaired surrogates or malformed UTF-8.
bool Utf16ToUtf8(std::u16string_view in, std::string* out);
bool Utf8ToUtf16(std::string_view in, std::u16string* out);

// Case-folded copy of a UTF-8 string (simple Unicode lower-casing).
std::string FoldCase(std::string_view utf8);

}  // namespace mqlocal

#endif  // MQLOCAL_STORE_NAMES_H
