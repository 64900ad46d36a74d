/*
 * Tests manifest::Unmarshal and DistinctChunks, which read a JSON manifest of entries holding a
 * path, a mode, a size and a list of chunk ids. Reading is lenient in fixed ways: member names
 * match in any letter case, a later duplicate replaces an earlier one, unknown members are
 * skipped, and invalid UTF-8 is replaced. Faults in syntax, extra top-level values and numbers
 * outside a member's type throw tarvex::Error with an exact message. DistinctChunks reads the same
 * way and returns the chunk ids once each.
 */
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/error.h"

namespace tarvex::manifest {
namespace {

// Turns the outcome of Unmarshal into one string, the Error message or "(no error)", so a table
// can check both success and failure with one comparison.
std::string errorOf(std::string_view doc) {
  try {
    Unmarshal(doc);
  } catch (const tarvex::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Manifest, ReadsEntries) {
  Manifest m = Unmarshal(R"({"Entries":[
      {"Path":"docs/a.txt","Mode":420,"Size":11,"Chunks":["c1","c2","c1"]},
      {"Path":"empty","Mode":0,"Size":0,"Chunks":[]}]})");
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].path, "docs/a.txt");
  EXPECT_EQ(m.entries[0].mode, 420u);
  EXPECT_EQ(m.entries[0].size, 11);
  EXPECT_EQ(m.entries[0].chunks, (std::vector<std::string>{"c1", "c2", "c1"}));
  EXPECT_TRUE(m.entries[1].chunks.empty());
}

// Whole-document cases. Null for the entry list empties it, so the second Entries:null gives 0
// entries. Null elements inside the list still count as entries, and unknown members at any depth
// are skipped.
TEST(Manifest, LenientRules) {
  struct Case {
    std::string doc;
    size_t entries;
  } cases[] = {
      {"{}", 0},
      {"null", 0},
      {" \n\t{} \r\n", 0},
      {R"({"Entries":null})", 0},
      {R"({"entries":[{}],"ENTRIES":[{},{}]})", 2},  // last duplicate wins
      {R"({"Entries":[{},{}],"Entries":null})", 0},
      {R"({"Envelope":{"x":[1,2]},"Entries":[null,{"Extra":true}]})", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Unmarshal(c.doc).entries.size(), c.entries) << c.doc;

  // Every letter case binds to the same member. path is set by "path", then overwritten by "PATH",
  // then left alone by "Path":null. "chunks" is replaced by the later "Chunks". Mode and size take
  // the largest uint32 and the smallest int64.
  Manifest m =
      Unmarshal(R"({"eNtRiEs":[{"path":"x","PATH":"a\ud83d\ude00\u003c","mode":4294967295,)"
                R"("size":-9223372036854775808,"chunks":["old"],"Chunks":["new"],"Path":null}]})");
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].path, "a\xf0\x9f\x98\x80<");  // null left it unchanged
  EXPECT_EQ(m.entries[0].mode, 4294967295u);
  EXPECT_EQ(m.entries[0].size, INT64_MIN);
  EXPECT_EQ(m.entries[0].chunks, std::vector<std::string>{"new"});

  // Each invalid byte becomes the three-byte replacement character. \xff and the \xc3 that has no
  // continuation byte give two, and the ( after them is kept. \xfe gives one.
  m = Unmarshal("{\"Entries\":[{\"Path\":\"bad\xff\xc3(\",\"Chunks\":[\"c\xfe\"]}]}");
  EXPECT_EQ(m.entries[0].path, "bad\xef\xbf\xbd\xef\xbf\xbd(");
  EXPECT_EQ(m.entries[0].chunks[0], "c\xef\xbf\xbd");
}

// Numbers must fit the member's type exactly. The uint32 Mode takes no negatives, no fractions and
// no exponent form even when the value is whole, and Size takes nothing beyond int64. The message
// names the struct, the member and the type.
TEST(Manifest, RefusesFaults) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"null x", "invalid character 'x' after top-level value"},
      {R"({"Entries":[]})"
       "\n[]",
       "invalid character '[' after top-level value"},
      {"[]", "json: cannot unmarshal array into value of type Manifest"},
      {R"({"Entries":{}})",
       "json: cannot unmarshal object into field Manifest.Entries of type []Entry"},
      {R"({"Entries":[{"Mode":-1}]})",
       "json: cannot unmarshal number -1 into field Entry.Mode of type uint32"},
      {R"({"Entries":[{"Mode":4294967296}]})",
       "json: cannot unmarshal number 4294967296 into field Entry.Mode of type uint32"},
      {R"({"Entries":[{"Mode":1.5}]})",
       "json: cannot unmarshal number 1.5 into field Entry.Mode of type uint32"},
      {R"({"Entries":[{"Mode":1e3}]})",
       "json: cannot unmarshal number 1e3 into field Entry.Mode of type uint32"},
      {R"({"Entries":[{"Mode":"420"}]})",
       "json: cannot unmarshal string into field Entry.Mode of type uint32"},
      {R"({"Entries":[{"Size":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into field Entry.Size of type int64"},
      {R"({"Entries":[{"Chunks":["a",1]}]})",
       "json: cannot unmarshal number 1 into field Entry.Chunks of type string"},
      {R"({"Entries":[{"Chunks":"a"}]})",
       "json: cannot unmarshal string into field Entry.Chunks of type []string"},
      {R"({"Entries":[{"Path":["a"]}]})",
       "json: cannot unmarshal array into field Entry.Path of type string"},
      {R"({"Entries":["x"]})",
       "json: cannot unmarshal string into field Manifest.Entries of type Entry"},
      // A grammar fault anywhere outranks an earlier type mismatch.
      {R"({"Entries":[{"Mode":-1}],"x":[1,]})",
       "invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.doc), c.want) << c.doc;
  // A negative Size is accepted because Size is signed.
  EXPECT_EQ(errorOf(R"({"Entries":[{"Mode":0,"Size":-1}]})"), "(no error)");
}

TEST(Manifest, DistinctChunksInFirstSeenOrder) {
  std::string doc = R"({"Entries":[
      {"Path":"a","Chunks":["c2","c1","c2"]},
      {"Path":"b","Chunks":null},
      {"Path":"c","Chunks":["dropped"],"chunks":["c3","c\u0031","c4"]},
      {"Path":"d","Chunks":["c4","c5"]}]})";
  EXPECT_EQ(DistinctChunks(doc), (std::vector<std::string>{"c2", "c1", "c3", "c4", "c5"}));
  EXPECT_TRUE(DistinctChunks("null").empty());
  // A type fault elsewhere in the document makes DistinctChunks throw even though the chunk list
  // itself is valid.
  EXPECT_THROW(DistinctChunks(R"({"Entries":[{"Mode":-1,"Chunks":["a"]}]})"), tarvex::Error);
  EXPECT_THROW(DistinctChunks(""), tarvex::Error);
}

// Id number (e*25000+i)/2 puts each number at two neighbouring positions. The 100,000 ids
// therefore hold 50,000 distinct values, from all zeros up to 49,999, each padded to 64 digits.
// They are expected in first-seen order.
TEST(Manifest, LargeDocument) {
  // 100,000 chunk ids of 64 characters (about 7 MB) across a few entries, half repeated.
  std::string doc = R"({"Entries":[)";
  const int kChunks = 100000;
  for (int e = 0; e < 4; ++e) {
    if (e) doc += ',';
    doc += R"({"Path":"file)" + std::to_string(e) + R"(","Mode":420,"Size":1,"Chunks":[)";
    for (int i = 0; i < kChunks / 4; ++i) {
      if (i) doc += ',';
      char id[65];
      snprintf(id, sizeof id, "%064d", (e * kChunks / 4 + i) / 2);
      doc += '"';
      doc += id;
      doc += '"';
    }
    doc += "]}";
  }
  doc += "]}";
  Manifest m = Unmarshal(doc);
  ASSERT_EQ(m.entries.size(), 4u);
  EXPECT_EQ(m.entries[3].chunks.size(), size_t{kChunks / 4});
  auto distinct = DistinctChunks(doc);
  ASSERT_EQ(distinct.size(), size_t{kChunks / 2});
  EXPECT_EQ(distinct.front(), std::string(64, '0'));
  char last[65];
  snprintf(last, sizeof last, "%064d", kChunks / 2 - 1);
  EXPECT_EQ(distinct.back(), last);
}

}  // namespace
}  // namespace tarvex::manifest
