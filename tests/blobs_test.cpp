// Blob transfer through the API: /v1/have, uploads (plain and gzip, limits, mismatches) and
// downloads (plain and gzip).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/hub_harness.h"

namespace tarvex::testing {
namespace {

// 256 MiB; DecompressedSizeLimit uploads exactly this many zero bytes, then one byte more.
constexpr uint64_t kMaxBlob = 256ull << 20;

std::string blobPath(const std::string& key) { return "/v1/blob/" + key; }

// Each test gets a fresh in-process hub and one enrolled device whose client sends every request;
// dev_ must follow hub_ because members are initialised in declaration order and Enrol needs the
// hub.
class BlobsTest : public ::testing::Test {
 protected:
  InProcessHub hub_;
  InProcessHub::Device dev_ = hub_.Enrol();
  ts::Client& c_ = dev_.client;
};

TEST_F(BlobsTest, HaveListsMissingKeysInOrderAndRefreshesPresentOnes) {
  const std::string a = hub_.PutBlob("alpha");
  const std::string b = hub_.PutBlob("beta");
  const std::string absent = chunk::Hash("absent");

  auto r = c_.Post("/v1/have", R"({"hashes":[]})");
  EXPECT_EQ(r.status, 200);
  // An empty request list answers with null, not [], and the body ends with the writer's line
  // feed.
  EXPECT_EQ(r.body, "{\"missing\":null}\n");

  // Make `a` look old: a present answer must refresh it so that a sweep's grace period holds.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, hub_.store().PathOf(a).c_str(), old, 0), 0);
  // Member names match regardless of case and unknown members are ignored; absent keys are
  // reported in request order, once per occurrence, so the duplicated absent key appears twice.
  r = c_.Post("/v1/have", "{\"HASHES\":[\"" + a + "\",\"" + absent + "\",\"" + b + "\",\"" +
                              absent + "\"],\"other\":1}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"missing\":[\"" + absent + "\",\"" + absent + "\"]}\n");
  struct stat st;
  ASSERT_EQ(stat(hub_.store().PathOf(a).c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000);

  std::string upper = a;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  // One bad key among valid ones fails the whole request, whether it is an uppercase copy, one
  // character short or a path element.
  for (const std::string& bad : {upper, a.substr(1), std::string("..")}) {
    r = c_.Post("/v1/have", "{\"hashes\":[\"" + b + "\",\"" + bad + "\"]}");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(ts::ErrorText(r), "invalid hash");
  }
  // An empty body holds no JSON value and is refused.
  EXPECT_EQ(c_.Post("/v1/have", "").status, 400);
}

TEST_F(BlobsTest, UploadStoresOnlyMatchingContent) {
  const std::string data = "chunk of a file";
  const std::string key = chunk::Hash(data);

  auto r = c_.Put(blobPath(key), data);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(hub_.store().Get(key), data);
  // BytesIn counts the stored bytes of every accepted upload, including a repeat of a blob already
  // present.
  EXPECT_EQ(hub_.server().BytesIn(), static_cast<int64_t>(data.size()));
  // Already stored: accepted again and counted again.
  EXPECT_EQ(c_.Put(blobPath(key), data).status, 200);
  EXPECT_EQ(hub_.server().BytesIn(), static_cast<int64_t>(2 * data.size()));

  const std::string other = chunk::Hash("other");
  struct Case {
    std::string path_key;
    std::string body;
    ts::HeaderList headers;
  } mismatches[] = {
      {other, data, {}},
      {"..", data, {}},  // a key the store would refuse is still just a mismatch
      {"not-a-hash", "", {}},
      {key, Gzip(data), {{"Content-Encoding", "GZIP"}}},  // only "gzip" exactly is decoded
      {key, Gzip(data), {{"Content-Encoding", "deflate"}}},
  };
  for (const auto& m : mismatches) {
    r = c_.Put(blobPath(m.path_key), m.body, m.headers);
    EXPECT_EQ(r.status, 400) << m.path_key;
    EXPECT_EQ(ts::ErrorText(r), "body does not match hash") << m.path_key;
  }
  // Rejected uploads store nothing and add nothing to BytesIn.
  EXPECT_FALSE(hub_.store().Has(other));
  EXPECT_EQ(hub_.server().BytesIn(), static_cast<int64_t>(2 * data.size()));

  // The empty blob is a blob like any other.
  const std::string empty_key = chunk::Hash("");
  EXPECT_EQ(c_.Put(blobPath(empty_key), "").status, 200);
  r = c_.Get(blobPath(empty_key));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(BlobsTest, GzipUploads) {
  const std::string data(100000, 'x');
  const std::string key = chunk::Hash(data);
  const ts::HeaderList gz = {{"Content-Encoding", "gzip"}};

  auto r = c_.Put(blobPath(key), Gzip(data), gz);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(hub_.store().Get(key), data);  // stored decompressed
  // BytesIn counts the decompressed size, not the bytes on the wire.
  EXPECT_EQ(hub_.server().BytesIn(), static_cast<int64_t>(data.size()));

  // Concatenated members form one stream.
  const std::string two = "first half, second half";
  // Splitting after 11 bytes gives two gzip members whose outputs join to the whole string, so the
  // upload must hash to its key.
  r = c_.Put(blobPath(chunk::Hash(two)), Gzip(two.substr(0, 11)) + Gzip(two.substr(11)), gz);
  EXPECT_EQ(r.status, 200) << r.body;

  const std::string packed = Gzip(data);
  // Failures in the first bytes are 400 with a fixed text; the later failures only need status 413
  // and some non-empty text.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // empty: any text
  } cases[] = {
      {"not gzip", "plain bytes", 400, "bad gzip body"},
      {"empty", "", 400, "bad gzip body"},
      {"cut in the header", packed.substr(0, 5), 400, "bad gzip body"},
      {"cut in the middle", packed.substr(0, packed.size() / 2), 413, ""},
      {"cut before the trailer", packed.substr(0, packed.size() - 4), 413, ""},
      {"garbage after the stream", packed + "junk", 413, ""},
  };
  const int64_t before = hub_.server().BytesIn();
  for (const auto& c : cases) {
    const std::string k = chunk::Hash(c.name);
    r = c_.Put(blobPath(k), c.body, gz);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(ts::ErrorText(r), c.error) << c.name;
    }
    EXPECT_FALSE(ts::ErrorText(r).empty()) << c.name;
    EXPECT_FALSE(hub_.store().Has(k)) << c.name;
  }
  // No failed upload adds to BytesIn.
  EXPECT_EQ(hub_.server().BytesIn(), before);
}

TEST_F(BlobsTest, DecompressedSizeLimit) {
  // The key is the hash of kMaxBlob zero bytes, fed one MiB at a time 256 times, matching what
  // GzipZeros(kMaxBlob) decompresses to.
  chunk::Hasher h;
  const std::string mib(1 << 20, '\0');
  for (int i = 0; i < 256; ++i) h.Update(mib.data(), mib.size());
  const std::string key = h.HexDigest();
  const ts::HeaderList gz = {{"Content-Encoding", "gzip"}};

  auto r = c_.Put(blobPath(key), GzipZeros(kMaxBlob), gz);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(hub_.server().BytesIn(), static_cast<int64_t>(kMaxBlob));
  struct stat st;
  ASSERT_EQ(stat(hub_.store().PathOf(key).c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kMaxBlob);

  // One byte past the limit is refused with 413 and leaves BytesIn where it was.
  r = c_.Put(blobPath(chunk::Hash("big")), GzipZeros(kMaxBlob + 1), gz);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(ts::ErrorText(r), "decompressed blob too large");
  EXPECT_EQ(hub_.server().BytesIn(), static_cast<int64_t>(kMaxBlob));
}

TEST_F(BlobsTest, Downloads) {
  std::string data;
  // 20000 numbered lines give a repetitive body that gzip shrinks, so the compressed reply can be
  // checked to be smaller.
  for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\n";
  const std::string key = hub_.PutBlob(data);

  auto r = c_.Get(blobPath(key));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(hub_.server().BytesOut(), static_cast<int64_t>(data.size()));

  // Both lists name gzip or x-gzip among other codings and each gets a gzip body.
  for (const char* accept : {"gzip, deflate", "deflate;q=0.5, x-gzip"}) {
    r = c_.Get(blobPath(key), {{"Accept-Encoding", accept}});
    EXPECT_EQ(r.status, 200) << accept;
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip") << accept;
    EXPECT_LT(r.body.size(), data.size()) << accept;
    EXPECT_EQ(Gunzip(r.body), data) << accept;
  }
  // Only the first Accept-Encoding value is consulted, case-sensitively.
  r = c_.Get(blobPath(key), {{"Accept-Encoding", "GZIP"}});
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  EXPECT_EQ(r.body, data);
  // BytesOut counts uncompressed content: the plain reply, two gzip replies and the
  // uppercase-header reply make four times data.size().
  EXPECT_EQ(hub_.server().BytesOut(), static_cast<int64_t>(4 * data.size()));

  std::string upper = key;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  // Uppercase and unsafe keys are answered like an absent blob, with 404, and add no bytes.
  for (const std::string& k : {chunk::Hash("absent"), upper, std::string("..")}) {
    r = c_.Get(blobPath(k));
    EXPECT_EQ(r.status, 404) << k;
    EXPECT_EQ(ts::ErrorText(r), "no such blob") << k;
  }
  EXPECT_EQ(hub_.server().BytesOut(), static_cast<int64_t>(4 * data.size()));
}

}  // namespace
}  // namespace tarvex::testing
