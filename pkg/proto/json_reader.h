// A pull reader over one JSON text, for decoders that map JSON straight onto their own types
// without building a tree (wire records, manifests with 100,000 chunk ids).
//
// It checks the grammar strictly and reports faults the way the hub's clients know them
// ("invalid character 'x' after object key", "unexpected end of JSON input"). Strings are
// decoded leniently: invalid UTF-8 and lone surrogate escapes become U+FFFD. Nesting deeper than
// kMaxDepth is refused so that hostile input cannot exhaust the stack of a recursive caller.
//
// A reader is a cursor: not thread-safe, cheap to create; it never copies the input, which must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::proto {

class JsonReader {
 public:
  enum class Token { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

  static constexpr size_t kMaxDepth = 10000;

  explicit JsonReader(std::string_view input) : in_(input) {}

  // Kind of the next value (whitespace skipped). Throws at end of input or at a character that
  // cannot start a value.
  Token Peek();

  // Each Read consumes one value of the kind Peek reported.
  void ReadNull();
  bool ReadBool();
  // The number's text as written; the grammar is checked, the range is the caller's business.
  std::string_view ReadNumber();
  // The decoded text: a view into the input when nothing needed decoding, else into *scratch
  // (overwritten). Valid until the next call that uses the same scratch.
  std::string_view ReadString(std::string* scratch);
  // Consumes one value of any kind, nested containers included (iteratively).
  void SkipValue();

  // Containers: after BeginObject, NextMember returns true with the member's decoded name and
  // leaves the reader at the member's value (which the caller must consume), or false after the
  // closing brace. Arrays likewise with NextElement.
  void BeginObject();
  bool NextMember(std::string_view* name, std::string* scratch);
  void BeginArray();
  bool NextElement();

  // Call after the top-level value: with allow_trailing the rest is ignored; otherwise only
  // whitespace may follow.
  void Finish(bool allow_trailing);

 private:
  [[noreturn]] void fail(std::string_view context) const;  // "invalid character ... <context>"
  [[noreturn]] void failEnd() const;
  void skipWs();
  void push(uint8_t kind);
  void pop() { open_.pop_back(); }
  void expectLiteral(std::string_view word);
  std::string_view readStringSlow(size_t start, std::string* scratch);

  std::string_view in_;
  size_t pos_ = 0;
  // Per open container: kObject or kArray, plus kFirst until its first element has been read.
  std::vector<uint8_t> open_;
};

// Names of JSON kinds as type errors show them ("string", "number", "object", ...).
std::string_view TokenName(JsonReader::Token t);

// Whether a member name matches a field name the way lenient decoding does: ASCII letters
// regardless of case, plus the non-ASCII letters whose case mappings land on ASCII ones (U+017F
// long s on 's', U+212A Kelvin sign on 'k', U+0130 and U+0131, the dotted and dotless i, on 'i').
bool NameMatches(std::string_view member, std::string_view field);

// Whole-number conversions of a number's text as ReadNumber gives it: false for a fraction, an
// exponent, a value out of range, or (unsigned) any minus sign.
bool NumberToInt64(std::string_view text, int64_t* out);
bool NumberToUint32(std::string_view text, uint32_t* out);

// The text of a type mismatch: "json: cannot unmarshal <got> into field <what> of type <type>",
// or "... into value of type <type>" when what is empty.
std::string TypeErrorText(std::string_view got, std::string_view what, std::string_view type);

}  // namespace tarvex::proto
