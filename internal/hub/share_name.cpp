#include "internal/hub/share_name.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <string>

#include "internal/base/text.h"

namespace tarvex::hub {
namespace {

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isAllowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Windows opens these as devices whatever the directory, so a share folder of that name could
// never be created on a client there.
bool isReservedDeviceName(std::string_view lower) {
  static const std::array<std::string, 22> kReserved = [] {
    std::array<std::string, 22> names{"con", "prn", "aux", "nul"};
    size_t i = 4;
    for (char d = '1'; d <= '9'; ++d) {
      names[i++] = std::string("com") + d;
      names[i++] = std::string("lpt") + d;
    }
    return names;
  }();
  for (const auto& r : kReserved) {
    if (lower == r) return true;
  }
  return false;
}

locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Unicode-aware lower case, so that an existing name written with, say, KELVIN SIGN clashes with
// one written with the letter k, as it would on a case-insensitive file system. Invalid bytes
// become U+FFFD and so never equal an ASCII name.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = DecodeRune(s.substr(i), &len);
    i += len;
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    if (loc != static_cast<locale_t>(0)) c = static_cast<char32_t>(towlower_l(c, loc));
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> ValidateShareName(std::string_view name,
                                             const std::vector<std::string>& existing) {
  if (name.empty()) return "share name is empty";

  std::u32string runes;
  runes.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t len;
    runes += DecodeRune(name.substr(i), &len);
    i += len;
  }
  // An invalid byte decodes as U+FFFD, which is not white space, so it never counts here.
  if (isWhiteSpace(runes.front()) || isWhiteSpace(runes.back())) {
    return "share name " + Quote(name) + " has leading/trailing whitespace";
  }
  if (name.size() > kMaxShareNameBytes) {
    return "share name " + Quote(name) + " is too long (max 128 bytes)";
  }
  if (name == "." || name == "..") return "share name " + Quote(name) + " is reserved";
  if (name.front() == '.' || name.front() == '-') {
    return "share name " + Quote(name) + " must not start with '.' or '-'";
  }
  if (name.back() == '.') {
    return "share name " + Quote(name) + " must not end with '.' (Windows strips it)";
  }
  for (char32_t c : runes) {
    if (!isAllowed(c)) {
      return "share name " + Quote(name) + " has invalid character " + QuoteRune(c) +
             " (allowed: letters, digits, . _ -)";
    }
  }
  // From here on the name is plain ASCII.
  const std::string lower = toLower(name);
  if (isReservedDeviceName(lower)) {
    return "share name " + Quote(name) + " is a reserved device name";
  }
  for (const auto& other : existing) {
    if (other != name && toLower(other) == lower) {
      return "share name " + Quote(name) + " case-clashes with existing share " + Quote(other) +
             " (collides on case-insensitive filesystems)";
    }
  }
  return std::nullopt;
}

}  // namespace tarvex::hub
