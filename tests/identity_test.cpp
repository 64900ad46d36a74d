/*
 * Checks the identity helpers against fixed values. HashToken gives the lowercase hex SHA-256 of
 * every byte of a token. FingerprintOf gives the first 8 bytes of that digest as 16 hex
 * characters. RandHex(n) returns 2n lowercase hex characters, and values drawn at the same time
 * from several threads all differ.
 */
#include "internal/identity/identity.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::identity {
namespace {

TEST(Identity, DigestsMatchKnownSha256) {
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A token is hashed byte for byte: embedded zero bytes count.
  EXPECT_NE(HashToken(std::string("a\0b", 3)), HashToken("a"));

  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  EXPECT_EQ(FingerprintOf(key), "630dcd2966c43366");  // first 8 bytes of SHA-256(key)
  EXPECT_EQ(FingerprintOf("abc"), "ba7816bf8f01cfea");
}

// Four threads draw 32 bytes each at once. The set of results must keep all four values, each must
// be 64 characters of lowercase hex, and a request for zero bytes gives the empty string.
TEST(Identity, RandHexIsFreshLowercaseHex) {
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = RandHex(32); });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  for (const auto& g : got) {
    EXPECT_EQ(g.size(), 64u);
    EXPECT_EQ(g.find_first_not_of("0123456789abcdef"), std::string::npos) << g;
  }
  EXPECT_EQ(RandHex(0), "");
}

}  // namespace
}  // namespace tarvex::identity
