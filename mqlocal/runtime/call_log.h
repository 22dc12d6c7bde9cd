// The call log: with MQLOCAL_LOG set, one line per call of the four, so
// that a caller who sees only a failure (the library prints one line for
// every failed open) can find out which failure it was. MQLOCAL_LOG=1 logs
// to standard error; any other value but 0 names a file, opened once,
// appended to and made 0600 like the store's files. The variable is read
// once, when the runtime is loaded: while it is unset a call costs one
// branch on CallLogOn() and nothing else. Logging never changes what a
// call does or returns.
#ifndef MQLOCAL_RUNTIME_CALL_LOG_H
#define MQLOCAL_RUNTIME_CALL_LOG_H

#include <stdint.h>

#include <string>

#include "mqrt/mqrt.h"

namespace mqlocal {

// The descriptor the log goes to; -1 while it is off.
extern int call_log_fd;

inline bool CallLogOn() { return __builtin_expect(call_log_fd >= 0, 0); }

// What a receive or a send learnt of its message, for its log line; noted
// by the calls whether the log is on or not (a store or two).
struct CallNote {
  int64_t body_size = -1;      // the message's body, once it was seen
  int64_t body_capacity = -1;  // a receive's body buffer, once its properties passed
  int delivery = -1;           // a send's delivery, once its properties passed
};

// A handle as its log lines name it: its value, and the queue it was opened
// by while it is open.
std::string DescribeHandle(QUEUEHANDLE handle);

// One line each, with the call's status and how long it took.
void LogOpen(const char16_t* format_name, uint32_t access, uint32_t share_mode, const QUEUEHANDLE* handle, HRESULT hr,
             uint64_t elapsed_ns);
void LogReceive(const std::string& handle, uint32_t timeout_ms, uint32_t action, const CallNote& note, HRESULT hr,
                uint64_t elapsed_ns);
void LogSend(const std::string& handle, const CallNote& note, HRESULT hr, uint64_t elapsed_ns);
void LogClose(const std::string& handle, HRESULT hr, uint64_t elapsed_ns);

}  // namespace mqlocal

#endif  // MQLOCAL_RUNTIME_CALL_LOG_H
