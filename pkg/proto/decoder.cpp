/*
 * Reads scalar members by peeking at the next token. A token of the expected kind is read into the
 * target, and null is consumed and leaves the target alone, except in Bytes, which clears it. Any
 * other kind goes to mismatch. Type, range and base64 faults are stored only while err_ is empty,
 * so the first one wins, and Finish throws it after the reader has checked the rest of the input.
 */
#include "pkg/proto/decoder.h"

#include "internal/base/error.h"
#include "pkg/proto/base64.h"

namespace tarvex::proto {

void Decoder::Str(std::string& out, std::string_view what) {
  Token t = r_.Peek();
  if (t == Token::kString) {
    out = r_.ReadString(&scratch_);
  } else if (t == Token::kNull) {
    r_.ReadNull();
  } else {
    mismatch(t, what, "string");
  }
}

void Decoder::StrView(std::string_view& out, std::string_view what,
                      std::deque<std::string>* owned) {
  Token t = r_.Peek();
  if (t == Token::kString) {
    std::string_view s = r_.ReadString(&scratch_);
    // Text lying inside the input is used in place; otherwise it sits in scratch_, which the next
    // read may reuse. So it is copied into the deque, whose emplace_back keeps earlier elements'
    // addresses, and earlier views stay valid.
    if (s.data() >= body_.data() && s.data() + s.size() <= body_.data() + body_.size()) {
      out = s;
    } else {
      out = owned->emplace_back(s);
    }
  } else if (t == Token::kNull) {
    r_.ReadNull();
  } else {
    mismatch(t, what, "string");
  }
}

void Decoder::Bytes(std::string& out, std::string_view what) {
  Token t = r_.Peek();
  if (t == Token::kString) {
    std::string_view text = r_.ReadString(&scratch_);
    try {
      out = Base64Decode(text);
    } catch (const tarvex::Error& e) {
      // Stored rather than thrown, so a later grammar fault still wins; out keeps its old value.
      if (err_.empty()) err_ = e.what();
    }
  } else if (t == Token::kNull) {
    r_.ReadNull();
    out.clear();
  } else {
    mismatch(t, what, "[]byte");
  }
}

void Decoder::Int(int64_t& out, std::string_view what) {
  Token t = r_.Peek();
  if (t == Token::kNumber) {
    std::string_view text = r_.ReadNumber();
    int64_t v;
    if (NumberToInt64(text, &v)) {
      out = v;
    } else if (err_.empty()) {
      // A fraction or out-of-range value is reported with its text, e.g. "number 1.5".
      err_ = TypeErrorText("number " + std::string(text), what, "int64");
    }
  } else if (t == Token::kNull) {
    r_.ReadNull();
  } else {
    mismatch(t, what, "int64");
  }
}

void Decoder::Uint32(uint32_t& out, std::string_view what) {
  Token t = r_.Peek();
  if (t == Token::kNumber) {
    std::string_view text = r_.ReadNumber();
    uint32_t v;
    if (NumberToUint32(text, &v)) {
      out = v;
    } else if (err_.empty()) {
      err_ = TypeErrorText("number " + std::string(text), what, "uint32");
    }
  } else if (t == Token::kNull) {
    r_.ReadNull();
  } else {
    mismatch(t, what, "uint32");
  }
}

void Decoder::Bool(bool& out, std::string_view what) {
  Token t = r_.Peek();
  if (t == Token::kTrue || t == Token::kFalse) {
    out = r_.ReadBool();
  } else if (t == Token::kNull) {
    r_.ReadNull();
  } else {
    mismatch(t, what, "bool");
  }
}

void Decoder::Finish(bool allow_trailing) {
  // Trailing text is checked first, so a grammar fault there outranks a stored mismatch.
  r_.Finish(allow_trailing);
  if (!err_.empty()) throw tarvex::Error(err_);
}

void Decoder::mismatch(Token t, std::string_view what, std::string_view type) {
  std::string got(TokenName(t));
  // A number is read so its text can appear in the message; other kinds are skipped whole.
  if (t == Token::kNumber) {
    got += ' ';
    got += r_.ReadNumber();
  } else {
    r_.SkipValue();
  }
  if (err_.empty()) err_ = TypeErrorText(got, what, type);
}

}  // namespace tarvex::proto
