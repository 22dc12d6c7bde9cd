#include "runtime/call_log.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/format_name.h"
#include "runtime/handle_table.h"
#include "runtime/status_text.h"
#include "store/names.h"

namespace mqlocal {

int call_log_fd = -1;

namespace {

// Longest argument a line shows whole; a longer one is cut, with its length.
constexpr size_t kMaxShown = 120;

void WriteLine(std::string line) {
  line.push_back('\n');
  // One write per line, appended: lines of threads and processes sharing
  // the file never interleave.
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(call_log_fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= size_t(n);
  }
}

// The log's file, opened as the store opens its own: never through a
// symbolic link, made 0600 whatever the umask, and an existing one used only
// when it is a regular file of this user's that no one else may use. -1
// with *why when it cannot be used.
int OpenLogFile(const char* path, std::string* why) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  int fd = open(path, flags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);
    return fd;
  }
  struct stat st;
  if (errno == EEXIST) {
    // Looked at before it is opened, since opening a named pipe would block.
    if (lstat(path, &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
      *why = "it is not a regular file";
      return -1;
    }
    fd = open(path, flags);
  }
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link, which is never followed" : std::strerror(errno);
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
  } else if (st.st_uid != geteuid()) {
    *why = "it belongs to another user";
  } else if ((st.st_mode & 077) != 0) {
    *why = "others than its owner may use it; 'chmod 600 " + std::string(path) + "'";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Reads MQLOCAL_LOG once, as the runtime is loaded; nothing later looks at
// it again.
__attribute__((constructor)) void OpenCallLog() {
  const char* setting = std::getenv("MQLOCAL_LOG");
  if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "0") == 0) return;
  if (std::strcmp(setting, "1") == 0) {
    call_log_fd = STDERR_FILENO;
    return;
  }
  std::string why;
  int fd = OpenLogFile(setting, &why);
  call_log_fd = fd >= 0 ? fd : STDERR_FILENO;
  if (fd < 0) WriteLine("mqlocal: MQLOCAL_LOG: cannot log to " + std::string(setting) + ": " + why + "; logging here");
}

std::string Cut(std::string text) {
  if (text.size() <= kMaxShown) return text;
  size_t cut = kMaxShown / 2;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

std::string FormatNameText(const char16_t* name) {
  if (name == nullptr) return "(null)";
  size_t len = 0;
  while (len < kMaxFormatNameUnits && name[len] != 0) ++len;
  std::u16string_view units(name, len);
  std::string text;
  if (!Utf16ToUtf8(units, &text)) {
    text.clear();  // unpaired surrogates: show what can be shown
    for (char16_t u : units) text.push_back(u < 0x80 ? char(u) : '?');
  }
  return Cut(text) + (len == kMaxFormatNameUnits ? " (no terminator within 1024 units)" : "");
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", unsigned(value));
  return text;
}

std::string AccessText(uint32_t access) {
  std::string base;
  switch (access & ~MQ_ADMIN_ACCESS) {
    case MQ_RECEIVE_ACCESS:
      base = "receive";
      break;
    case MQ_SEND_ACCESS:
      base = "send";
      break;
    case MQ_PEEK_ACCESS:
      base = "peek";
      break;
    default:
      return Hex(access);
  }
  return (access & MQ_ADMIN_ACCESS) ? base + "+admin" : base;
}

std::string ShareText(uint32_t share_mode) {
  if (share_mode == MQ_DENY_NONE) return "deny-none";
  if (share_mode == MQ_DENY_RECEIVE_SHARE) return "deny-receive-share";
  return Hex(share_mode);
}

std::string ActionText(uint32_t action) {
  if (action == MQ_ACTION_RECEIVE) return "receive";
  if (action == MQ_ACTION_PEEK_CURRENT) return "peek";
  return Hex(action);
}

std::string Outcome(HRESULT hr, uint64_t elapsed_ns) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f ms", double(elapsed_ns) / 1e6);
  return " -> " + StatusName(hr) + " in " + ms;
}

std::string HandleValue(QUEUEHANDLE handle) {
  char value[32];
  std::snprintf(value, sizeof value, "handle 0x%" PRIxPTR, reinterpret_cast<uintptr_t>(handle));
  return value;
}

std::string Prefix(const char* call) { return "mqlocal[" + std::to_string(getpid()) + "]: " + call + " "; }

std::string BodyText(const CallNote& note) {
  std::string text;
  if (note.body_size >= 0) text += " body " + std::to_string(note.body_size) + " bytes";
  if (note.body_capacity >= 0) text += " (buffer " + std::to_string(note.body_capacity) + " bytes)";
  return text;
}

}  // namespace

std::string DescribeHandle(QUEUEHANDLE handle) {
  QueueName name;
  if (!HandleName(handle, &name)) return HandleValue(handle) + " (not open)";
  return HandleValue(handle) + " (" + Cut(name.display) + ")";
}

void LogOpen(const char16_t* format_name, uint32_t access, uint32_t share_mode, const QUEUEHANDLE* handle, HRESULT hr,
             uint64_t elapsed_ns) {
  // A call refused for its arguments before it read the name leaves it
  // unread here too: it may not point at a name at all.
  bool read = hr != MQ_ERROR_INVALID_PARAMETER && hr != MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
  std::string name = read || format_name == nullptr ? FormatNameText(format_name) : "(format name not read)";
  std::string line = Prefix("MQOpenQueue") + name + " access " + AccessText(access) + " share " +
                     ShareText(share_mode) + Outcome(hr, elapsed_ns);
  if (hr >= 0 && handle != nullptr) line += ", " + HandleValue(*handle);
  WriteLine(line);
}

void LogReceive(const std::string& handle, uint32_t timeout_ms, uint32_t action, const CallNote& note, HRESULT hr,
                uint64_t elapsed_ns) {
  std::string timeout = timeout_ms == MQ_INFINITE_TIMEOUT ? "infinite" : std::to_string(timeout_ms) + " ms";
  WriteLine(Prefix("MQReceiveMessage") + handle + " action " + ActionText(action) + " timeout " + timeout +
            BodyText(note) + Outcome(hr, elapsed_ns));
}

void LogSend(const std::string& handle, const CallNote& note, HRESULT hr, uint64_t elapsed_ns) {
  std::string delivery;
  if (note.delivery >= 0) {
    delivery = note.delivery == MQMSG_DELIVERY_RECOVERABLE ? " delivery recoverable" : " delivery express";
  }
  WriteLine(Prefix("MQSendMessage") + handle + delivery + BodyText(note) + Outcome(hr, elapsed_ns));
}

void LogClose(const std::string& handle, HRESULT hr, uint64_t elapsed_ns) {
  WriteLine(Prefix("MQCloseQueue") + handle + Outcome(hr, elapsed_ns));
}

}  // namespace mqlocal
