/*
 * Checks queue paths and turns them into a folded key and a display form, and converts between
 * UTF-8 and UTF-16. UTF-8 is read through DecodeUtf8 and written through EncodeUtf8, one code
 * point at a time, so parsing, folding and conversion agree on what is well formed. ParseQueueName
 * validates the whole name before FoldCase makes its key.
 */
#include "store/names.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>

namespace mqlocal {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Decodes one code point from UTF-8 at s[*i]; false on malformed input.
bool DecodeUtf8(std::string_view s, size_t* i, char32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  int extra;
  char32_t v;
  if (c < 0x80) {
    v = c;
    extra = 0;
  } else if ((c & 0xE0) == 0xC0) {
    v = c & 0x1F;
    extra = 1;
  } else if ((c & 0xF0) == 0xE0) {
    v = c & 0x0F;
    extra = 2;
  } else if ((c & 0xF8) == 0xF0) {
    v = c & 0x07;
    extra = 3;
  } else
    return false;
  // The lead byte is at *i, so *i + extra is the last byte needed; a sequence cut off by the end
  // of the string is refused before those bytes are read.
  if (*i + extra >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    unsigned char d = static_cast<unsigned char>(s[*i + k]);
    if ((d & 0xC0) != 0x80) return false;
    v = (v << 6) | (d & 0x3F);
  }
  static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // The minimum for each length refuses overlong forms: C0 AF would give 0x2F, below the 0x80 that
  // two bytes must reach. *i moves only on success, so FoldCase can step over a bad byte itself.
  if (v < kMin[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *i += extra + 1;
  *cp = v;
  return true;
}

// Does no checking: cp must be a code point DecodeUtf8 would accept. U+00E9 becomes C3 A9.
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

}  // namespace

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(s[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

// *out is written only on success; each refusal returns the caller's own status.
HRESULT ParseQueueName(std::string_view path, HRESULT status, QueueName* out, std::string* why) {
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
    // Counts code points, not bytes: 124 two-byte letters take 248 bytes and still fit.
    ++chars;
  }
  if (chars > kMaxQueueNameChars) {
    return refuse("the queue name has " + std::to_string(chars) + " characters; it may have at most " +
                  std::to_string(kMaxQueueNameChars));
  }
  // The prefix is put back in its fixed spelling, so PRIVATE$\Orders is displayed as
  // private$\Orders, with the key private$\orders.
  std::string display = is_private ? std::string(kPrivatePrefix) + std::string(name) : std::string(name);
  out->key = FoldCase(display);
  out->display = std::move(display);
  return MQ_OK;
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra ++i below skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    EncodeUtf8(cp, out);
  }
  return true;
}

// On false, *out keeps what was converted before the malformed sequence.
bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    if (!DecodeUtf8(in, &i, &cp)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Subtracting 0x10000 leaves at most 20 bits, ten for each half.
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

}  // namespace mqlocal
