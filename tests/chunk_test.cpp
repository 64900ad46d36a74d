/*
 * Checks the chunk module's hashing against an independent reference. testData makes reproducible
 * bytes, and b3sum writes them to a temporary file and reads the external b3sum command's digest.
 * The tests compare Hash, the incremental Hasher and ValidHash with that digest. The b3sum command
 * must be installed, because any failure gives an empty string and the 64-character assertion
 * stops that size.
 */
#include "internal/chunk/chunk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvex::chunk {
namespace {

// Deterministic bytes that are not a repeating pattern at any chunk boundary.
std::string testData(size_t n) {
  std::string s(n, '\0');
  // The seed is fixed, so every run sees the same bytes; the three xor-shifts scramble the state
  // before each byte is taken.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low 8 bits of the 32-bit state go into each byte.
    s[i] = static_cast<char>(x);
  }
  return s;
}

// The reference tool's hash of data, as an independent oracle.
std::string b3sum(const std::string& data) {
  // The process id in the name keeps test processes that run at the same time from writing one
  // shared file.
  auto path = std::filesystem::temp_directory_path() /
              ("chunk_test_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[128] = {};
  // Only the first line is read, and --no-names makes it just the hex digest; a command that
  // prints nothing yields an empty string.
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Hash, MatchesReferenceTool) {
  // Sizes on both sides of 1024 and 65536, plus zero and just over a megabyte, cover empty,
  // partial and multi-chunk input.
  for (size_t n : {0, 1, 1023, 1024, 1025, 65537, (1 << 20) + 7}) {
    std::string data = testData(n);
    std::string want = b3sum(data);
    ASSERT_EQ(want.size(), 64u) << "b3sum failed for size " << n;
    EXPECT_EQ(Hash(data), want) << "size " << n;
    EXPECT_TRUE(ValidHash(Hash(data)));
  }
  EXPECT_EQ(Hash("abc"), b3sum("abc"));
  EXPECT_EQ(Hash("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(Hash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Hasher, PiecesEqualOneShot) {
  std::string data = testData(300000);
  // Piece sizes that straddle BLAKE3's 64-byte blocks and 1024-byte chunks.
  for (size_t piece : {1, 63, 64, 65, 1000, 1024, 4097, 300000}) {
    Hasher h;
    for (size_t off = 0; off < data.size(); off += piece) {
      h.Update(data.data() + off, std::min(piece, data.size() - off));
    }
    EXPECT_EQ(h.HexDigest(), Hash(data)) << "piece " << piece;
    // A second HexDigest must give the same answer, so taking a digest reads the state without
    // consuming it.
    EXPECT_EQ(h.HexDigest(), Hash(data)) << "digest must not reset";
  }
  Hasher empty;
  EXPECT_EQ(empty.HexDigest(), Hash(""));
  Hasher more;
  more.Update("ab", 2);
  EXPECT_EQ(more.HexDigest(), Hash("ab"));
  // Updating after a digest continues from the bytes already fed: "ab" then "c" must hash like
  // "abc".
  more.Update("c", 1);
  EXPECT_EQ(more.HexDigest(), Hash("abc"));
}

TEST(ValidHash, ExactLowercaseHex) {
  std::string good(64, 'a');
  EXPECT_TRUE(ValidHash(good));
  EXPECT_TRUE(ValidHash(Hash("x")));
  EXPECT_FALSE(ValidHash(std::string(63, 'a')));
  EXPECT_FALSE(ValidHash(std::string(65, 'a')));
  EXPECT_FALSE(ValidHash(""));
  std::string upper = good;
  upper[10] = 'A';
  EXPECT_FALSE(ValidHash(upper));
  std::string g = good;
  g[63] = 'g';
  EXPECT_FALSE(ValidHash(g));
}

}  // namespace
}  // namespace tarvex::chunk
