// Names and plain-words explanations of the runtime's status codes, for
// mqlocal's error messages and the call log (MQLOCAL_LOG).
#ifndef MQLOCAL_RUNTIME_STATUS_TEXT_H
#define MQLOCAL_RUNTIME_STATUS_TEXT_H

#include <string>

#include "mqrt/mqrt.h"

namespace mqlocal {

// "MQ_ERROR_QUEUE_NOT_FOUND (0xC00E0003)"; unknown codes give just the hex.
std::string StatusName(HRESULT hr);
// What the status means and how to mend it, in a sentence or two; empty for
// unknown codes.
std::string StatusAdvice(HRESULT hr);

}  // namespace mqlocal

#endif  // MQLOCAL_RUNTIME_STATUS_TEXT_H
