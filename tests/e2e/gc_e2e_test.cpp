// Garbage collection and backups against the running hub: serve's timer and separate gc
// processes sweeping while devices push through the API, and a backup served as a hub of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/chunk/chunk.h"
#include "tests/support/client.h"

namespace tarvex::testsupport {
namespace {

namespace fs = std::filesystem;

// Stresses garbage collection against a live hub, then checks that a backup can be served as a hub
// of its own. In the first test two Pusher objects push to separate shares over the HTTP API.
// Meanwhile the hub's own timer sweeps every 20ms, one thread keeps running the gc command as a
// separate process, and another keeps backdating every blob so age protects nothing. Each push
// restarts on 409 and then reads back its head and chunks. The second test pushes three chained
// snapshots and backs up the data directory while the hub runs. It then starts a second hub on the
// backup and compares heads, log and every blob byte for byte.
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// Content depends only on k, and callers draw k from 0..39, so both devices keep reusing the same
// few chunk hashes.
std::string chunkContent(int k) { return "stress chunk " + std::to_string(k); }

// The same tag always gives the same manifest, so snapshots come back as reverts.
std::string manifestFor(int tag, std::vector<int>* ks) {
  // Seeding with the tag makes the three picks, and so the manifest and its hash, a pure function
  // of the tag; ks is appended to, so callers pass an empty vector.
  std::mt19937 rng(static_cast<uint32_t>(tag));
  std::vector<std::string> chunks;
  for (int i = 0; i < 3; ++i) {
    ks->push_back(static_cast<int>(rng() % 40));
    chunks.push_back(chunk::Hash(chunkContent(ks->back())));
  }
  return BuildManifest({{"f" + std::to_string(tag), 0644, 1, chunks}});
}

// One device's pushes to its own share, the way a client does it: ask what is missing, upload
// that, push; a 409 (a sweep took a blob meanwhile) starts over.
struct Pusher {
  HubProcess::Device dev;
  std::string share;
  // Seeded per pusher in the test, so the two devices draw different tag sequences.
  std::mt19937 rng;
  int pushes = 0, retries = 0;

  void PushOnce() {
    // Only 20 tags exist, so over 60 rounds most pushes repeat an earlier manifest whose blobs a
    // sweep may have removed.
    int tag = static_cast<int>(rng() % 20);
    std::vector<int> ks;
    const std::string manifest = manifestFor(tag, &ks);
    const std::string mh = chunk::Hash(manifest);
    for (int attempt = 0;; ++attempt) {
      // Bounds the restarts so a push that keeps losing to sweeps fails the test instead of
      // hanging it.
      ASSERT_LT(attempt, 200) << "a push never got through";
      // Asks for the manifest plus its three chunks; any hash that appears anywhere in the reply
      // body is treated as missing and uploaded below.
      std::string have = "{\"hashes\":[\"" + mh + "\"";
      for (int k : ks) have += ",\"" + chunk::Hash(chunkContent(k)) + "\"";
      Response r = dev.client.Post("/v1/have", have + "]}");
      ASSERT_EQ(r.status, 200) << r.body;
      if (r.body.find(mh) != std::string::npos) {
        ASSERT_EQ(dev.client.Put("/v1/blob/" + mh, manifest).status, 200);
      }
      for (int k : ks) {
        std::string c = chunkContent(k);
        if (r.body.find(chunk::Hash(c)) != std::string::npos) {
          ASSERT_EQ(dev.client.Put("/v1/blob/" + chunk::Hash(c), c).status, 200);
        }
      }
      // Re-read on every attempt; before the first push the head is not a quoted string, so field
      // returns "" and the push goes out with an empty parent.
      std::string head = field(dev.client.Get("/v1/head?share=" + share).body, "head");
      r = dev.client.Post("/v1/push", "{\"share\":\"" + share + "\",\"parent\":\"" + head +
                                          "\",\"manifest_hash\":\"" + mh + "\"}");
      // Going back to /v1/have re-uploads whatever was swept, rather than retrying the push alone.
      if (r.status == 409) {
        ++retries;
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(field(r.body, "head"), mh) << r.body;
      // Nobody else pushes to this share: its head and every blob it needs must stay.
      ASSERT_EQ(dev.client.Get("/v1/blob/" + mh).body, manifest);
      for (int k : ks) {
        ASSERT_EQ(dev.client.Get("/v1/blob/" + chunk::Hash(chunkContent(k))).status, 200)
            << "a chunk of the head was removed";
      }
      ++pushes;
      return;
    }
  }
};

int rounds() {
  const char* v = std::getenv("TARVEX_GC_STRESS_ROUNDS");
  // A non-numeric value makes atoi return 0, so no rounds run and the push count check compares 0
  // with 0.
  return v != nullptr ? std::atoi(v) : 60;
}

TEST(GCE2E, TimerAndGcProcessesBesidePushes) {
  HubOptions opts;
  opts.args = {"--gc-every", "20ms", "--gc-keep", "1"};
  HubProcess hub(opts);
  const std::string data = hub.data_dir();
  std::vector<Pusher> pushers;
  for (int i = 0; i < 2; ++i) {
    Pusher p{hub.Enrol("dev" + std::to_string(i)), "share" + std::to_string(i),
             std::mt19937(static_cast<uint32_t>(i + 1))};
    ASSERT_EQ(p.dev.client.Post("/v1/publish", "{\"share\":\"" + p.share + "\"}").status, 200);
    pushers.push_back(std::move(p));
  }

  // done is the only stop signal for the ager and gc threads; failures is written by the gc thread
  // under mu and read only after it is joined.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> failures;
  // Every blob looks old, so sweeps are held back by nothing but the write lock's ordering.
  std::thread ager([&] {
    while (!done) {
      int64_t old = NowUnix() - 7200;
      struct timespec ts[2] = {{old, 0}, {old, 0}};
      std::error_code ec;
      // The error_code overloads keep the walk from throwing when a concurrent sweep removes files
      // or shard directories under it.
      for (fs::recursive_directory_iterator it(data + "/blobs", ec), end; it != end;
           it.increment(ec)) {
        ::utimensat(AT_FDCWD, it->path().c_str(), ts, 0);
      }
    }
  });
  std::thread gc([&] {
    while (!done) {
      CommandResult r = RunHub({"gc", "--data", data, "--keep", "1"});
      if (r.status != 0) {
        std::lock_guard lock(mu);
        failures.push_back(r.err);
      }
    }
  });
  std::thread other([&] {
    for (int i = 0; i < rounds() && !::testing::Test::HasFatalFailure(); ++i) {
      pushers[1].PushOnce();
    }
  });
  // The main thread drives the first pusher while the other thread drives the second, so both
  // shares are written at once.
  for (int i = 0; i < rounds() && !::testing::Test::HasFatalFailure(); ++i) pushers[0].PushOnce();
  // The pushers are joined before done is set, so backdating and gc processes run for the whole
  // push phase.
  other.join();
  done = true;
  ager.join();
  gc.join();
  for (const auto& f : failures) ADD_FAILURE() << "gc process: " << f;
  EXPECT_EQ(pushers[0].pushes + pushers[1].pushes, 2 * rounds());
  std::cout << "pushes " << pushers[0].pushes + pushers[1].pushes << ", retried after 409 "
            << pushers[0].retries + pushers[1].retries << "\n";
  // Confirms the in-process timer swept at least once, besides the separate gc processes.
  EXPECT_TRUE(hub.WaitStdout("🧹 gc: pruned ")) << hub.Stdout();
  EXPECT_EQ(hub.Stdout().find("gc sweep error"), std::string::npos) << hub.Stdout();

  hub.Signal(SIGTERM);
  ASSERT_EQ(hub.Wait(), 0) << hub.Stderr();
  // Run after the hub has exited, so fsck sees the final state without a server writing to it.
  CommandResult fsck = RunHub({"fsck", "--data", data});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

TEST(GCE2E, BackupServesTheSameHeadsAndBlobs) {
  HubProcess hub;
  auto dev = hub.Enrol("laptop");
  ASSERT_EQ(dev.client.Post("/v1/publish", R"({"share":"docs"})").status, 200);
  std::vector<std::string> blobs;
  std::string parent;
  // Each round uploads one chunk and its manifest, then pushes with the previous manifest hash as
  // parent, starting from "".
  for (int i = 0; i < 3; ++i) {
    std::string c = "contents " + std::to_string(i);
    std::string manifest = BuildManifest({{"f", 0644, 1, {chunk::Hash(c)}}});
    ASSERT_EQ(dev.client.Put("/v1/blob/" + chunk::Hash(c), c).status, 200);
    ASSERT_EQ(dev.client.Put("/v1/blob/" + chunk::Hash(manifest), manifest).status, 200);
    Response r =
        dev.client.Post("/v1/push", "{\"share\":\"docs\",\"parent\":\"" + parent +
                                        "\",\"manifest_hash\":\"" + chunk::Hash(manifest) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    parent = chunk::Hash(manifest);
    blobs.push_back(c);
    blobs.push_back(manifest);
  }
  const std::string head = dev.client.Get("/v1/head?share=docs").body;
  const std::string log = dev.client.Get("/v1/log?share=docs").body;

  // Taken while the hub runs, then served on its own.
  TempDir tmp;
  const std::string dir = tmp.path() + "/backup";
  // The backup is taken while the original hub is still running.
  CommandResult b = RunHub({"backup", "--data", hub.data_dir(), dir});
  ASSERT_EQ(b.status, 0) << b.err;
  HubOptions opts;
  opts.data_dir = dir;
  HubProcess restored(opts);
  Client c = restored.NewClient();
  // The original device's bearer is accepted by the restored hub, so device credentials are part
  // of the backed-up database.
  c.SetBearer(dev.bearer);
  EXPECT_EQ(c.Get("/v1/head?share=docs").body, head);
  EXPECT_EQ(c.Get("/v1/log?share=docs").body, log);
  for (const auto& blob : blobs) {
    Response r = c.Get("/v1/blob/" + chunk::Hash(blob));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, blob);
  }
  CommandResult fsck = RunHub({"fsck", "--data", dir});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

}  // namespace
}  // namespace tarvex::testsupport
