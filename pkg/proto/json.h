// JSON reading and writing for the hub's wire records, manifests and command output.
//
// Writing follows the hub's own escaping: besides the standard escapes, '<', '>' and '&' are
// written as \u003c, \u003e, \u0026 and U+2028/U+2029 as \u2028/\u2029; invalid UTF-8 is written
// as U+FFFD. Output is compact, or indented by a fixed number of blanks per level ("[]" and "{}"
// stay on one line when empty).
//
// Reading is lenient the way clients expect: member names match regardless of letter case
// (JsonValue::Find), the last duplicate member wins, invalid UTF-8 inside strings becomes U+FFFD.
// ParseJson throws tarvex::Error with the decoder's description of the fault. Decoders that map
// large documents straight onto their own types use JsonReader (json_reader.h) instead.
//
// Thread safety: all functions are pure; a JsonWriter or JsonValue is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::proto {

// Appends s as a JSON string literal (with quotes) using the hub's escaping rules.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // indent = 0 writes compact JSON; indent = 2 writes two blanks per level.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  int indent_;
  int depth_ = 0;
  // Per open container: whether it holds an element yet.
  std::vector<bool> has_elem_;
  bool after_key_ = false;
};

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Typed access; each throws tarvex::Error naming the expected type when the kind differs.
  // `what` names the field in the message (for example "PushRequest.share").
  bool AsBool(std::string_view what) const;
  const std::string& AsString(std::string_view what) const;
  int64_t AsInt64(std::string_view what) const;    // whole number in the signed 64-bit range
  uint32_t AsUint32(std::string_view what) const;  // whole number in 0..2^32-1
  // kArray only; `type` names the expected type in the message (for example "[]ChunkRef").
  const std::vector<JsonValue>& AsArray(std::string_view what,
                                        std::string_view type = "array") const;

  // Object members in document order, names as written.
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }
  // The value of the last member whose name equals `name` ignoring ASCII letter case, or null.
  const JsonValue* Find(std::string_view name) const;

  // Raw text of a number, the decoded text of a string.
  const std::string& text() const { return text_; }

 private:
  friend class JsonTreeBuilder;
  [[noreturn]] void typeError(std::string_view what, std::string_view type) const;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> array_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Parses one JSON value. With allow_trailing = false anything but whitespace after the value is
// an error; with true, the rest of the input after the first value is ignored (API requests).
// An empty input is an error ("unexpected end of JSON input").
JsonValue ParseJson(std::string_view input, bool allow_trailing);

}  // namespace tarvex::proto
