/*
 * Checks the base text, duration, time and address helpers against exact expected strings. Each
 * test feeds table rows or single calls and compares the result, and malformed input is expected
 * to throw tarvex::Error with a specific message.
 */
#include <gtest/gtest.h>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarvex {
namespace {

// Printable ASCII and valid UTF-8 stay as they are, while quotes, backslashes, control bytes,
// invalid bytes and non-printing code points become escapes, so a leading space or odd byte is
// visible in a message.
TEST(Quote, EscapesLikeMessagesShowThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"docs", "\"docs\""},
      {" docs", "\" docs\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteRune(' '), "' '");
  EXPECT_EQ(QuoteRune(0xE9), "'\xc3\xa9'");
  EXPECT_EQ(QuoteRune(0xFFFD), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
}

// Width counts code points, not bytes: a two-code-point string of three bytes padded to 4 gets two
// spaces, and a longer string comes back untouched.
TEST(PadRight, CountsCodePoints) {
  EXPECT_EQ(PadRight("h\xc3\xa9", 4), "h\xc3\xa9  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
}

TEST(Duration, ParsesCombinedUnits) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(ParseDuration("1h30m"), std::chrono::minutes(90));
  EXPECT_EQ(ParseDuration("24h"), std::chrono::hours(24));
  EXPECT_EQ(ParseDuration("-2m"), -std::chrono::minutes(2));
  EXPECT_EQ(ParseDuration("0"), nanoseconds(0));
  EXPECT_EQ(ParseDuration("1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(ParseDuration("300us"), std::chrono::microseconds(300));
  // A bare number other than 0 has no unit and is refused, as are a lone unit, an unknown unit, a
  // doubled sign and misplaced dots.
  for (const char* bad : {"", "1", "h", "1x", "--1s", "1.s.", "."}) {
    EXPECT_THROW(ParseDuration(bad), Error) << bad;
  }
}

TEST(Duration, FormatsLikeTheAccessLog) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(nanoseconds(350)), "350ns");
  EXPECT_EQ(FormatDuration(microseconds(350)), "350\xc2\xb5s");
  EXPECT_EQ(FormatDuration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(FormatDuration(milliseconds(2003)), "2.003s");
  EXPECT_EQ(FormatDuration(milliseconds(62500)), "1m2.5s");
  EXPECT_EQ(FormatDuration(hours(1)), "1h0m0s");
  EXPECT_EQ(FormatDuration(-milliseconds(1500)), "-1.5s");
}

// Unix seconds are rendered in UTC with a trailing Z instead of a numeric offset.
TEST(FormatRFC3339, WritesUtcWithZ) {
  EXPECT_EQ(FormatRFC3339(1714555800), "2024-05-01T09:30:00Z");
}

}  // namespace
}  // namespace tarvex

#include "internal/base/net.h"

namespace tarvex {
namespace {

// An empty host is kept, brackets around an IPv6 host are removed and a service name passes as the
// port; JoinHostPort brackets only hosts containing a colon.
TEST(SplitHostPort, SplitsAndExplains) {
  EXPECT_EQ(SplitHostPort(":8080"), std::make_pair(std::string(""), std::string("8080")));
  EXPECT_EQ(SplitHostPort("[::]:80"), std::make_pair(std::string("::"), std::string("80")));
  EXPECT_EQ(SplitHostPort("host:http"), std::make_pair(std::string("host"), std::string("http")));
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"8080", "address 8080: missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
  };
  for (const auto& b : bad) {
    try {
      SplitHostPort(b.in);
      ADD_FAILURE() << b.in;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), b.msg);
    }
  }
  EXPECT_EQ(JoinHostPort("fd7a::1", "80"), "[fd7a::1]:80");
  EXPECT_EQ(JoinHostPort("100.64.0.1", "80"), "100.64.0.1:80");
}

}  // namespace
}  // namespace tarvex
