/*
 * These tests cover the proto package: JSON string escaping and writer layout, the lenient JSON
 * parser, integer range checks on parsed numbers, base64, and encoding and decoding of request and
 * response records. Most tests feed a fixed input to one call and compare either the output text
 * or the exact error message. errorOf turns a thrown tarvex::Error into that message so failures
 * can be compared as plain strings. Several records are round-tripped through Encode and then
 * Decode, so the writer and the reader are checked against each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/error.h"
#include "pkg/proto/base64.h"
#include "pkg/proto/json.h"
#include "pkg/proto/json_reader.h"
#include "pkg/proto/records.h"

namespace tarvex::proto {
namespace {

// Returns the message of a tarvex::Error thrown by f, or "(no error)" when f returns normally.
// Exceptions of other types are not caught and fail the test. Comparing the result with "(no
// error)" gives a pass/fail bool, as WholeNumbers does.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const tarvex::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Each invalid byte, a truncated sequence and an encoded surrogate alike.
      {"x\xff\xc3", R"("x\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // AppendJsonString appends to its buffer, so starting empty makes out hold only the quoted
    // literal.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Drives one fixed call sequence through nesting, signed and unsigned extremes, empty containers
// and null. Both writers share it, so only layout differs between them.
void writeSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("name");
  w.String("a<b");
  w.Key("list");
  w.BeginArray();
  w.Int(-1);
  // 18446744073709551615 is 2^64-1, the largest uint64, which must print without going through a
  // signed type.
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.EndObject();
  w.EndArray();
  w.Key("empty_list");
  w.BeginArray();
  w.EndArray();
  w.Key("empty_object");
  w.BeginObject();
  w.EndObject();
  w.Key("none");
  w.Null();
  w.EndObject();
}

TEST(JsonWriter, CompactAndIndented) {
  // A default-constructed writer emits no whitespace at all.
  JsonWriter compact;
  writeSample(compact);
  EXPECT_EQ(compact.str(), R"({"name":"a\u003cb","list":[-1,18446744073709551615,{"ok":true}],)"
                           R"("empty_list":[],"empty_object":{},"none":null})");

  // With indent 2, each level adds two spaces and keys are followed by ": ". Empty containers
  // still print on one line as [] and {}.
  JsonWriter indented(2);
  writeSample(indented);
  EXPECT_EQ(indented.Take(), R"({
  "name": "a\u003cb",
  "list": [
    -1,
    18446744073709551615,
    {
      "ok": true
    }
  ],
  "empty_list": [],
  "empty_object": {},
  "none": null
})");

  // An empty top-level array under indentation prints as "[]" with no newline or padding.
  JsonWriter top(2);
  top.BeginArray();
  top.EndArray();
  EXPECT_EQ(top.str(), "[]");
}

// The false argument makes trailing text an error; see the "{} {}" fault case. members() keeps all
// four keys, including both case variants of "name". Find matches case-insensitively and returns
// the last match, so "name" yields "b".
TEST(ParseJson, DecodesLeniently) {
  JsonValue v =
      ParseJson(R"( {"Name":"a","NAME":"b","list":[1,-0.5e+3,true,null,"x"],"obj":{}} )", false);
  ASSERT_EQ(v.kind(), JsonValue::Kind::kObject);
  EXPECT_EQ(v.members().size(), 4u);
  EXPECT_EQ(v.Find("name")->AsString("name"), "b");  // last duplicate, any case
  EXPECT_EQ(v.Find("missing"), nullptr);
  const auto& list = v.Find("LIST")->AsArray("list");
  ASSERT_EQ(list.size(), 5u);
  // Numbers keep their source text unchanged rather than being normalised.
  EXPECT_EQ(list[1].text(), "-0.5e+3");
  EXPECT_TRUE(list[2].AsBool("b"));
  EXPECT_TRUE(list[3].IsNull());
  EXPECT_EQ(v.Find("obj")->kind(), JsonValue::Kind::kObject);

  // Letters whose case mappings land on ASCII match those letters.
  EXPECT_NE(ParseJson("{\"\xe2\x84\xaa"
                      "ey\":1}",
                      false)
                .Find("key"),
            nullptr);
  EXPECT_NE(ParseJson("{\"\xc5\xbfhare\":1}", false).Find("share"), nullptr);
  EXPECT_NE(ParseJson("{\"\xc4\xb0\xc4\xb1\":1}", false).Find("ii"), nullptr);
  // A non-ASCII letter with no ASCII case mapping blocks the match, and a key that is only a
  // prefix never matches.
  EXPECT_EQ(ParseJson("{\"k\xc3\xa9y\":1}", false).Find("key"), nullptr);
  EXPECT_EQ(ParseJson("{\"ke\":1}", false).Find("key"), nullptr);

  // Trailing data is ignored only when asked.
  EXPECT_EQ(ParseJson(R"({"a":1} {"b")", true).members().size(), 1u);
  // With trailing text allowed, parsing stops where the number ends: "7x" gives text "7".
  EXPECT_EQ(ParseJson("7x", true).text(), "7");
}

// Surrogate pairs combine into one 4-byte sequence. Each unpaired surrogate becomes EF BF BD. A
// high surrogate followed by another high surrogate is replaced, and the second one then pairs
// with the low surrogate after it. The truncated E2 82 at the end of a string gives one
// replacement per byte.
TEST(ParseJson, DecodesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},          // lone high
      {R"("\ude00")", "\xef\xbf\xbd"},            // lone low
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high then a plain escape
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"ok\xff\xfe!\"", "ok\xef\xbf\xbd\xef\xbf\xbd!"},  // invalid UTF-8
      {"\"\xc3\xa9\\n\xe2\x82\"", "\xc3\xa9\n\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
  };
  // text() of a string value is the decoded contents without the quotes.
  for (const auto& c : cases) EXPECT_EQ(ParseJson(c.in, false).text(), c.want) << c.in;
}

TEST(ParseJson, FindsSpecialBytesAtEveryOffset) {
  // Long runs of plain text are scanned in blocks; a special byte must be seen wherever it falls.
  for (size_t at = 0; at < 20; ++at) {
    // at runs from 0 to 19 with 9 plain bytes after the special byte, so that byte lands at many
    // offsets relative to any block boundary.
    std::string pre(at, 'a'), post(9, 'b');
    EXPECT_EQ(ParseJson("\"" + pre + "\\n" + post + "\"", false).text(), pre + "\n" + post) << at;
    EXPECT_EQ(ParseJson("\"" + pre + "\xff" + post + "\"", false).text(),
              pre + "\xef\xbf\xbd" + post)
        << at;
    EXPECT_EQ(ParseJson("\"" + pre + "\xc3\xa9" + post + "\"", false).text(),
              pre + "\xc3\xa9" + post)
        << at;
    // An unescaped quote closes the string at pre. The rest is ignored because trailing text is
    // allowed.
    EXPECT_EQ(ParseJson("\"" + pre + "\"" + post, true).text(), pre) << at;
    // A raw byte below 0x20 inside a string is refused, and the message shows it in \x1f form.
    EXPECT_EQ(errorOf([&] { ParseJson("\"" + pre + "\x1f" + post + "\"", false); }),
              "invalid character '\\x1f' in string literal")
        << at;
  }
}

// Every truncated input, whether in whitespace, an object, a string or a literal, reports
// "unexpected end of JSON input". Other faults name the offending character and where the parser
// was. For "[01]" the number ends at 0, so '1' is seen as following an array element. For "1.e5" a
// digit must follow the decimal point.
TEST(ParseJson, ReportsFaults) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"tru!", "invalid character '!' in literal true (expecting 'e')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { ParseJson(c.in, false); }), c.want) << c.in;
  }
  // Hostile nesting is refused rather than exhausting the stack.
  EXPECT_EQ(errorOf([] { ParseJson(std::string(200000, '['), false); }), "exceeded max depth");
  // Exactly kMaxDepth nested arrays still parse, so the limit admits that depth and refuses only
  // deeper input.
  std::string deep =
      std::string(JsonReader::kMaxDepth, '[') + std::string(JsonReader::kMaxDepth, ']');
  EXPECT_EQ(ParseJson(deep, false).kind(), JsonValue::Kind::kArray);
}

// AsInt64 and AsUint32 accept only plain integer text inside their range. "1.0" and "1e2" fail
// even though their values are whole. "-0" passes for int64 but not for uint32.
// 9223372036854775808 is one past INT64_MAX.
TEST(JsonValue, WholeNumbers) {
  struct Case {
    std::string in;
    bool int64_ok;
    bool uint32_ok;
  } cases[] = {
      {"0", true, true},
      {"-0", true, false},
      {"4294967295", true, true},
      {"4294967296", true, false},
      {"-1", true, false},
      {"9223372036854775807", true, false},
      {"9223372036854775808", false, false},
      {"-9223372036854775808", true, false},
      {"1.0", false, false},
      {"1e2", false, false},
  };
  for (const auto& c : cases) {
    JsonValue v = ParseJson(c.in, false);
    EXPECT_EQ(errorOf([&] { v.AsInt64("T.f"); }) == "(no error)", c.int64_ok) << c.in;
    EXPECT_EQ(errorOf([&] { v.AsUint32("T.f"); }) == "(no error)", c.uint32_ok) << c.in;
  }
  // INT64_MIN must parse exactly, with no overflow from negating its magnitude.
  EXPECT_EQ(ParseJson("-9223372036854775808", false).AsInt64("x"), INT64_MIN);
  // The message embeds the number's source text, the field name passed in, and the type name.
  // AsArray takes that type name as its second argument.
  EXPECT_EQ(errorOf([] { ParseJson("1.5", false).AsUint32("Entry.mode"); }),
            "json: cannot unmarshal number 1.5 into field Entry.mode of type uint32");
  EXPECT_EQ(errorOf([] { ParseJson("\"x\"", false).AsArray("PushRequest.chunks", "[]ChunkRef"); }),
            "json: cannot unmarshal string into field PushRequest.chunks of type []ChunkRef");
}

TEST(Base64, RoundTripAndFaults) {
  std::string bytes;
  // The input is the 32 bytes 0 through 31.
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(i);
  const std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  EXPECT_EQ(Base64Encode(bytes), text);
  EXPECT_EQ(Base64Decode(text), bytes);
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Decode("YQ=="), "a");
  // CR and LF are skipped anywhere, even between the two padding characters.
  EXPECT_EQ(Base64Decode("Y\r\nQ=\n="), "a");  // line breaks are skipped
  EXPECT_EQ(Base64Decode(""), "");

  // Expected offsets: an illegal character reports its own position ('!' at 4, '-' at 3). A short
  // final group reports where it begins (0 for "YWI", 4 for "YWJjYQ"). Data after a padded group
  // reports that group's end ("YQ==YQ==" at 4).
  struct Case {
    std::string in;
    int at;
  } faults[] = {
      {"YWJj!WJj", 4}, {"YWI", 0},      {"YQ=", 3},  {"YQ=x", 2},   {"Y===", 1},
      {"YWJj=", 4},    {"YQ==YQ==", 4}, {"YWJ-", 3}, {"YWJjYQ", 4},
  };
  for (const auto& f : faults) {
    EXPECT_EQ(errorOf([&] { Base64Decode(f.in); }),
              "illegal base64 data at input byte " + std::to_string(f.at))
        << f.in;
  }
}

TEST(Records, DecodeRequestsLeniently) {
  JoinRequest j;
  // Keys match in any case and the last duplicate wins, so TOKEN t1 loses to token t2. Unknown
  // members are skipped, even nested ones, and text after the object is ignored. pubkey and
  // signature are base64-decoded.
  Decode(R"({"TOKEN":"t1","Name":"laptop","pubkey":"AAEC","Signature":"YQ==",)"
         R"("extra":{"nested":[1,{"x":null}]},"token":"t2"} trailing {garbage)",
         j);
  EXPECT_EQ(j.token, "t2");
  EXPECT_EQ(j.name, "laptop");
  EXPECT_EQ(j.pubkey, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(j.signature, "a");

  // Missing members keep their value, null leaves it unchanged, except that a null list is
  // an empty list.
  PushRequest p;
  // parent is preset to show that an absent key leaves a field untouched.
  p.parent = "keep";
  // The later "share":null keeps "docs". The null chunk becomes a default ChunkRef, and a chunk
  // without size keeps 0.
  Decode(R"({"share":"docs","share":null,"manifest_hash":"m",)"
         R"("chunks":[{"hash":"h1","SIZE":5},null,{"hash":"h2"}]})",
         p);
  EXPECT_EQ(p.share, "docs");
  EXPECT_EQ(p.parent, "keep");
  EXPECT_EQ(p.manifest_hash, "m");
  ASSERT_EQ(p.chunks.size(), 3u);
  EXPECT_EQ(p.chunks[0].hash, "h1");
  EXPECT_EQ(p.chunks[0].size, 5);
  EXPECT_EQ(p.chunks[1].hash, "");
  EXPECT_EQ(p.chunks[2].size, 0);
  // A null list clears it, unlike a null scalar.
  Decode(R"({"chunks":null})", p);
  EXPECT_TRUE(p.chunks.empty());

  HaveRequest h;
  Decode(R"({"hashes":["a","b"]})", h);
  EXPECT_EQ(h.hashes, (std::vector<std::string>{"a", "b"}));
  Decode("null", h);  // a null body leaves the record as it was
  EXPECT_EQ(h.hashes.size(), 2u);

  InviteRequest inv;
  // Both the bool and the string fields are decoded from an ordinary body.
  Decode(R"({"share":"s","principal":"bob","role":"editor","reshare":true})", inv);
  EXPECT_TRUE(inv.reshare);
  EXPECT_EQ(inv.role, "editor");
}

// A mismatch at the top level names only the record type. A mismatch in a list element names the
// list field with the element type. 9223372036854775808 is INT64_MAX+1, so it does not fit the
// int64 field.
TEST(Records, DecodeFaults) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"nope", "invalid character 'o' in literal null (expecting 'u')"},
      {"[]", "json: cannot unmarshal array into value of type PushRequest"},
      {R"({"share":7})",
       "json: cannot unmarshal number 7 into field PushRequest.share of type string"},
      {R"({"chunks":"x"})",
       "json: cannot unmarshal string into field PushRequest.chunks of type []ChunkRef"},
      {R"({"chunks":[{"size":1.5}]})",
       "json: cannot unmarshal number 1.5 into field ChunkRef.size of type int64"},
      {R"({"chunks":[{"size":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into field ChunkRef.size of type int64"},
      {R"({"chunks":["h"]})",
       "json: cannot unmarshal string into field PushRequest.chunks of type ChunkRef"},
      // The first mismatch is reported, but a grammar fault anywhere in the value wins.
      {R"({"share":1,"parent":true})",
       "json: cannot unmarshal number 1 into field PushRequest.share of type string"},
      {R"({"share":1,"parent":tru})", "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps earlier decodes from leaking into later ones.
    PushRequest p;
    EXPECT_EQ(errorOf([&] { Decode(c.body, p); }), c.want) << c.body;
  }
  JoinRequest j;
  // A base64 fault inside a field value surfaces as the decoder's own message, with the offset
  // counted within that string.
  EXPECT_EQ(errorOf([&] { Decode(R"({"pubkey":"AAAA!AAA"})", j); }),
            "illegal base64 data at input byte 4");
  EXPECT_EQ(errorOf([&] { Decode(R"({"signature":[1,2]})", j); }),
            "json: cannot unmarshal array into field JoinRequest.signature of type []byte");
  InviteRequest inv;
  EXPECT_EQ(errorOf([&] { Decode(R"({"reshare":"yes"})", inv); }),
            "json: cannot unmarshal string into field InviteRequest.reshare of type bool");
}

// Empty lists encode differently per record: HaveResponse writes null, while LogResponse and
// MembersResponse write []. can_reshare is written only when true. Strings are escaped the same
// way as in AppendJsonString.
TEST(Records, EncodeResponses) {
  EXPECT_EQ(Encode(Error{"bad <share> & \"name\""}),
            R"({"error":"bad \u003cshare\u003e \u0026 \"name\""})");
  EXPECT_EQ(Encode(JoinResponse{"0123456789abcdef", "b"}),
            R"({"device_id":"0123456789abcdef","bearer":"b"})");
  EXPECT_EQ(Encode(HaveResponse{}), R"({"missing":null})");
  EXPECT_EQ(Encode(HaveResponse{{"a", "b"}}), R"({"missing":["a","b"]})");
  EXPECT_EQ(Encode(LogResponse{}), R"({"snapshots":[]})");
  EXPECT_EQ(Encode(LogResponse{{{"s2", "s1", "dev", 1700000000}}}),
            R"({"snapshots":[{"id":"s2","parent":"s1","device":"dev","created_at":1700000000}]})");
  EXPECT_EQ(Encode(MembersResponse{true, {}}), R"({"legacy":true,"members":[]})");
  EXPECT_EQ(Encode(MembersResponse{false, {{"alice", "owner", false}, {"bob", "admin", true}}}),
            R"({"legacy":false,"members":[{"principal":"alice","role":"owner"},)"
            R"({"principal":"bob","role":"admin","can_reshare":true}]})");
  EXPECT_EQ(Encode(PushResponse{"", "h", true}), R"({"snapshot":"","head":"h","conflict":true})");
  EXPECT_EQ(Encode(HeadResponse{}), R"({"head":""})");
  EXPECT_EQ(Encode(Event{"docs", "abc"}), R"({"share":"docs","snapshot":"abc"})");
  EXPECT_EQ(Encode(InviteResponse{"tok"}), R"({"token":"tok"})");
  EXPECT_EQ(Encode(InviteRevokeResponse{false}), R"({"revoked":false})");

  // What a client encodes, the hub decodes unchanged.
  JoinRequest sent{"tok", "n\xc3\xa9", std::string(32, '\x07'), std::string(64, '\xff')};
  // The non-ASCII name, 32 bytes of 0x07 and 64 bytes of 0xff exercise escaping and base64 for
  // arbitrary bytes.
  JoinRequest got;
  Decode(Encode(sent), got);
  EXPECT_EQ(got.token, sent.token);
  EXPECT_EQ(got.name, sent.name);
  EXPECT_EQ(got.pubkey, sent.pubkey);
  EXPECT_EQ(got.signature, sent.signature);
  // 1 << 20 is 1048576, a size beyond 16 bits.
  PushRequest push{"s", "p", "m", {{"h", 1 << 20}}};
  PushRequest push_got;
  Decode(Encode(push), push_got);
  ASSERT_EQ(push_got.chunks.size(), 1u);
  EXPECT_EQ(push_got.chunks[0].size, 1 << 20);
}

TEST(Records, JoinChallengeLayout) {
  std::string key(32, 'k');
  // Expected size: the 11-byte prefix, a NUL, the 5-byte token, a NUL and the 32-byte key give
  // 11+1+5+1+32 = 50. The token's spaces are kept, not trimmed.
  std::string c = JoinChallenge(" Tok ", key);
  EXPECT_EQ(c.size(), 45u + 5u);
  EXPECT_EQ(c, std::string("tarvex-join\0 Tok \0", 18) + key);
}

TEST(Records, LargePushDecodes) {
  // A push naming 100,000 chunks: every one arrives, in order.
  PushRequest push;
  // Hashes cycle through 'a' to 'f' by i % 6, and each size equals its index, so the last element
  // checks both order and count. 99999 % 6 is 3, which gives 'd'.
  for (int i = 0; i < 100000; ++i) push.chunks.push_back({std::string(64, 'a' + i % 6), i});
  std::string body = Encode(push);
  PushRequest got;
  Decode(body, got);
  ASSERT_EQ(got.chunks.size(), 100000u);
  EXPECT_EQ(got.chunks[99999].size, 99999);
  EXPECT_EQ(got.chunks[99999].hash, std::string(64, 'a' + 99999 % 6));
}

}  // namespace
}  // namespace tarvex::proto
