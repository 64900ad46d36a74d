#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "cmd/tarvex-hub/maintenance.h"
#include "internal/base/text.h"
#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/meta/db.h"
#include "tests/support/client.h"

namespace tarvex::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr int64_t kDay = 86400;

class GCTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    db_ = meta::DB::Open(dir_.path() + "/tarvex-hub.db");
    store_ = blobstore::Disk::NewDisk(dir_.path() + "/blobs");
  }

  std::string chunk(const std::string& content) {
    std::string key = chunk::Hash(content);
    store_->Put(key, content);
    return key;
  }

  // Stores a manifest listing chunks (and naming tag, to make it unique) and records it as the
  // share's new head, created at time t.
  std::string push(const std::string& share, const std::vector<std::string>& chunks, int64_t t,
                   const std::string& tag) {
    std::string doc = R"({"Entries":[{"Path":")" + tag + R"(","Mode":420,"Size":1,"Chunks":[)";
    for (size_t i = 0; i < chunks.size(); ++i) doc += (i ? ",\"" : "\"") + chunks[i] + "\"";
    doc += "]}]}";
    std::string id = chunk::Hash(doc);
    store_->Put(id, doc);
    auto head = db_->ShareHead(share);
    if (!head) {
      auto names = db_->ShareNames();
      if (std::find(names.begin(), names.end(), share) == names.end()) {
        db_->CreateShare(share, "dev1", t);
      }
    }
    std::vector<meta::ChunkRef> refs;
    std::set<std::string> seen;
    for (const auto& c : chunks) {
      if (seen.insert(c).second) refs.push_back({c, 1});
    }
    db_->AddSnapshot(refs, id, share, head.value_or(""), "dev1", id, t);
    return id;
  }

  // Makes every blob look as if it was stored long ago, past the sweep's grace period.
  void ageBlobs() {
    int64_t old = NowUnix() - 2 * kBlobGrace;
    struct timespec ts[2] = {{old, 0}, {old, 0}};
    for (const auto& e : fs::recursive_directory_iterator(store_->root())) {
      if (e.is_regular_file()) ::utimensat(AT_FDCWD, e.path().c_str(), ts, 0);
    }
  }

  bool hasSnapshot(const std::string& share, const std::string& id) {
    auto ids = db_->SnapshotIDs(share);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  bool hasChunkRow(const std::string& hash) {
    return sql("SELECT COUNT(*) FROM chunks WHERE hash='" + hash + "'") == 1;
  }
  // Runs one statement on the database file through a second connection; returns the first
  // column of its first row as a number (0 when none).
  int64_t sql(const std::string& stmt) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open((dir_.path() + "/tarvex-hub.db").c_str(), &c), SQLITE_OK);
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c, stmt.c_str(), -1, &st, nullptr), SQLITE_OK) << stmt;
    int64_t v = 0;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(c);
    return v;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(store_->root())) {
      if (e.is_regular_file()) out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<blobstore::Disk> store_;
};

TEST_F(GCTest, KeepCountHeadsAndSecondSweep) {
  std::string shared = chunk("shared");
  std::vector<std::string> a_ids, a_chunks;
  for (int i = 0; i < 12; ++i) {
    a_chunks.push_back(chunk("a" + std::to_string(i)));
    a_ids.push_back(push("a", {a_chunks.back(), shared}, 1000 + i, "a" + std::to_string(i)));
  }
  // Share b's head is its oldest snapshot: recorded last, created first.
  std::vector<std::string> b_ids;
  for (int i = 0; i < 11; ++i) {
    b_ids.push_back(push("b", {shared}, 2001 + i, "b" + std::to_string(i)));
  }
  std::string b_head = push("b", {chunk("b-head")}, 1, "b-head");
  ageBlobs();

  GCResult r = runGC(*db_, *store_, 10, 0, false);
  EXPECT_EQ(r.snapshots, 3);  // a's two oldest, and b's oldest that is not its head
  EXPECT_EQ(r.chunks, 2);     // the chunks only a's two oldest listed
  for (int i = 0; i < 12; ++i) {
    bool gone = i < 2;
    EXPECT_EQ(hasSnapshot("a", a_ids[i]), !gone) << i;
    EXPECT_EQ(store_->Has(a_ids[i]), !gone) << i;
    EXPECT_EQ(store_->Has(a_chunks[i]), !gone) << i;
    EXPECT_EQ(hasChunkRow(a_chunks[i]), !gone) << i;
  }
  EXPECT_FALSE(hasSnapshot("b", b_ids[0]));
  EXPECT_TRUE(hasSnapshot("b", b_head));
  EXPECT_TRUE(store_->Has(shared));

  r = runGC(*db_, *store_, 10, 0, false);
  EXPECT_EQ(r.snapshots, 0);
  EXPECT_EQ(r.chunks, 0);

  // keep 0: only the heads stay.
  r = runGC(*db_, *store_, 0, 0, false);
  EXPECT_EQ(r.snapshots, 9 + 10);
  EXPECT_EQ(db_->SnapshotIDs("a"), std::vector<std::string>{a_ids[11]});
  EXPECT_EQ(db_->SnapshotIDs("b"), std::vector<std::string>{b_head});
  EXPECT_TRUE(store_->Has(a_chunks[11]));
  EXPECT_TRUE(store_->Has(shared));
  EXPECT_FALSE(store_->Has(a_chunks[10]));
}

TEST_F(GCTest, KeepDaysCutoffIsInclusive) {
  // The sweep reads the clock itself; a run that straddles a second boundary is repeated.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5);
    TempDir dir;
    auto db = meta::DB::Open(dir.path() + "/tarvex-hub.db");
    auto store = blobstore::Disk::NewDisk(dir.path() + "/blobs");
    std::swap(db, db_);
    std::swap(store, store_);
    const int64_t now = NowUnix();
    std::string at_cutoff = push("s", {}, now - 7 * kDay, "at");
    std::string older = push("s", {}, now - 7 * kDay - 1, "older");
    std::string head = push("s", {}, now, "head");
    ageBlobs();
    GCResult r = runGC(*db_, *store_, 0, 7, false);
    bool same_second = NowUnix() == now;
    std::swap(db, db_);
    std::swap(store, store_);
    if (!same_second) continue;
    EXPECT_EQ(r.snapshots, 1);
    auto ids = db->SnapshotIDs("s");
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = {at_cutoff, head};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_FALSE(store->Has(older));
    break;
  }
}

TEST_F(GCTest, SharedIdsAndHeadsAcrossShares) {
  std::string c = chunk("c");
  // X is the newest of share a (kept there) and an old snapshot of share b (a candidate there).
  std::string x = push("b", {c}, 100, "x");
  push("b", {}, 150, "b-mid");
  push("b", {}, 200, "b-newer");
  push("a", {}, 50, "a-old");
  std::string x_in_a = push("a", {c}, 300, "x");
  ASSERT_EQ(x, x_in_a);
  // H is share c's head and an old snapshot of share a.
  std::string h = push("a", {}, 10, "h");
  push("a", {}, 400, "a-head");
  ASSERT_EQ(push("c", {}, 10, "h"), h);
  ageBlobs();

  GCResult r = runGC(*db_, *store_, 2, 0, false);
  EXPECT_TRUE(hasSnapshot("b", x));
  EXPECT_TRUE(hasSnapshot("a", x));
  EXPECT_TRUE(hasSnapshot("a", h));
  EXPECT_TRUE(store_->Has(x));
  EXPECT_TRUE(store_->Has(h));
  EXPECT_TRUE(store_->Has(c));
  EXPECT_EQ(r.snapshots, 1);  // only a-old
}

TEST_F(GCTest, ChunkCountsVersusKeptManifests) {
  std::string listed = chunk("listed");
  std::string loose = chunk("loose");
  push("s", {listed}, 100, "kept");
  // A count that says nobody references a chunk a kept manifest lists...
  sql("UPDATE chunks SET refcount=0 WHERE hash='" + listed + "'");
  // ...and a chunk row nobody references at all.
  std::string gone = push("s", {loose}, 50, "gone");
  db_->DeleteSnapshot("s", gone, {loose});
  push("s", {listed}, 200, "head");
  ageBlobs();

  GCResult dry = runGC(*db_, *store_, 10, 0, true);
  EXPECT_EQ(dry.snapshots, 0);
  EXPECT_EQ(dry.chunks, 1);
  GCResult r = runGC(*db_, *store_, 10, 0, false);
  EXPECT_EQ(r.snapshots, 0);
  EXPECT_EQ(r.chunks, 1);
  EXPECT_TRUE(store_->Has(listed));
  EXPECT_TRUE(hasChunkRow(listed));
  EXPECT_FALSE(store_->Has(loose));
  EXPECT_FALSE(hasChunkRow(loose));
}

TEST_F(GCTest, DryRunCountsWhatARealRunRemovesAndChangesNothing) {
  std::string shared = chunk("shared");
  for (int i = 0; i < 5; ++i) {
    push("s", {chunk("only" + std::to_string(i)), chunk("also" + std::to_string(i)), shared},
         100 + i, std::to_string(i));
  }
  push("t", {shared}, 50, "t-old");
  push("t", {}, 60, "t-head");
  std::string unref = push("u", {chunk("u")}, 1, "u");
  db_->DeleteSnapshot("u", unref, {chunk::Hash("u")});
  ageBlobs();
  // Young blobs stay in both runs.
  std::string fresh_old = push("y", {}, 1, "young-old");
  push("y", {}, 2, "y-mid");
  push("y", {}, 3, "y-head");
  std::string young_chunk = chunk("young-unreferenced");
  push("v", {young_chunk}, 1, "v");
  db_->DeleteSnapshot("v", db_->SnapshotIDs("v")[0], {young_chunk});

  auto files_before = files();
  int64_t snaps_before = db_->Count("snapshots"), chunks_before = db_->Count("chunks");
  GCResult dry = runGC(*db_, *store_, 2, 0, true);
  EXPECT_EQ(files(), files_before);
  EXPECT_EQ(db_->Count("snapshots"), snaps_before);
  EXPECT_EQ(db_->Count("chunks"), chunks_before);

  GCResult real = runGC(*db_, *store_, 2, 0, false);
  EXPECT_EQ(dry.snapshots, real.snapshots);
  EXPECT_EQ(dry.chunks, real.chunks);
  EXPECT_EQ(real.snapshots, 3);   // s's three oldest; y's candidate has a young manifest
  EXPECT_EQ(real.chunks, 6 + 1);  // their six own chunks and the old unreferenced one
  EXPECT_TRUE(hasSnapshot("y", fresh_old));
  EXPECT_TRUE(store_->Has(young_chunk));
  EXPECT_TRUE(hasChunkRow(young_chunk));
}

TEST_F(GCTest, YoungBlobsWaitForTheGracePeriod) {
  std::string c = chunk("fresh");
  std::string old_id = push("s", {c}, 1, "old");
  push("s", {}, 2, "head");
  // Nothing is older than the grace period: the candidate's manifest keeps its row, and the
  // chunk it lists keeps its count.
  GCResult r = runGC(*db_, *store_, 1, 0, false);
  EXPECT_EQ(r.snapshots, 0);
  EXPECT_EQ(r.chunks, 0);
  EXPECT_TRUE(hasSnapshot("s", old_id));

  // Old, but a device was just told the chunk is present: the snapshot goes, the chunk waits.
  ageBlobs();
  EXPECT_TRUE(store_->Touch(c));
  r = runGC(*db_, *store_, 1, 0, false);
  EXPECT_EQ(r.snapshots, 1);
  EXPECT_EQ(r.chunks, 0);
  EXPECT_TRUE(store_->Has(c));
  EXPECT_TRUE(hasChunkRow(c));

  ageBlobs();
  r = runGC(*db_, *store_, 1, 0, false);
  EXPECT_EQ(r.chunks, 1);
  EXPECT_FALSE(store_->Has(c));
  EXPECT_FALSE(hasChunkRow(c));
}

TEST_F(GCTest, MissingAndBrokenManifests) {
  std::string c1 = chunk("c1"), c2 = chunk("c2");
  std::string lost_kept = push("s", {c1}, 10, "lost-kept");
  std::string lost_old = push("t", {c2}, 1, "lost-old");
  push("t", {}, 2, "t-head");
  store_->Delete(lost_kept);
  store_->Delete(lost_old);
  ageBlobs();
  // A kept snapshot without its manifest protects only its id; a candidate without one goes
  // without lowering any count.
  sql("UPDATE chunks SET refcount=0 WHERE hash='" + c1 + "'");
  GCResult r = runGC(*db_, *store_, 1, 0, false);
  EXPECT_EQ(r.snapshots, 1);
  EXPECT_EQ(r.chunks, 1);  // c1: its count was 0 and no readable kept manifest lists it
  EXPECT_FALSE(store_->Has(c1));
  EXPECT_TRUE(hasChunkRow(c2));
  EXPECT_EQ(sql("SELECT refcount FROM chunks WHERE hash='" + c2 + "'"), 1);

  // A candidate manifest that does not parse stops the sweep before anything is deleted.
  std::string bad = "{not json";
  std::string bad_id = chunk::Hash(bad);
  store_->Put(bad_id, bad);
  db_->AddSnapshot({}, bad_id, "t", db_->ShareHead("t").value(), "dev1", bad_id, 0);
  push("t", {}, 3, "t-head2");
  std::string loose = push("u", {chunk("loose")}, 1, "loose");
  db_->DeleteSnapshot("u", loose, {chunk::Hash("loose")});
  ageBlobs();
  auto before = files();
  int64_t rows = db_->Count("snapshots"), chunk_rows = db_->Count("chunks");
  EXPECT_THROW(runGC(*db_, *store_, 1, 0, false), Error);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(db_->Count("snapshots"), rows);
  EXPECT_EQ(db_->Count("chunks"), chunk_rows);
}

TEST_F(GCTest, InterruptedSweepLeftoversArePutBack) {
  std::string c = chunk("c");
  std::string id = push("s", {c}, 1, "only");
  ageBlobs();
  // A sweep that died after hiding the manifest, before its transaction committed.
  std::string handle;
  ASSERT_EQ(store_->Detach(id, NowUnix() - kBlobGrace, &handle),
            blobstore::Store::Detached::kMoved);
  fs::path hidden = fs::path(store_->root()) / ".detached" / handle;
  std::string stale = "." + id + "~" + std::to_string(NowUnix() - 3600) + "-0";
  fs::rename(hidden, hidden.parent_path() / stale);
  ASSERT_FALSE(store_->Has(id));

  runGC(*db_, *store_, 10, 0, false);
  EXPECT_TRUE(store_->Has(id));
  EXPECT_TRUE(hasSnapshot("s", id));
}

TEST_F(GCTest, BatchDeletesRecheckUnderTheWriteLock) {
  std::string a = push("s", {chunk("x")}, 1, "a");
  std::string b = push("s", {}, 2, "b");
  std::string a_too = push("t", {chunk("x")}, 1, "a");
  ASSERT_EQ(a, a_too);
  // Share s moved back to a (a revert) after a sweep chose a as a candidate.
  db_->AddSnapshot({}, a, "s", b, "dev1", a, 3);
  std::vector<std::string> asked;
  auto orphan = [&](const std::string& id) {
    asked.push_back(id);
    return true;
  };
  auto done =
      db_->DeleteSnapshots({{"s", a, {}}, {"t", a, {}}, {"s", b, {}}, {"s", "nope", {}}}, orphan);
  EXPECT_EQ(done, (std::vector<bool>{false, false, true, false}));
  EXPECT_TRUE(hasSnapshot("s", a));
  EXPECT_TRUE(hasSnapshot("t", a));
  EXPECT_EQ(asked, std::vector<std::string>{b});

  // The last row naming an id asks first and keeps the row when told no.
  db_->AddSnapshot({}, b, "u", "", "dev1", b, 4);
  db_->AddSnapshot({}, a, "u", b, "dev1", a, 5);
  asked.clear();
  done = db_->DeleteSnapshots({{"u", b, {}}}, [&](const std::string& id) {
    asked.push_back(id);
    return false;
  });
  EXPECT_EQ(done, std::vector<bool>{false});
  EXPECT_EQ(asked, std::vector<std::string>{b});
  EXPECT_TRUE(hasSnapshot("u", b));

  // Chunk rows: only at count 0, and only when may_delete agrees.
  std::string x = chunk::Hash("x");
  std::string y = push("v", {chunk("y")}, 1, "y");
  db_->DeleteSnapshot("v", y, {chunk::Hash("y")});
  done = db_->DeleteChunkRows({x, chunk::Hash("y"), "absent"},
                              [](const std::string&) { return true; });
  EXPECT_EQ(done, (std::vector<bool>{false, true, false}));
}

// An ostream whose text can be awaited from another thread.
class SyncStream : public std::streambuf {
 public:
  std::ostream& stream() { return os_; }
  // Waits (bounded) until pred(text) holds; returns the text.
  std::string WaitFor(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pred(text_); });
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<size_t>(n));
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::ostream os_{this};
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(GCTest, TimerSweepsReportsAndStops) {
  for (int i = 0; i < 4; ++i) push("s", {chunk("t" + std::to_string(i))}, i, std::to_string(i));
  ageBlobs();
  std::mutex mu;
  std::vector<GCResult> reported;
  auto report = [&](const GCResult& r) {
    std::lock_guard lock(mu);
    reported.push_back(r);
  };
  SyncStream out;
  {
    GCTimer timer(std::chrono::milliseconds(20), out.stream(), db_.get(), store_.get(), 2, report);
    std::string text = out.WaitFor([](const std::string& t) { return !t.empty(); });
    EXPECT_EQ(text, "🧹 gc: pruned 2 snapshots, 2 chunks\n");
  }
  // Later sweeps removed nothing: no line, but still an event each.
  EXPECT_EQ(countOf(out.WaitFor([](const std::string&) { return true; }), "\n"), 1u);
  {
    std::lock_guard lock(mu);
    ASSERT_GE(reported.size(), 1u);
    EXPECT_EQ(reported[0].snapshots, 2);
    EXPECT_EQ(reported[0].chunks, 2);
    for (size_t i = 1; i < reported.size(); ++i) {
      EXPECT_EQ(reported[i].snapshots + reported[i].chunks, 0);
    }
    reported.clear();
  }

  // A failing sweep prints its error, reports nothing, and the timer goes on to the next one.
  std::string bad = "[1,2";
  store_->Put(chunk::Hash(bad), bad);
  db_->AddSnapshot({}, chunk::Hash(bad), "s", db_->ShareHead("s").value(), "dev1", chunk::Hash(bad),
                   0);
  push("s", {}, 10, "new-head");
  push("s", {}, 11, "newer-head");
  SyncStream errs;
  {
    GCTimer timer(std::chrono::milliseconds(10), errs.stream(), db_.get(), store_.get(), 1, report);
    std::string text =
        errs.WaitFor([](const std::string& t) { return countOf(t, "gc sweep error: ") >= 2; });
    EXPECT_EQ(text.rfind("gc sweep error: ", 0), 0u) << text;
  }
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace tarvex::cmd
