#include "store/names.h"

#include <arpa/inet.h>
#include <locale.h>
#include <netinet/in.h>
#include <unistd.h>
#include <wctype.h>

#include <cstring>

namespace mqlocal {
namespace {

constexpr std::string_view kPrivatePrefix = "private$\\";

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(s[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Decodes one code point from UTF-8 at s[*i]; false on malformed input.
bool DecodeUtf8(std::string_view s, size_t* i, char32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  int extra;
  char32_t v;
  if (c < 0x80) { v = c; extra = 0; }
  else if ((c & 0xE0) == 0xC0) { v = c & 0x1F; extra = 1; }
  else if ((c & 0xF0) == 0xE0) { v = c & 0x0F; extra = 2; }
  else if ((c & 0xF8) == 0xF0) { v = c & 0x07; extra = 3; }
  else return false;
  if (*i + extra >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    unsigned char d = static_cast<unsigned char>(s[*i + k]);
    if ((d & 0xC0) != 0x80) return false;
    v = (v << 6) | (d & 0x3F);
  }
  static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (v < kMin[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *i += extra + 1;
  *cp = v;
  return true;
}

void EncodeUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

// The C.UTF-8 locale gives towlower its full Unicode table whatever locale
// the host process has set; without it only ASCII is folded.
locale_t FoldingLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
  return loc;
}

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

const std::string& HostName() {
  static const std::string name = [] {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

// Splits "private$\name" or "name" into a QueueName. `status` is the error
// to give for a malformed path, and *why (when given) says what is wrong.
HRESULT ParseLocalPath(std::string_view path, HRESULT status, QueueName* out, std::string* why = nullptr) {
  auto refuse = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return status;
  };
  bool is_private = StartsWithNoCase(path, kPrivatePrefix);
  std::string_view name = is_private ? path.substr(kPrivatePrefix.size()) : path;
  if (name.empty()) return refuse("the queue name is empty");
  size_t chars = 0;
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    if (!DecodeUtf8(name, &i, &cp)) return refuse("the queue name is not valid UTF-8");
    if (cp == '\\' || cp == '/') return refuse("a queue name holds no further backslash or slash");
    if (cp < 0x20 || cp == 0x7F) return refuse("a queue name holds no control characters");
    ++chars;
  }
  if (chars > kMaxQueueNameChars) {
    return refuse("the queue name has " + std::to_string(chars) + " characters; it may have at most " +
                  std::to_string(kMaxQueueNameChars));
  }
  std::string display = is_private ? std::string(kPrivatePrefix) + std::string(name) : std::string(name);
  out->key = FoldCase(display);
  out->display = std::move(display);
  return MQ_OK;
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    EncodeUtf8(cp, out);
  }
  return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    if (!DecodeUtf8(in, &i, &cp)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(char16_t(0xD800 + (cp >> 10)));
      out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(char16_t(cp));
    }
  }
  return true;
}

std::string FoldCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  locale_t loc = FoldingLocale();
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    if (!DecodeUtf8(utf8, &i, &cp)) {  // not expected: callers pass valid UTF-8
      out.push_back(AsciiLower(utf8[i]));
      ++i;
      continue;
    }
    if (cp < 0x80) {
      cp = char32_t(AsciiLower(char(cp)));
    } else if (loc != (locale_t)0) {
      cp = char32_t(towlower_l(wint_t(cp), loc));
    }
    EncodeUtf8(cp, &out);
  }
  return out;
}

bool IsLocalComputer(std::u16string_view computer) {
  std::string name;
  if (!Utf16ToUtf8(computer, &name) || name.empty()) return false;
  if (name == "." || EqualsNoCase(name, "localhost")) return true;
  const std::string& host = HostName();
  if (!host.empty()) {
    if (EqualsNoCase(name, host)) return true;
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
    static const std::string_view kOtherForms[] = {"PRIVATE=", "PUBLIC=", "MULTICAST=", "DL=",
                                                   "MACHINE=", "CONNECTOR="};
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

  size_t slash = rest.find('\\');
  if (slash == std::string_view::npos || slash == 0) return MQ_ERROR_ILLEGAL_FORMATNAME;
  std::string computer(rest.substr(0, slash));
  std::string_view path = rest.substr(slash + 1);
  // ";journal", ";poison" and the like name subqueues, which the local store has not.
  if (path.find(';') != std::string_view::npos) return MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION;
  QueueName name;
  HRESULT hr = ParseLocalPath(path, MQ_ERROR_ILLEGAL_FORMATNAME, &name);
  if (hr != MQ_OK) return hr;

  bool local;
  if (by_address) {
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
  return ParseLocalPath(path, MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, out, why);
}

}  // namespace mqlocal
