// End-to-end tests against the real binary: two devices share a change from upload to download,
// and a 256 MiB blob travels through the hub in both directions while the hub's own peak memory
// stays far below the blob's size.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <string>

#include "internal/chunk/chunk.h"
#include "tests/gzip_helpers.h"
#include "tests/support/client.h"

namespace tarvex::testsupport {
namespace {

using testing::Gunzip;
using testing::Gzip;

// Returns the string value of the first "name":"…" pair in json, or "" when that key is absent.
// For example, field(`{"head":"ab"}`, "head") gives "ab". Only the first match counts, so on a log
// it reads the first entry.
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

TEST(SyncE2E, TwoDevicesShareAChange) {
  HubProcess hub;
  auto laptop = hub.Enrol("laptop");
  auto desktop = hub.Enrol("desktop");
  ASSERT_EQ(laptop.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);

  // The desktop's event stream is opened before the push, so the notification for that push
  // arrives on it.
  EventStream events(hub.port(), "/v1/events?share=docs",
                     {{"Authorization", "Bearer " + desktop.bearer}});
  ASSERT_EQ(events.response().status, 200);
  EXPECT_EQ(events.response().Header("Content-Type"), "text/event-stream");

  std::string notes;
  for (int i = 0; i < 5000; ++i) notes += "note " + std::to_string(i) + "\n";
  // The two files differ in kind: notes is repetitive text that is sent gzip-compressed, while
  // photo is 300000 copies of one byte that is sent plain.
  const std::string photo(300000, '\x7f');
  const std::string c1 = chunk::Hash(notes), c2 = chunk::Hash(photo);
  const std::string manifest =
      BuildManifest({{"notes.txt", 0644, static_cast<int64_t>(notes.size()), {c1}},
                     {"photo.raw", 0644, static_cast<int64_t>(photo.size()), {c2}}});
  const std::string mh = chunk::Hash(manifest);

  // Before any upload, all three hashes come back as missing, in the order they were asked.
  auto r =
      laptop.client.Post("/v1/have", "{\"hashes\":[\"" + c1 + "\",\"" + c2 + "\",\"" + mh + "\"]}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"missing\":[\"" + c1 + "\",\"" + c2 + "\",\"" + mh + "\"]}\n");
  // The notes chunk is uploaded gzip-encoded, and its hash is that of the uncompressed text.
  EXPECT_EQ(laptop.client.Put("/v1/blob/" + c1, Gzip(notes), {{"Content-Encoding", "gzip"}}).status,
            200);
  EXPECT_EQ(laptop.client.Put("/v1/blob/" + c2, photo).status, 200);
  EXPECT_EQ(laptop.client.Put("/v1/blob/" + mh, manifest).status, 200);
  r = laptop.client.Post("/v1/have", "{\"hashes\":[\"" + c1 + "\",\"" + c2 + "\",\"" + mh + "\"]}");
  // Once all three blobs are stored, nothing is missing and the hub writes the list as null.
  EXPECT_EQ(r.body, "{\"missing\":null}\n");

  // This is the first push with an empty parent, so the snapshot id and the new head both equal
  // the manifest hash and there is no conflict.
  r = laptop.client.Post("/v1/push", "{\"share\":\"docs\",\"parent\":\"\",\"manifest_hash\":\"" +
                                         mh + "\",\"chunks\":[{\"hash\":\"" + c1 +
                                         "\",\"size\":" + std::to_string(notes.size()) + "}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"snapshot\":\"" + mh + "\",\"head\":\"" + mh + "\",\"conflict\":false}\n");

  // Waits up to 10 s for the desktop's stream to deliver the push event.
  auto ev = events.NextData(Millis(10000));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->data, "{\"share\":\"docs\",\"snapshot\":\"" + mh + "\"}");

  r = desktop.client.Get("/v1/head?share=docs");
  ASSERT_EQ(r.status, 200);
  const std::string head = field(r.body, "head");
  ASSERT_EQ(head, mh);
  r = desktop.client.Get("/v1/blob/" + head);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, manifest);
  // Asking for gzip gets a gzip-encoded reply, which is compared with the original text after
  // decompressing.
  r = desktop.client.Get("/v1/blob/" + c1, {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(r.body), notes);
  r = desktop.client.Get("/v1/blob/" + c2);
  EXPECT_EQ(r.body, photo);

  r = desktop.client.Get("/v1/log?share=docs");
  EXPECT_EQ(field(r.body, "id"), mh);
  EXPECT_EQ(field(r.body, "device"), laptop.id);

  // A graceful stop ends the open stream and the process exits cleanly.
  hub.Signal(SIGTERM);
  // Reads events until the stream stops yielding any, then checks that it ended rather than timed
  // out.
  while (events.Next(Millis(10000))) {
  }
  EXPECT_TRUE(events.Ended());
  // Wait gives the exit status; on failure the hub's stderr is printed.
  auto status = hub.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << hub.Stderr();
}

// The hub's peak resident memory (VmHWM) in bytes.
int64_t peakMemory(pid_t pid) {
  // The VmHWM line is in kB, for example "VmHWM:   51200 kB". stoll skips the spaces and stops at
  // " kB", so 51200 × 1024 = 52428800 bytes. The function returns -1 when the line is absent.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Pseudo-random bytes from a seed, produced piece by piece so the test holds no whole blob.
class Stream {
 public:
  explicit Stream(uint64_t size) : left_(size) {}
  // Returns fewer than n bytes at the end and 0 once size bytes are given. Each byte is the top
  // byte of the state after one linear congruential step.
  size_t Read(char* buf, size_t n) {
    n = std::min<uint64_t>(n, left_);
    for (size_t i = 0; i < n; ++i) {
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      buf[i] = static_cast<char>(state_ >> 56);
    }
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
  // Every Stream starts from the same state, so two Streams of the same size yield identical
  // bytes.
  uint64_t state_ = 42;
};

TEST(SyncE2E, LargeBlobTransfersUseBoundedMemory) {
  // kSize is 256 MiB, and the hub's peak must stay under kBound, which is 64 MiB.
  constexpr uint64_t kSize = 256ull << 20;
  constexpr int64_t kBound = 64ll << 20;
  HubProcess hub;
  auto dev = hub.Enrol();

  chunk::Hasher want;
  {
    Stream s(kSize);
    std::string buf(1 << 20, '\0');
    while (size_t n = s.Read(buf.data(), buf.size())) want.Update(buf.data(), n);
  }
  // The expected hash is computed 1 MiB at a time from one Stream, and the upload below reads a
  // second, identical Stream.
  const std::string key = want.HexDigest();

  Stream body(kSize);
  Request put;
  put.method = "PUT";
  put.target = "/v1/blob/" + key;
  put.body_size = static_cast<int64_t>(kSize);
  // The upload body is pulled from the Stream on demand, so the test never holds the blob.
  put.body_source = [&](char* buf, size_t n) { return body.Read(buf, n); };
  auto r = dev.client.Do(put);
  ASSERT_EQ(r.status, 200) << r.body;

  // Downloads twice: first plain, hashing the pieces directly, then gzip, inflating each piece
  // before hashing.
  for (bool gzip : {false, true}) {
    chunk::Hasher got;
    uint64_t size = 0;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper.
    inflateInit2(&zs, 16 + MAX_WBITS);
    std::string out(1 << 20, '\0');
    Request get;
    get.target = "/v1/blob/" + key;
    if (gzip) get.headers.push_back({"Accept-Encoding", "gzip"});
    get.on_body = [&](std::string_view piece) {
      if (!gzip) {
        got.Update(piece.data(), piece.size());
        size += piece.size();
        return;
      }
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      zs.avail_in = static_cast<uInt>(piece.size());
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        inflate(&zs, Z_NO_FLUSH);
        size_t n = out.size() - zs.avail_out;
        got.Update(out.data(), n);
        size += n;
      } while (zs.avail_out == 0);
    };
    r = dev.client.Do(get);
    inflateEnd(&zs);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.HasHeader("Content-Encoding"), gzip);
    EXPECT_EQ(size, kSize) << "gzip " << gzip;
    EXPECT_EQ(got.HexDigest(), key) << "gzip " << gzip;
  }

  // The peak is read after both directions, so it covers the upload and both downloads.
  const int64_t peak = peakMemory(hub.pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kBound) << "peak resident memory " << (peak >> 20) << " MiB";
  std::printf("hub peak resident memory after 256 MiB up and down: %lld MiB\n",
              static_cast<long long>(peak >> 20));
}

}  // namespace
}  // namespace tarvex::testsupport
