/*
 * Implements a strict pull parser over a borrowed input, using a byte cursor pos_ and a stack
 * open_ with one flag byte per open container. Peek classifies the next value by its first byte,
 * and the matching Read call consumes it. BeginObject and BeginArray push a frame; NextMember and
 * NextElement check commas, read keys and pop the frame at the closing bracket. ReadString returns
 * a view into the input when the text needs no decoding, and otherwise decodes into the caller's
 * scratch. Free helpers for lenient name matching, integer conversion and type-error text sit
 * beside the reader.
 */
#include "pkg/proto/json_reader.h"

#include <charconv>
#include <cstring>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarvex::proto {
namespace {

// A frame byte holds kObjectFlag for an object (0 for an array), plus kFirstFlag until the
// container's first element or member has been started.
constexpr uint8_t kObjectFlag = 1;
constexpr uint8_t kFirstFlag = 2;

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit; callers treat that as an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether any of the eight bytes in x is a control character, a quote, a backslash or not
// ASCII (the classic "has a byte less than n" and "has a zero byte" tests).
constexpr bool needsAttention(uint64_t x) {
  // Multiplying kOnes by a byte copies that byte into all eight lanes.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Sets the high bit of a lane when any lane is zero. XOR with a broadcast quote or backslash
  // turns those bytes into zeros.
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Flags lanes below 0x20; this test holds because 0x20 is at most 0x80. x & kHigh in the return
  // catches bytes of 0x80 and up. A hit only ends the 8-byte loop, and the byte loop after it
  // decides what the bytes are.
  uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below_space | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'))) !=
         0;
}

void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

std::string_view TokenName(JsonReader::Token t) {
  switch (t) {
    case JsonReader::Token::kNull:
      return "null";
    case JsonReader::Token::kTrue:
    case JsonReader::Token::kFalse:
      return "bool";
    case JsonReader::Token::kNumber:
      return "number";
    case JsonReader::Token::kString:
      return "string";
    case JsonReader::Token::kArray:
      return "array";
    case JsonReader::Token::kObject:
      return "object";
  }
  return "value";
}

bool NameMatches(std::string_view member, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < member.size() && j < field.size()) {
    unsigned char a = static_cast<unsigned char>(member[i]);
    unsigned char b = static_cast<unsigned char>(field[j]);
    if (a < 0x80) {
      // ASCII bytes match exactly, or as the same letter in other case. '@' (0x40) and '`' (0x60)
      // are equal after | 0x20 but are not letters, so they do not match.
      if (a != b && !(((a | 0x20) == (b | 0x20)) && (a | 0x20) >= 'a' && (a | 0x20) <= 'z')) {
        return false;
      }
      ++i;
      ++j;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(member.substr(i), &len);
    const unsigned char lower = b | 0x20;
    // These runes take two or three bytes in the member but stand for one ASCII letter. So i
    // advances by the rune's length and j by one; "ſhare" (3+... bytes) therefore matches "share".
    if ((r == 0x017F && lower == 's') || (r == 0x212A && lower == 'k') ||
        ((r == 0x0130 || r == 0x0131) && lower == 'i')) {
      i += len;
      ++j;
      continue;
    }
    // Field names are ASCII; other non-ASCII text only matches itself.
    if (member.substr(i, len) != field.substr(j, len)) return false;
    i += len;
    j += len;
  }
  // Both sides must be used up, so "share" does not match "shares".
  return i == member.size() && j == field.size();
}

bool NumberToInt64(std::string_view text, int64_t* out) {
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  // from_chars also fails on overflow, and the end-pointer check rejects leftover text such as
  // "12x".
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

bool NumberToUint32(std::string_view text, uint32_t* out) {
  // A leading minus is refused outright, so even "-0" fails although its value is zero.
  if (text.empty() || text[0] == '-') return false;
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

std::string TypeErrorText(std::string_view got, std::string_view what, std::string_view type) {
  // For example, "json: cannot unmarshal string into value of type ChunkRef" when what is empty.
  std::string msg = "json: cannot unmarshal ";
  msg += got;
  if (what.empty()) {
    msg += " into value";
  } else {
    msg += " into field ";
    msg += what;
  }
  msg += " of type ";
  msg += type;
  return msg;
}

void JsonReader::fail(std::string_view context) const {
  std::string msg = "invalid character ";
  // pos_ must index a byte here; callers check for end of input and call failEnd first. The
  // message quotes the offending byte.
  msg += QuoteRune(static_cast<unsigned char>(in_[pos_]));
  msg += ' ';
  msg += context;
  throw Error(msg);
}

void JsonReader::failEnd() const { throw Error("unexpected end of JSON input"); }

void JsonReader::skipWs() {
  while (pos_ < in_.size() && isWs(in_[pos_])) ++pos_;
}

void JsonReader::push(uint8_t kind) {
  // Counts open containers, not values, so a flat array of any length is fine. Each new frame
  // starts with kFirstFlag set.
  if (open_.size() >= kMaxDepth) throw Error("exceeded max depth");
  open_.push_back(kind | kFirstFlag);
}

JsonReader::Token JsonReader::Peek() {
  skipWs();
  if (pos_ >= in_.size()) failEnd();
  // Only the first byte is examined: "nul" is reported as kNull and caught later by ReadNull, and
  // "-x" is reported as kNumber and caught by ReadNumber.
  switch (in_[pos_]) {
    case '{':
      return Token::kObject;
    case '[':
      return Token::kArray;
    case '"':
      return Token::kString;
    case 't':
      return Token::kTrue;
    case 'f':
      return Token::kFalse;
    case 'n':
      return Token::kNull;
    case '-':
      return Token::kNumber;
    default:
      if (isDigit(in_[pos_])) return Token::kNumber;
      fail("looking for beginning of value");
  }
}

void JsonReader::expectLiteral(std::string_view word) {
  // The first letter was seen by Peek.
  ++pos_;
  // Compares the remaining letters. For "nulL" it fails at 'L' with a message that names the
  // literal and the letter expected.
  for (size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (pos_ >= in_.size()) failEnd();
    if (in_[pos_] != word[i]) {
      std::string ctx = "in literal ";
      ctx += word;
      ctx += " (expecting ";
      ctx += QuoteRune(static_cast<unsigned char>(word[i]));
      ctx += ')';
      fail(ctx);
    }
  }
}

void JsonReader::ReadNull() {
  skipWs();
  expectLiteral("null");
}

bool JsonReader::ReadBool() {
  skipWs();
  // Precondition: Peek reported kTrue or kFalse, so in_[pos_] exists and is 't' or 'f'.
  if (in_[pos_] == 't') {
    expectLiteral("true");
    return true;
  }
  expectLiteral("false");
  return false;
}

std::string_view JsonReader::ReadNumber() {
  skipWs();
  const size_t start = pos_;
  const size_t n = in_.size();
  // Precondition: Peek reported kNumber, so in_[pos_] is '-' or a digit.
  if (in_[pos_] == '-') {
    ++pos_;
    if (pos_ >= n) failEnd();
    if (!isDigit(in_[pos_])) fail("in numeric literal");
  }
  // A leading zero ends the integer part. For "012" only "0" is returned, and the leftover "12" is
  // rejected by the next comma, bracket or Finish check.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && isDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) failEnd();
    if (!isDigit(in_[pos_])) fail("after decimal point in numeric literal");
    while (pos_ < n && isDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    // The exponent sign is optional. "1e" hits end of input, and "1e+x" fails at 'x'.
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= n) failEnd();
    if (!isDigit(in_[pos_])) fail("in exponent of numeric literal");
    while (pos_ < n && isDigit(in_[pos_])) ++pos_;
  }
  return in_.substr(start, pos_ - start);
}

std::string_view JsonReader::ReadString(std::string* scratch) {
  skipWs();
  // Precondition: in_[pos_] is the opening quote, so nothing in this function checks for it.
  ++pos_;  // opening quote, seen by Peek or NextMember
  const size_t start = pos_;
  const size_t n = in_.size();
  // Fast path: plain text, valid UTF-8 and no escapes, is returned in place. Eight bytes at a
  // time while they are all printable ASCII other than the quote and the backslash.
  while (pos_ + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, in_.data() + pos_, 8);
    if (needsAttention(x)) break;
    pos_ += 8;
  }
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      // The returned view excludes both quotes and points into the input, so scratch is untouched.
      return in_.substr(start, pos_ - 1 - start);
    }
    if (c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(in_.substr(pos_), &len);
    // A bad UTF-8 byte needs replacing, so the slow path takes over at this position.
    if (r == 0xFFFD && len == 1) break;
    pos_ += len;
  }
  // Ending the input with the string still open is an end-of-input error; escapes, raw control
  // bytes and bad bytes all go to the slow path.
  if (pos_ >= n) failEnd();
  return readStringSlow(start, scratch);
}

std::string_view JsonReader::readStringSlow(size_t start, std::string* scratch) {
  std::string& out = *scratch;
  // Copies the prefix already checked by the fast scan, then decodes from pos_ onward.
  out.assign(in_.data() + start, pos_ - start);
  const size_t n = in_.size();
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw control bytes inside a string are a grammar error; they must be escaped.
    if (c < 0x20) fail("in string literal");
    if (c < 0x80 && c != '\\') {
      size_t run = pos_ + 1;
      while (run < n) {
        unsigned char d = static_cast<unsigned char>(in_[run]);
        if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
        ++run;
      }
      out.append(in_.data() + pos_, run - pos_);
      pos_ = run;
      continue;
    }
    if (c >= 0x80) {
      size_t len;
      char32_t r = DecodeRune(in_.substr(pos_), &len);
      // Each bad byte becomes U+FFFD and only that byte is skipped.
      if (r == 0xFFFD && len == 1) {
        appendReplacement(out);
      } else {
        out.append(in_.data() + pos_, len);
      }
      pos_ += len;
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (pos_ >= n) failEnd();
    char e = in_[pos_];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        ++pos_;
        continue;
      case 'b':
        out += '\b';
        ++pos_;
        continue;
      case 'f':
        out += '\f';
        ++pos_;
        continue;
      case 'n':
        out += '\n';
        ++pos_;
        continue;
      case 'r':
        out += '\r';
        ++pos_;
        continue;
      case 't':
        out += '\t';
        ++pos_;
        continue;
      case 'u':
        break;
      default:
        fail("in string escape code");
    }
    // Moves past 'u'. The four hex digits are required, and end of input or a non-hex digit fails.
    ++pos_;
    char32_t r = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= n) failEnd();
      int v = hexValue(in_[pos_]);
      if (v < 0) fail("in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(v);
    }
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate joins a following \u low surrogate; anything else is replaced and the
      // following escape is read on its own.
      char32_t joined = 0xFFFD;
      // Peeks for a low surrogate without moving pos_, so an escape that does not pair is later
      // read on its own.
      if (r < 0xDC00 && pos_ + 6 <= n && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        char32_t r2 = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
          int v = hexValue(in_[pos_ + 2 + i]);
          if (v < 0) {
            ok = false;
            break;
          }
          r2 = (r2 << 4) | static_cast<char32_t>(v);
        }
        if (ok && r2 >= 0xDC00 && r2 < 0xE000) {
          joined = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          pos_ += 6;
        }
      }
      r = joined;
    }
    AppendUtf8(out, r);
  }
  // The loop only leaves at end of input, so the string was never closed.
  failEnd();
}

void JsonReader::BeginObject() {
  skipWs();
  // Skips the brace that Peek saw.
  ++pos_;
  push(kObjectFlag);
}

void JsonReader::BeginArray() {
  skipWs();
  ++pos_;
  push(0);
}

bool JsonReader::NextMember(std::string_view* name, std::string* scratch) {
  skipWs();
  if (pos_ >= in_.size()) failEnd();
  // Precondition: an object frame is open. ReadString below pushes nothing, so this reference
  // stays valid.
  uint8_t& top = open_.back();
  if (in_[pos_] == '}') {
    ++pos_;
    pop();
    return false;
  }
  // The first member takes no comma, so "{,}" fails looking for a key.
  if (top & kFirstFlag) {
    top &= ~kFirstFlag;
  } else {
    // After a member, only ',' or '}' may follow. A trailing comma, as in {"a":1,}, passes this
    // check and then fails at the key check.
    if (in_[pos_] != ',') fail("after object key:value pair");
    ++pos_;
    skipWs();
    if (pos_ >= in_.size()) failEnd();
  }
  if (in_[pos_] != '"') fail("looking for beginning of object key string");
  *name = ReadString(scratch);
  skipWs();
  if (pos_ >= in_.size()) failEnd();
  if (in_[pos_] != ':') fail("after object key");
  ++pos_;
  return true;
}

bool JsonReader::NextElement() {
  skipWs();
  if (pos_ >= in_.size()) failEnd();
  uint8_t& top = open_.back();
  if (in_[pos_] == ']') {
    ++pos_;
    pop();
    return false;
  }
  // The first element is not checked here; the caller's Peek rejects a bad start.
  if (top & kFirstFlag) {
    top &= ~kFirstFlag;
    return true;
  }
  // For "[1,]" this returns true, and the following Peek fails at ']' looking for a value.
  if (in_[pos_] != ',') fail("after array element");
  ++pos_;
  return true;
}

void JsonReader::SkipValue() {
  // Works iteratively: base is the depth on entry, and the value is done once the stack returns to
  // it.
  const size_t base = open_.size();
  std::string scratch;
  std::string_view name;
  for (;;) {
    switch (Peek()) {
      case Token::kObject:
        BeginObject();
        break;
      case Token::kArray:
        BeginArray();
        break;
      case Token::kString:
        ReadString(&scratch);
        break;
      case Token::kNumber:
        ReadNumber();
        break;
      case Token::kNull:
        ReadNull();
        break;
      case Token::kTrue:
      case Token::kFalse:
        ReadBool();
        break;
    }
    bool more = false;
    // Closes finished containers until one has a further member or element (more is true, so loop
    // back for its value) or the stack is back at base.
    while (open_.size() > base) {
      more = (open_.back() & kObjectFlag) ? NextMember(&name, &scratch) : NextElement();
      if (more) break;
    }
    if (!more) return;
  }
}

void JsonReader::Finish(bool allow_trailing) {
  // With allow_trailing nothing after the value is examined, not even its validity.
  if (allow_trailing) return;
  skipWs();
  if (pos_ < in_.size()) fail("after top-level value");
}

}  // namespace tarvex::proto
