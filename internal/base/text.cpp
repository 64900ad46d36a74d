/*
 * Quotes, decodes and measures UTF-8 text. Quote walks the string with DecodeRune, writes each
 * invalid byte as \xNN and passes each decoded character to AppendEscaped, which keeps what
 * IsPrintRune accepts and escapes the rest. IsPrintRune rules out ASCII controls, the listed
 * spaces and format characters, private use and surrogates itself, and asks the C library (via a
 * shared UTF-8 locale) only about what remains. CodePoints and PadRight count characters the same
 * way Quote walks them.
 */
#include "internal/base/text.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <ctime>

namespace tarvex {
namespace {

// Created once on first use (the static initialiser runs once even with concurrent callers) and
// never freed; null when the system has no C.UTF-8 locale.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Characters that the C library calls printable but that are spaces other than the ASCII
// blank, or invisible format characters: shown escaped so that they cannot hide in a message.
bool IsSpaceOrFormat(char32_t c) {
  switch (c) {
    case 0x00A0:
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return true;
    default:
      break;
  }
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x13430 && c <= 0x1343F) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0020 && c <= 0xE007F);
}

const char kHexDigits[] = "0123456789abcdef";

// The quote and backslash checks come first, so Quote writes '"' as \" while QuoteRune, whose
// quote is '\'', leaves '"' as itself.
void AppendEscaped(std::string& out, char32_t c, char quote) {
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (IsPrintRune(c)) {
    AppendUtf8(out, c);
    return;
  }
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < ' ' || c == 0x7F) {
    out += "\\x";
    out += kHexDigits[(c >> 4) & 0xF];
    out += kHexDigits[c & 0xF];
  } else if (c < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
  }
}

}  // namespace

bool IsPrintRune(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c >= 0x80 && c < 0xA0) return false;
  if (IsSpaceOrFormat(c)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c > 0x10FFFF) return false;
  locale_t loc = Utf8Locale();
  // Without the locale, every character that passed the checks above counts as printable.
  if (loc == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(c), loc) != 0;
}

// Overlong forms, surrogates and values above U+10FFFF are rejected by the lead-byte ranges and
// second-byte checks. Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9 with *len = 2.
char32_t DecodeRune(std::string_view s, size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  *len = 1;
  if (n == 0) return 0xFFFD;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    *len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0xFFFD;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0xFFFD;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0xFFFD;  // surrogate
    *len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0xFFFD;
    if (b0 == 0xF0 && p[1] < 0x90) return 0xFFFD;
    if (b0 == 0xF4 && p[1] >= 0x90) return 0xFFFD;
    *len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return 0xFFFD;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = DecodeRune(s.substr(i), &len);
    // A well-formed EF BF BD also decodes to U+FFFD but with len 3, so len == 1 tells an invalid
    // byte apart from a real replacement character.
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xF];
    } else {
      AppendEscaped(out, c, '"');
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t c) {
  std::string out = "'";
  // Surrogates and values above U+10FFFF cannot be encoded, so they are shown as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  AppendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

// Each invalid byte advances by one and counts as one character, matching what Quote writes for
// it.
size_t CodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeRune(s.substr(i), &len);
    i += len;
    ++count;
  }
  return count;
}

// Width is in code points, not bytes: "é" (two bytes) padded to width 3 gets two blanks.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = CodePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Example: bytes 0x0a 0xff give "0aff"; n bytes always give 2n characters.
std::string Hex(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0xF];
  }
  return out;
}

// Always UTC; 0 gives "1970-01-01T00:00:00Z".
std::string FormatRFC3339(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t NowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t NowUnixMilli() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tarvex
