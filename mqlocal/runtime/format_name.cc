/*
 * Turns the text a caller names a queue by into a QueueName, and refuses names that belong to
 * another computer. Both parsers split off the computer part, hand the rest to ParseQueueName for
 * the naming rules, and fill *out only on success. A format name arrives as UTF-16 and is
 * converted to UTF-8 first; a queue path is UTF-8 already. The test for this computer works on the
 * text and the cached host name alone, without resolving anything.
 */
#include "runtime/format_name.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "store/names.h"

namespace mqlocal {
namespace {

bool IsLoopbackAddress(const std::string& text) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsIpLiteral(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Asked once and kept for the life of the process, so a later change of host name goes unnoticed.
// A failure is kept too, as an empty string, which IsLocalComputer must not compare with.
const std::string& HostName() {
  static const std::string name = [] {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

}  // namespace

bool IsLocalComputer(std::u16string_view computer) {
  std::string name;
  if (!Utf16ToUtf8(computer, &name) || name.empty()) return false;
  if (name == "." || EqualsNoCase(name, "localhost")) return true;
  const std::string& host = HostName();
  if (!host.empty()) {
    if (EqualsNoCase(name, host)) return true;
    // For a host "build7.example.org" this is "build7". Without a dot, find gives npos and substr
    // yields the whole name again.
    std::string_view first_label = std::string_view(host).substr(0, host.find('.'));
    if (EqualsNoCase(name, first_label)) return true;
  }
  return IsLoopbackAddress(name);
}

HRESULT ParseFormatName(const char16_t* formatName, QueueName* out) {
  if (formatName == nullptr) return MQ_ERROR_ILLEGAL_FORMATNAME;
  size_t len = 0;
  while (len < kMaxFormatNameUnits && formatName[len] != 0) ++len;
  if (len == kMaxFormatNameUnits) return MQ_ERROR_ILLEGAL_FORMATNAME;
  std::string text;
  if (!Utf16ToUtf8(std::u16string_view(formatName, len), &text)) return MQ_ERROR_ILLEGAL_FORMATNAME;

  constexpr std::string_view kDirect = "DIRECT=";
  if (!StartsWithNoCase(text, kDirect)) {
    static const std::string_view kOtherForms[] = {
        "PRIVATE=", "PUBLIC=", "MULTICAST=", "DL=", "MACHINE=", "CONNECTOR="};
    // A known form that is not served is told apart from plain nonsense, so the caller gets a
    // different error for each.
    for (std::string_view form : kOtherForms) {
      if (StartsWithNoCase(text, form)) return MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION;
    }
    return MQ_ERROR_ILLEGAL_FORMATNAME;
  }
  std::string_view rest = std::string_view(text).substr(kDirect.size());
  bool by_address;
  if (StartsWithNoCase(rest, "OS:")) {
    by_address = false;
    rest.remove_prefix(3);
  } else if (StartsWithNoCase(rest, "TCP:")) {
    by_address = true;
    rest.remove_prefix(4);
  } else if (StartsWithNoCase(rest, "HTTP://") || StartsWithNoCase(rest, "HTTPS://")) {
    return MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION;
  } else {
    return MQ_ERROR_ILLEGAL_FORMATNAME;
  }

  // "DIRECT=OS:.\private$\orders" has left ".\private$\orders" here: slash is 1, the computer "."
  // and the path "private$\orders".
  size_t slash = rest.find('\\');
  if (slash == std::string_view::npos || slash == 0) return MQ_ERROR_ILLEGAL_FORMATNAME;
  std::string computer(rest.substr(0, slash));
  std::string_view path = rest.substr(slash + 1);
  // ";journal", ";poison" and the like name subqueues, which the local store has not.
  if (path.find(';') != std::string_view::npos) return MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION;
  QueueName name;
  // The path is judged before the computer, so a malformed path on a remote machine reports the
  // illegal name, not the machine.
  HRESULT hr = ParseQueueName(path, MQ_ERROR_ILLEGAL_FORMATNAME, &name);
  if (hr != MQ_OK) return hr;

  bool local;
  if (by_address) {
    // TCP: takes a numeric address only; "TCP:localhost" is illegal rather than remote.
    if (!IsIpLiteral(computer)) return MQ_ERROR_ILLEGAL_FORMATNAME;
    local = IsLoopbackAddress(computer);
  } else {
    std::u16string computer16;
    Utf8ToUtf16(computer, &computer16);
    local = IsLocalComputer(computer16);
  }
  if (!local) return MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE;
  *out = std::move(name);
  return MQ_OK;
}

HRESULT ParseQueuePath(std::string_view path, QueueName* out, std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  // An optional leading "<computer>\" unless the path starts with private$\ itself.
  size_t slash = path.find('\\');
  // Without the prefix test, "private$" itself would be taken for a computer name.
  if (slash != std::string_view::npos && !StartsWithNoCase(path, kPrivatePrefix)) {
    std::u16string computer;
    if (slash == 0 || !Utf8ToUtf16(path.substr(0, slash), &computer)) {
      *why = "the computer name before the first backslash is empty or not valid UTF-8";
      return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
    }
    if (!IsLocalComputer(computer)) return MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE;
    path.remove_prefix(slash + 1);
  }
  if (path.find(';') != std::string_view::npos) {
    *why = "a queue name holds no ';' (in a format name it would name a subqueue)";
    return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
  }
  return ParseQueueName(path, MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, out, why);
}

}  // namespace mqlocal
