/*
 * Turns values into JSON text and JSON text into a tree of values. AppendJsonString escapes one
 * string, and JsonWriter builds on it, streaming tokens into one buffer; has_elem_ holds one flag
 * per open container so each value knows whether a comma comes first, and after_key_ stops a value
 * that follows a key from getting another comma. JsonTreeBuilder pulls tokens from a JsonReader
 * and fills JsonValue nodes recursively. The typed accessors on JsonValue then read that tree and
 * throw Error with type-mismatch text when the kind or the range is wrong.
 */
#include "pkg/proto/json.h"

#include <charconv>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "pkg/proto/json_reader.h"

namespace tarvex::proto {
namespace {

const char kHex[] = "0123456789abcdef";

// ASCII bytes that go out unchanged: printable, and none of the quote, the backslash or the
// three characters that would let JSON embedded in HTML open a tag or an entity.
constexpr bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  // Reserves the input size plus the two quotes; escapes can still grow the string beyond this.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && isPlain(static_cast<unsigned char>(s[run]))) ++run;
    // Copies the longest run of plain bytes in one append instead of byte by byte.
    out.append(s.data() + i, run - i);
    i = run;
    // The run reached the end of s, so only the closing quote remains.
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t len;
    // A valid U+FFFD in the input takes three bytes, so the value 0xFFFD with length 1 marks one
    // bad byte. Only that byte is replaced and skipped, and the next byte is decoded fresh.
    char32_t r = DecodeRune(s.substr(i), &len);
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // Valid multi-byte runes are copied raw, not escaped.
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

void JsonWriter::Newline() {
  out_ += '\n';
  // The indent is the width per level times the number of open containers, so closing brackets
  // line up with their openers.
  out_.append(static_cast<size_t>(indent_) * has_elem_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  // Key has already placed the comma and newline, so the value that follows gets neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (has_elem_.empty()) return;
  if (has_elem_.back()) out_ += ',';
  has_elem_.back() = true;
  if (indent_ > 0) Newline();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_elem_.push_back(false);
  ++depth_;
}

void JsonWriter::EndObject() {
  // The closing brace goes on a new line only when the object has members, so an empty object
  // stays "{}". This must pair with a BeginObject, because back() needs an open container.
  bool had = has_elem_.back();
  has_elem_.pop_back();
  --depth_;
  if (had && indent_ > 0) Newline();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_elem_.push_back(false);
  ++depth_;
}

void JsonWriter::EndArray() {
  bool had = has_elem_.back();
  has_elem_.pop_back();
  --depth_;
  if (had && indent_ > 0) Newline();
  out_ += ']';
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
  // Key goes through BeforeValue itself, so the key gets the comma. Setting after_key_ here keeps
  // the value from getting a second one.
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  // 24 bytes fit the longest 64-bit text, which is 20 characters ("-9223372036854775808", or 20
  // digits for the unsigned maximum).
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// Builds a tree from a JsonReader. Recursion depth is bounded by the reader's nesting limit.
class JsonTreeBuilder {
 public:
  explicit JsonTreeBuilder(std::string_view input) : reader_(input) {}

  JsonValue Build(bool allow_trailing) {
    JsonValue root;
    value(root);
    // Finish runs after the single top-level value and checks what follows it.
    reader_.Finish(allow_trailing);
    return root;
  }

 private:
  void value(JsonValue& v) {
    using Token = JsonReader::Token;
    // Dispatches on the first byte of the next value. Containers recurse once per element, and the
    // reader's depth limit stops runaway nesting.
    switch (reader_.Peek()) {
      case Token::kNull:
        reader_.ReadNull();
        v.kind_ = JsonValue::Kind::kNull;
        return;
      case Token::kTrue:
      case Token::kFalse:
        v.kind_ = JsonValue::Kind::kBool;
        v.bool_ = reader_.ReadBool();
        return;
      case Token::kNumber:
        v.kind_ = JsonValue::Kind::kNumber;
        v.text_ = reader_.ReadNumber();
        return;
      case Token::kString:
        v.kind_ = JsonValue::Kind::kString;
        // Assigning the view to the std::string copies the text, so later reads that reuse
        // scratch_ leave this value intact.
        v.text_ = reader_.ReadString(&scratch_);
        return;
      case Token::kArray:
        v.kind_ = JsonValue::Kind::kArray;
        reader_.BeginArray();
        while (reader_.NextElement()) value(v.array_.emplace_back());
        return;
      case Token::kObject: {
        v.kind_ = JsonValue::Kind::kObject;
        reader_.BeginObject();
        std::string_view name;
        while (reader_.NextMember(&name, &scratch_)) {
          // The name is copied before recursing, because the nested value() can overwrite scratch_
          // that the view points into. Duplicate names are all kept, in document order.
          auto& member = v.members_.emplace_back(std::string(name), JsonValue());
          value(member.second);
        }
        return;
      }
    }
  }

  JsonReader reader_;
  std::string scratch_;
};

JsonValue ParseJson(std::string_view input, bool allow_trailing) {
  return JsonTreeBuilder(input).Build(allow_trailing);
}

namespace {

std::string_view kindName(JsonValue::Kind k) {
  switch (k) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace

void JsonValue::typeError(std::string_view what, std::string_view type) const {
  // For numbers the message carries the raw text, for example "number 1.5".
  std::string got(kindName(kind_));
  if (kind_ == Kind::kNumber) {
    got += ' ';
    got += text_;
  }
  throw Error(TypeErrorText(got, what, type));
}

bool JsonValue::AsBool(std::string_view what) const {
  if (kind_ != Kind::kBool) typeError(what, "bool");
  return bool_;
}

const std::string& JsonValue::AsString(std::string_view what) const {
  if (kind_ != Kind::kString) typeError(what, "string");
  return text_;
}

int64_t JsonValue::AsInt64(std::string_view what) const {
  int64_t v = 0;
  // Only integer text passes, so "1e3" and "2.0" are rejected even though their values are whole.
  if (kind_ != Kind::kNumber || !NumberToInt64(text_, &v)) typeError(what, "int64");
  return v;
}

uint32_t JsonValue::AsUint32(std::string_view what) const {
  uint32_t v = 0;
  if (kind_ != Kind::kNumber || !NumberToUint32(text_, &v)) typeError(what, "uint32");
  return v;
}

const std::vector<JsonValue>& JsonValue::AsArray(std::string_view what,
                                                 std::string_view type) const {
  if (kind_ != Kind::kArray) typeError(what, type);
  return array_;
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  // Searches from the back so the last duplicate wins; NameMatches makes the comparison ignore
  // letter case.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (NameMatches(it->first, name)) return &it->second;
  }
  return nullptr;
}

}  // namespace tarvex::proto
