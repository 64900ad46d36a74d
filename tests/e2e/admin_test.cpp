// The administration commands and the command tree, driven through the real binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run.h"

namespace tarvex {
namespace {

using testsupport::Run;
using testsupport::RunResult;

RunResult hub(const std::vector<std::string>& args, testsupport::RunOptions options = {}) {
  return Run(TARVEX_HUB_BIN, args, options);
}

TEST(CommandTreeTest, VersionPrintsNameAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "a", "b"}}) {
    RunResult r = hub(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tarvex-hub v2.2.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandTreeTest, ParserErrorsAreOneErrorLineWithoutUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bogus"}, std::vector<std::string>{"--bogus"},
        std::vector<std::string>{"version", "--bogus"}}) {
    RunResult r = hub(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
}  // namespace tarvex
