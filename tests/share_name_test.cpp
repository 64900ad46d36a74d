/*
 * These are table-driven checks of ValidateShareName, which returns nullopt to accept a name or an
 * error message to reject it. The first test runs every rule case with no existing names. The
 * second checks case clashes against a list of names that already exist. Quote labels each failing
 * case with its input.
 */
#include "internal/hub/share_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text.h"

namespace tarvex::hub {
namespace {

TEST(ValidateShareName, Rules) {
  // Exactly 128 bytes is accepted. Adding one more byte hits the "too long" message.
  const std::string k128(128, 'a');
  struct Case {
    std::string name;
    std::string want;  // empty: accepted
  } cases[] = {
      {"docs", ""},
      {"Docs_2", ""},
      {"a.b-c", ""},
      {k128, ""},
      {"com0", ""},
      {"con1", ""},
      {"con.txt", ""},
      {"", "share name is empty"},
      {" docs", "share name \" docs\" has leading/trailing whitespace"},
      {"docs ", "share name \"docs \" has leading/trailing whitespace"},
      {"docs\t", "share name \"docs\\t\" has leading/trailing whitespace"},
      {"\xc2\xa0"
       "docs",
       "share name \"\\u00a0docs\" has leading/trailing whitespace"},
      {"docs\xe3\x80\x80", "share name \"docs\\u3000\" has leading/trailing whitespace"},
      {"docs\xc2\x85", "share name \"docs\\u0085\" has leading/trailing whitespace"},
      {k128 + "b", "share name \"" + k128 + "b\" is too long (max 128 bytes)"},
      // Too long and an invalid character: only the length is reported.
      {k128 + "!", "share name \"" + k128 + "!\" is too long (max 128 bytes)"},
      {".", "share name \".\" is reserved"},
      {"..", "share name \"..\" is reserved"},
      {".hidden", "share name \".hidden\" must not start with '.' or '-'"},
      {"-x", "share name \"-x\" must not start with '.' or '-'"},
      {"docs.", "share name \"docs.\" must not end with '.' (Windows strips it)"},
      {"my docs",
       "share name \"my docs\" has invalid character ' ' (allowed: letters, digits, . _ -)"},
      {"h\xc3\xa9llo",
       "share name \"h\xc3\xa9llo\" has invalid character '\xc3\xa9' (allowed: "
       "letters, digits, . _ -)"},
      {"a\xff"
       "b",
       "share name \"a\\xffb\" has invalid character '\xef\xbf\xbd' (allowed: "
       "letters, digits, . _ -)"},
      {"a\x01"
       "b",
       "share name \"a\\x01b\" has invalid character '\\x01' (allowed: "
       "letters, digits, . _ -)"},
      {"a/../b",
       "share name \"a/../b\" has invalid character '/' (allowed: letters, digits, . _ "
       "-)"},
      {"CON", "share name \"CON\" is a reserved device name"},
      {"nul", "share name \"nul\" is a reserved device name"},
      {"Com7", "share name \"Com7\" is a reserved device name"},
      {"lpt9", "share name \"lpt9\" is a reserved device name"},
  };
  // An empty list of existing names means no case-clash check can fire here.
  for (const auto& c : cases) {
    auto got = ValidateShareName(c.name, {});
    // value_or("") turns acceptance into an empty string, so it compares equal to the cases whose
    // want is empty.
    EXPECT_EQ(got.value_or(""), c.want) << Quote(c.name);
  }
}

TEST(ValidateShareName, CaseClashWithExistingNames) {
  const std::vector<std::string> existing = {"photos", "Docs",
                                             "\xe2\x84\xaa"
                                             "ey"};
  // "docs" and "Docs" differ only in case, so the new name is rejected and the existing spelling
  // is quoted.
  EXPECT_EQ(ValidateShareName("docs", existing).value_or(""),
            "share name \"docs\" case-clashes with existing share \"Docs\" (collides on "
            "case-insensitive filesystems)");
  // The first clashing name in the list is the one reported.
  EXPECT_EQ(ValidateShareName("DOCS", {"docs", "Docs"}).value_or(""),
            "share name \"DOCS\" case-clashes with existing share \"docs\" (collides on "
            "case-insensitive filesystems)");
  // The exact name already exists: publishing it again is fine.
  EXPECT_EQ(ValidateShareName("Docs", existing), std::nullopt);
  // A name already in the list, matching exactly, is accepted.
  EXPECT_EQ(ValidateShareName("photos", existing), std::nullopt);
  // A name that clashes with nothing is accepted.
  EXPECT_EQ(ValidateShareName("music", existing), std::nullopt);
  // An existing name spelled with KELVIN SIGN lower-cases to "key".
  EXPECT_EQ(ValidateShareName("KEY", existing).value_or(""),
            "share name \"KEY\" case-clashes with existing share \"\xe2\x84\xaa"
            "ey\" (collides "
            "on case-insensitive filesystems)");
}

}  // namespace
}  // namespace tarvex::hub
