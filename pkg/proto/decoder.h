// Decoder maps one JSON value straight onto the caller's types (wire records, manifests) with
// the lenient rules clients rely on: member names matched by NameMatches, unknown members
// skipped, the last duplicate member winning, null leaving a field unchanged.
//
// Grammar faults throw at once. A value of the wrong type is remembered and skipped, so that a
// grammar fault later in the text still wins; Finish throws the first such mismatch.
//
// Not thread-safe; one Decoder per text, which must outlive it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/proto/json_reader.h"

namespace tarvex::proto {

class Decoder {
 public:
  explicit Decoder(std::string_view body) : body_(body), r_(body) {}

  // Each reader of a member takes `what`, the field's name in type errors ("Entry.Mode"). A
  // JSON null leaves the target unchanged.
  void Str(std::string& out, std::string_view what);

  // A string member seen in place: a view into the input, or, when the text needed decoding,
  // into a copy kept in *owned. The view lives as long as the input and *owned.
  void StrView(std::string_view& out, std::string_view what, std::deque<std::string>* owned);

  // Bytes from padded standard base64; null empties them.
  void Bytes(std::string& out, std::string_view what);
  void Int(int64_t& out, std::string_view what);
  void Uint32(uint32_t& out, std::string_view what);
  void Bool(bool& out, std::string_view what);

  void Strs(std::vector<std::string>& out, std::string_view what) {
    List(out, what, "[]string", [&](std::string& s) { Str(s, what); });
  }

  // on_member(name) reads the value of a known member and returns true, or returns false to
  // have it skipped. A null leaves the target unchanged.
  template <class F>
  void Object(std::string_view what, std::string_view type, F&& on_member) {
    JsonReader::Token t = r_.Peek();
    if (t == JsonReader::Token::kNull) {
      r_.ReadNull();
      return;
    }
    if (t != JsonReader::Token::kObject) {
      mismatch(t, what, type);
      return;
    }
    r_.BeginObject();
    std::string_view name;
    while (r_.NextMember(&name, &name_scratch_)) {
      if (!on_member(name)) r_.SkipValue();
    }
  }

  // A JSON array replaces the list with fresh elements, each read by element(T&); null empties it.
  template <class T, class F>
  void List(std::vector<T>& out, std::string_view what, std::string_view type, F&& element) {
    JsonReader::Token t = r_.Peek();
    if (t == JsonReader::Token::kNull) {
      r_.ReadNull();
      out.clear();
      return;
    }
    if (t != JsonReader::Token::kArray) {
      mismatch(t, what, type);
      return;
    }
    r_.BeginArray();
    out.clear();
    while (r_.NextElement()) element(out.emplace_back());
  }

  // After the top-level value: checks what follows it (ignored with allow_trailing) and throws
  // the first mismatch, if any.
  void Finish(bool allow_trailing);

 private:
  using Token = JsonReader::Token;
  // Remembers a mismatch and skips the value.
  void mismatch(Token t, std::string_view what, std::string_view type);

  std::string_view body_;
  JsonReader r_;
  std::string scratch_;
  std::string name_scratch_;
  std::string err_;
};

}  // namespace tarvex::proto
