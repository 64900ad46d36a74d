// Uploads, pushes and garbage-collection sweeps running at once, in this process and as separate
// gc processes: no snapshot may ever be recorded, or stay, without its blobs.
//
// Pushes follow the API's path: ask which blobs are present (refreshing them), upload the rest,
// check them, and record the snapshot with the blobs checked again inside its transaction. A
// thread keeps every blob file looking old, so the sweeps' grace period protects nothing and
// only the ordering under the database's write lock stands between a sweep and a push.
//
// TARVEX_GC_STRESS_ROUNDS sets the pushes per pusher thread (bench/ runs a long mode).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "cmd/tarvex-hub/maintenance.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/meta/db.h"
#include "tests/support/client.h"
#include "tests/support/run.h"

namespace tarvex::cmd {
namespace {

namespace fs = std::filesystem;

struct MissingBlob : Error {
  using Error::Error;
};

int rounds() {
  const char* v = std::getenv("TARVEX_GC_STRESS_ROUNDS");
  return v != nullptr ? std::atoi(v) : 150;
}

std::string chunkContent(int k) { return "chunk-" + std::to_string(k); }

// The manifest for a tag is always the same document, so the same snapshot id comes back in
// several shares and as a revert to an older snapshot of the same share.
std::string manifestFor(int tag, std::vector<std::string>* chunks) {
  std::mt19937 rng(static_cast<uint32_t>(tag));
  std::string doc = R"({"Entries":[{"Path":"f)" + std::to_string(tag) + R"(","Chunks":[)";
  for (int i = 0; i < 4; ++i) {
    std::string c = chunk::Hash(chunkContent(static_cast<int>(rng() % 60)));
    chunks->push_back(c);
    doc += (i ? ",\"" : "\"") + c + "\"";
  }
  return doc + "]}]}";
}

class Pusher {
 public:
  Pusher(meta::DB& db, blobstore::Store& store, std::vector<std::string> shares, uint32_t seed)
      : db_(db), store_(store), shares_(std::move(shares)), rng_(seed) {}

  // One push, repeated from the start when a sweep took a blob away meanwhile.
  void PushOnce() {
    const std::string& share = shares_[rng_() % shares_.size()];
    int tag = static_cast<int>(rng_() % 25);
    std::vector<std::string> chunks;
    std::string doc = manifestFor(tag, &chunks);
    std::string id = chunk::Hash(doc);
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 1000) << "a push never got through";
      // "have": present blobs are refreshed in the same step that finds them.
      if (!store_.Touch(id)) upload(id, doc);
      std::mt19937 content_rng(static_cast<uint32_t>(tag));
      for (int i = 0; i < 4; ++i) {
        int k = static_cast<int>(content_rng() % 60);
        if (!store_.Touch(chunks[i])) upload(chunks[i], chunkContent(k));
      }
      std::string head = db_.ShareHead(share).value_or("");
      std::vector<meta::ChunkRef> refs;
      std::set<std::string> seen;
      for (const auto& c : chunks) {
        if (seen.insert(c).second) refs.push_back({c, 7});
      }
      auto verify = [&] {
        if (!store_.Has(id)) throw MissingBlob("missing manifest blob " + id);
        for (const auto& r : refs) {
          if (!store_.Has(r.hash)) throw MissingBlob("missing chunk blob " + r.hash);
        }
      };
      try {
        auto res = db_.AddSnapshotIfHead(refs, id, share, head, "dev", id, NowUnix(), head, verify);
        ASSERT_TRUE(res.committed) << "only this thread pushes to " << share;
      } catch (const MissingBlob&) {
        ++retries;
        continue;
      }
      // The share's head stays this snapshot until this thread pushes again: its blobs must
      // all be there, now and whatever sweeps run.
      ASSERT_TRUE(store_.Has(id)) << "head manifest gone right after its push";
      for (const auto& r : refs) ASSERT_TRUE(store_.Has(r.hash)) << "head chunk gone";
      ++pushes;
      return;
    }
  }

  int pushes = 0;
  int retries = 0;

 private:
  void upload(const std::string& key, const std::string& data) {
    auto w = store_.OpenWrite(key);
    w->Write(data.data(), data.size());
    ASSERT_TRUE(w->Commit());
  }

  meta::DB& db_;
  blobstore::Store& store_;
  std::vector<std::string> shares_;
  std::mt19937 rng_;
};

TEST(GCStressTest, SweepsNeverLeaveASnapshotWithoutItsBlobs) {
  testsupport::TempDir dir;
  const std::string data = dir.path() + "/data";
  auto db = openDB(data);
  auto store = blobstore::Disk::NewDisk(data + "/blobs");
  for (const char* s : {"a", "b", "c", "d"}) db->CreateShare(s, "dev", NowUnix());

  std::atomic<bool> done{false};
  std::atomic<int> sweeps{0}, external{0};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(failures_mu);
    failures.push_back(what);
  };

  std::thread ager([&] {
    while (!done) {
      int64_t old = NowUnix() - 2 * kBlobGrace;
      struct timespec ts[2] = {{old, 0}, {old, 0}};
      std::error_code ec;
      for (fs::recursive_directory_iterator it(store->root(), ec), end; it != end;
           it.increment(ec)) {
        ::utimensat(AT_FDCWD, it->path().c_str(), ts, 0);
      }
    }
  });
  std::thread sweeper([&] {
    while (!done) {
      try {
        runGC(*db, *store, 1, 0, false);
        ++sweeps;
      } catch (const std::exception& e) {
        fail(std::string("in-process sweep: ") + e.what());
      }
    }
  });
  std::thread gc_process([&] {
    while (!done) {
      auto r = testsupport::Run(TARVEX_HUB_BIN, {"gc", "--data", data, "--keep", "1"});
      if (r.status != 0) fail("gc process: " + r.err);
      ++external;
    }
  });

  Pusher p1(*db, *store, {"a", "b"}, 1), p2(*db, *store, {"c", "d"}, 2);
  std::thread t1([&] {
    for (int i = 0; i < rounds() && !HasFatalFailure(); ++i) p1.PushOnce();
  });
  for (int i = 0; i < rounds() && !HasFatalFailure(); ++i) p2.PushOnce();
  t1.join();
  done = true;
  ager.join();
  sweeper.join();
  gc_process.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  std::cout << "pushes " << p1.pushes + p2.pushes << ", retried " << p1.retries + p2.retries
            << ", sweeps " << sweeps << " in process and " << external << " as gc processes\n";
  EXPECT_EQ(p1.pushes + p2.pushes, 2 * rounds());

  // Every head still has its row and blobs, and nothing recorded dangles.
  for (const auto& head : db->Heads()) EXPECT_TRUE(store->Has(head)) << head;
  db.reset();
  auto fsck = testsupport::Run(TARVEX_HUB_BIN, {"fsck", "--data", data});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  auto gc = testsupport::Run(TARVEX_HUB_BIN, {"gc", "--data", data, "--keep", "1"});
  EXPECT_EQ(gc.status, 0) << gc.err;
  fsck = testsupport::Run(TARVEX_HUB_BIN, {"fsck", "--data", data});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  EXPECT_FALSE(fs::exists(data + "/blobs/.detached") && !fs::is_empty(data + "/blobs/.detached"))
      << "hidden blobs left behind";
}

}  // namespace
}  // namespace tarvex::cmd
