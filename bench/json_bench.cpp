// Decoding and encoding figures for the hub's largest JSON documents: a manifest of 100,000
// chunk ids (about 7 MB), a push naming as many chunks, and a have answer of 10,000 hashes.
// Prints the best and median time of several runs; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/manifest/manifest.h"
#include "pkg/proto/records.h"

namespace {

// Formats n as 64 zero-padded lowercase hex digits, so 255 becomes 62 zeros followed by "ff".
std::string hexId(int n) {
  char id[65];
  snprintf(id, sizeof id, "%064x", n);
  return id;
}

void report(const char* name, size_t bytes, int runs, const std::function<void()>& op) {
  // The untimed first call keeps one-time allocation costs out of the samples.
  op();  // warm the allocator
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // The median is the middle sample after sorting; MB/s is bytes per millisecond divided by 1000,
  // so 7,000,000 bytes in 70 ms prints 100 MB/s.
  printf("%-34s %9zu bytes  best %8.2f ms  median %8.2f ms  %7.0f MB/s\n", name, bytes, ms.front(),
         ms[ms.size() / 2], bytes / 1e3 / ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  // A run count of zero or less, or one that is not a number, becomes 1.
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const int kChunks = 100000;

  std::string manifest = R"({"Entries":[)";
  // 100 entries of 1,000 ids each; entry e takes ids e*1000 to e*1000+999, so all 100,000 ids are
  // distinct.
  for (int e = 0; e < 100; ++e) {
    if (e) manifest += ',';
    manifest += R"({"Path":"dir/file)" + std::to_string(e) + R"(","Mode":420,"Size":1,"Chunks":[)";
    for (int i = 0; i < kChunks / 100; ++i) {
      if (i) manifest += ',';
      manifest += '"' + hexId(e * kChunks / 100 + i) + '"';
    }
    manifest += "]}";
  }
  manifest += "]}";

  tarvex::proto::PushRequest push{"docs", hexId(1), hexId(2), {}};
  // Every pushed chunk claims a size of 1 MiB.
  for (int i = 0; i < kChunks; ++i) push.chunks.push_back({hexId(i), 1 << 20});
  std::string push_body = tarvex::proto::Encode(push);

  tarvex::proto::HaveResponse have;
  for (int i = 0; i < 10000; ++i) have.missing.push_back(hexId(i));

  report("manifest Unmarshal (100k ids)", manifest.size(), runs,
         [&] { tarvex::manifest::Unmarshal(manifest); });
  report("manifest DistinctChunks (100k ids)", manifest.size(), runs,
         [&] { tarvex::manifest::DistinctChunks(manifest); });
  report("PushRequest Decode (100k chunks)", push_body.size(), runs, [&] {
    tarvex::proto::PushRequest got;
    tarvex::proto::Decode(push_body, got);
  });
  // The size is measured with one extra encode made outside the timed runs.
  report("HaveResponse Encode (10k hashes)", tarvex::proto::Encode(have).size(), runs,
         [&] { tarvex::proto::Encode(have); });
  return 0;
}
