// How callers name a queue: MSMQ's direct format names (MQOpenQueue) and
// queue paths with an optional computer (mqlocal's PATH argument), and the
// test for "this computer". The rules of the path within the computer are
// the store's (store/names.h).
#ifndef MQLOCAL_RUNTIME_FORMAT_NAME_H
#define MQLOCAL_RUNTIME_FORMAT_NAME_H

#include <string>
#include <string_view>

#include "mqrt/mqrt.h"
#include "store/names.h"

namespace mqlocal {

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

}  // namespace mqlocal

#endif  // MQLOCAL_RUNTIME_FORMAT_NAME_H
