// Garbage collection: the sweep, the gc command and serve's timer.
//
// How a sweep stays out of the way of pushes and uploads (here, in serve's timer, or in a
// separate gc process beside a running hub):
//
// - A push checks that its manifest and chunk blobs exist inside its own write transaction
//   (DB::AddSnapshotIfHead's verify), and the sweep takes a blob away only inside the write
//   transaction that drops its last record: a manifest inside the transaction that deletes the
//   last snapshot row naming it (DB::DeleteSnapshots asks on_orphan only when no row of any share
//   still names the id, and re-checks under the lock that the id is no share's head), a chunk
//   inside the transaction that deletes its row (DB::DeleteChunkRows re-checks that the count is
//   still 0). SQLite's write lock orders the two, across processes too: either the push commits
//   first, and then the row it recorded or the count it raised stops the deletion, or the sweep
//   commits first, and then the push finds the blob gone and answers 409 instead of recording a
//   snapshot that points at nothing.
// - Taking a blob away is two steps (Store::Detach, then Discard after the commit or Reattach
//   when the transaction fails), so a failed or interrupted transaction never leaves a recorded
//   row without its blob. A sweep that dies between the steps leaves the blob hidden; the next
//   sweep puts such leftovers back (ReattachAbandoned).
// - A device asks which blobs the hub lacks before it pushes. Blobs it is told are present, and
//   blobs it uploads again, get a fresh modification time (Store::Touch), and the sweep leaves
//   alone, row and blob, every blob modified less than kBlobGrace ago; Detach checks the time
//   after hiding the file, so a Touch either comes first and is seen, or finds no blob and the
//   device is told to upload it. A young manifest keeps the last snapshot row that names it.
// - Rows and blobs are removed in batches, one transaction each, so a sweep over a million rows
//   costs a few thousand commits rather than a million.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "cmd/tarvex-hub/maintenance.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/meta/db.h"
#include "internal/manifest/manifest.h"

namespace tarvex::cmd {

namespace {

constexpr size_t kSnapshotBatch = 128;
constexpr size_t kChunkBatch = 1024;
// Blobs hidden longer than this belong to no running sweep: a transaction never lasts as long.
constexpr int64_t kAbandonedAfter = 60;
// Longer intervals are cut to this, which keeps tick times far from overflowing the clock.
constexpr Duration kLongestInterval = std::chrono::hours(24 * 365 * 100);

// Thrown when the timer is being stopped in the middle of a sweep.
struct SweepStopped {};

using StringSet = std::unordered_set<std::string>;
using Detached = blobstore::Store::Detached;

// The blobs a batch has hidden; put back unless the batch's transaction committed.
class HiddenBlobs {
 public:
  explicit HiddenBlobs(blobstore::Store& store) : store_(store) {}
  ~HiddenBlobs() {
    for (const auto& h : handles_) {
      try {
        store_.Reattach(h);
      } catch (const std::exception&) {
        // Left hidden; the next sweep's ReattachAbandoned tries again.
      }
    }
  }
  // Hides key unless it is young: true when its record may go.
  bool Take(const std::string& key, int64_t young_since) {
    std::string h;
    switch (store_.Detach(key, young_since, &h)) {
      case Detached::kYoung:
        return false;
      case Detached::kMissing:
        return true;
      case Detached::kMoved:
        handles_.push_back(std::move(h));
        return true;
    }
    return false;
  }
  // After the commit: removes every hidden blob; throws the first failure.
  void Discard() {
    std::vector<std::string> handles = std::move(handles_);
    handles_.clear();
    std::optional<Error> first;
    for (const auto& h : handles) {
      try {
        store_.Discard(h);
      } catch (const std::exception& e) {
        if (!first) first = Error(e.what());
      }
    }
    if (first) throw *first;
  }

 private:
  blobstore::Store& store_;
  std::vector<std::string> handles_;
};

bool isYoung(blobstore::Store& store, const std::string& key, int64_t young_since) {
  auto t = store.ModTime(key);
  return t && *t >= young_since;
}

struct Candidate {
  std::string share;
  std::string id;
};

GCResult sweep(meta::DB& db, blobstore::Store& store, int64_t keep, int64_t keep_days, bool dry_run,
               const std::atomic<bool>* stop) {
  auto check_stop = [stop] {
    if (stop != nullptr && stop->load()) throw SweepStopped{};
  };
  const int64_t now = NowUnix();
  const int64_t young_since = now - kBlobGrace;
  if (!dry_run) store.ReattachAbandoned(kAbandonedAfter);

  // Phase A: what survives.
  std::vector<std::string> shares = db.ShareNames();
  StringSet heads;
  for (auto& h : db.Heads()) heads.insert(std::move(h));
  // A window reaching back before the epoch keeps every snapshot.
  const int64_t cutoff = keep_days <= 0            ? 0
                         : keep_days > now / 86400 ? std::numeric_limits<int64_t>::min()
                                                   : now - keep_days * 86400;
  StringSet kept;
  std::vector<Candidate> candidates;
  for (const auto& share : shares) {
    StringSet deletable;
    for (auto& id : db.DeletableSnapshots(share, keep)) deletable.insert(std::move(id));
    std::map<std::string, int64_t> times;
    if (cutoff != 0) times = db.SnapshotTimestamps(share);
    for (auto& id : db.SnapshotIDs(share)) {
      bool young = false;
      if (cutoff != 0) {
        auto it = times.find(id);
        young = it != times.end() && it->second >= cutoff;
      }
      if (deletable.count(id) && !heads.count(id) && !young) {
        candidates.push_back({share, std::move(id)});
      } else {
        kept.insert(std::move(id));
      }
    }
  }
  StringSet live;
  for (const auto& id : kept) {
    check_stop();
    live.insert(id);
    try {
      for (auto& c : manifestChunks(store, id)) live.insert(std::move(c));
    } catch (const blobstore::BlobNotFound&) {
      // A kept snapshot without its manifest protects only its own id.
    }
  }
  std::erase_if(candidates, [&](const Candidate& c) { return kept.count(c.id) > 0; });

  // Every candidate manifest is read before the first deletion, so an unreadable one aborts the
  // sweep with nothing changed.
  std::unordered_map<std::string, std::vector<std::string>> lists;
  for (const auto& c : candidates) {
    check_stop();
    if (lists.count(c.id)) continue;
    try {
      lists[c.id] = manifestChunks(store, c.id);
    } catch (const blobstore::BlobNotFound&) {
      lists[c.id] = {};
    }
  }

  if (dry_run) {
    // Counts what a real run would do: the last row naming a young manifest stays, and so do
    // the chunks it lists; young chunk blobs stay.
    std::unordered_map<std::string, int64_t> rows;
    for (const auto& c : candidates) ++rows[c.id];
    int64_t count = 0;
    StringSet would;
    for (const auto& [id, n] : rows) {
      if (!live.count(id) && isYoung(store, id, young_since)) {
        count += n - 1;
        continue;
      }
      count += n;
      for (const auto& h : lists[id]) {
        if (!live.count(h)) would.insert(h);
      }
    }
    for (auto& h : db.UnreferencedChunks()) {
      if (!live.count(h)) would.insert(std::move(h));
    }
    std::erase_if(would, [&](const std::string& h) { return isYoung(store, h, young_since); });
    return {count, static_cast<int64_t>(would.size())};
  }

  // Phase B: snapshot rows, and manifests nothing names any more.
  GCResult result;
  for (size_t i = 0; i < candidates.size(); i += kSnapshotBatch) {
    check_stop();
    std::vector<meta::DB::SnapshotDeletion> batch;
    for (size_t j = i; j < std::min(candidates.size(), i + kSnapshotBatch); ++j) {
      batch.push_back({candidates[j].share, candidates[j].id, lists[candidates[j].id]});
    }
    HiddenBlobs hidden(store);
    auto deleted = db.DeleteSnapshots(batch, [&](const std::string& id) {
      // A manifest blob that a kept manifest also lists as a chunk stays.
      return live.count(id) > 0 || hidden.Take(id, young_since);
    });
    hidden.Discard();
    result.snapshots += std::count(deleted.begin(), deleted.end(), true);
  }

  // Phase C: chunks nothing references.
  std::vector<std::string> unreferenced = db.UnreferencedChunks();
  std::erase_if(unreferenced, [&](const std::string& h) { return live.count(h) > 0; });
  for (size_t i = 0; i < unreferenced.size(); i += kChunkBatch) {
    check_stop();
    std::vector<std::string> batch(
        unreferenced.begin() + static_cast<ptrdiff_t>(i),
        unreferenced.begin() +
            static_cast<ptrdiff_t>(std::min(unreferenced.size(), i + kChunkBatch)));
    HiddenBlobs hidden(store);
    auto deleted = db.DeleteChunkRows(
        batch, [&](const std::string& hash) { return hidden.Take(hash, young_since); });
    hidden.Discard();
    result.chunks += std::count(deleted.begin(), deleted.end(), true);
  }
  return result;
}

}  // namespace

std::vector<std::string> manifestChunks(blobstore::Store& store, const std::string& id) {
  return manifest::DistinctChunks(store.Get(id));
}

GCResult runGC(meta::DB& db, blobstore::Store& store, int64_t keep, int64_t keep_days,
               bool dry_run) {
  return sweep(db, store, keep, keep_days, dry_run, nullptr);
}

GCTimer::GCTimer(Duration every, std::ostream& out, meta::DB* db, blobstore::Store* store,
                 int64_t keep, std::function<void(const GCResult&)> on_success)
    : every_(std::min<Duration>(every, kLongestInterval)),
      out_(out),
      db_(db),
      store_(store),
      keep_(keep),
      on_success_(std::move(on_success)) {
  if (every_ > Duration::zero()) thread_ = std::thread([this] { run(); });
}

GCTimer::~GCTimer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GCTimer::run() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Ticks fall due at start + k * every_, like a ticker with room for one pending tick.
  auto first_tick_after = [&](Clock::time_point t) {
    auto k = (t - start) / every_ + 1;
    return start + k * every_;
  };
  auto tick = start + every_;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, tick, [this] { return stop_.load(); })) return;
    }
    for (;;) {
      const auto began = Clock::now();
      try {
        GCResult r = sweep(*db_, *store_, keep_, 0, false, &stop_);
        if (r.snapshots > 0 || r.chunks > 0) {
          out_ << ("🧹 gc: pruned " + std::to_string(r.snapshots) + " snapshots, " +
                   std::to_string(r.chunks) + " chunks\n")
               << std::flush;
        }
        if (on_success_) on_success_(r);
      } catch (const SweepStopped&) {
        return;
      } catch (const std::exception& e) {
        out_ << (std::string("gc sweep error: ") + e.what() + "\n") << std::flush;
      }
      if (stop_) return;
      tick = first_tick_after(began);
      if (tick > Clock::now()) break;  // else a tick fell due during the sweep: take it now
    }
  }
}

void AddGC(CLI::App& root) {
  struct Opts {
    std::string data;
    int64_t keep = 10;
    int64_t keep_days = 0;
    bool dry_run = false;
    std::vector<std::string> args;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = root.add_subcommand("gc", "🧹 prune old snapshots and unreferenced chunks");
  AddDataFlag(*cmd, o->data);
  cmd->add_option("--keep", o->keep, "snapshots to keep per share (newest)")->capture_default_str();
  cmd->add_option("--keep-days", o->keep_days,
                  "also keep snapshots newer than N days regardless of --keep (0 = disabled)")
      ->capture_default_str();
  cmd->add_flag("--dry-run", o->dry_run, "show what would be pruned without deleting anything");
  AddArgs(*cmd, o->args, "");  // accepted and ignored
  cmd->callback([o] {
    auto db = openDB(o->data);
    auto store = blobstore::Disk::NewDisk(o->data + "/blobs");
    GCResult r = runGC(*db, *store, o->keep, o->keep_days, o->dry_run);
    const std::string counts =
        std::to_string(r.snapshots) + " snapshots, " + std::to_string(r.chunks) + " chunks";
    if (o->dry_run) {
      WriteStdout("🔍 gc --dry-run: would remove " + counts + " (nothing deleted)\n");
    } else {
      WriteStdout("🧹 gc: removed " + counts + " (freed)\n");
    }
  });
}

}  // namespace tarvex::cmd
