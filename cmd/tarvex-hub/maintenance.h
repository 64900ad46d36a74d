// Maintenance of a data directory: the garbage-collection sweep (shared by the gc command and
// serve's timer), the manifest reading it and the integrity scan share, and the timer itself.
//
// Thread safety: runGC may run beside the API handlers of the same process and beside other
// processes working on the same data directory; it takes no lock of its own (see gc.cpp for how
// it stays out of the way of pushes). A GCTimer runs its sweeps one at a time on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/duration.h"
#include "internal/hub/dashboard/dashboard.h"

namespace tarvex::meta {
class DB;
}
namespace tarvex::blobstore {
class Store;
}

namespace tarvex::cmd {

// A sweep leaves alone any blob whose file was modified less than this many seconds ago: the API
// refreshes blobs it tells a device are present, so they survive until the device's push.
inline constexpr int64_t kBlobGrace = 3600;

struct GCResult {
  int64_t snapshots = 0, chunks = 0;
};

// One sweep: prunes snapshots beyond the newest `keep` of each share (heads and, when keep_days
// > 0, snapshots younger than that many days survive), then every chunk nothing references.
// A dry run changes nothing and counts what a real run would remove. Throws on the first error.
GCResult runGC(meta::DB& db, blobstore::Store& store, int64_t keep, int64_t keep_days,
               bool dry_run);

// The distinct chunk ids that manifest blob `id` lists, in first-seen order. Throws the store's
// error (blobstore::BlobNotFound when it is missing) or the manifest's parse error unchanged.
std::vector<std::string> manifestChunks(blobstore::Store& store, const std::string& id);

// serve's periodic sweep: runGC(db, store, keep, 0, false) every `every`, the first one interval
// after construction. Sweeps never overlap; a tick that falls due during a sweep is taken right
// after it and further missed ticks are dropped. Prints "gc sweep error: ..." or, when something
// was removed, "🧹 gc: pruned ..." on `out`, and after every successful sweep reports a "gc"
// activity event to `dash` (may be null), or calls `on_success`. An interval of zero or less
// starts nothing. The destructor stops the timer, ending a running sweep at its next step, and
// waits for the thread. db, store, out and dash must outlive the timer.
class GCTimer {
 public:
  GCTimer(Duration every, std::ostream& out, meta::DB* db, blobstore::Store* store, int64_t keep,
          dashboard::Dashboard* dash)
      : GCTimer(every, out, db, store, keep, [dash](const GCResult& r) {
          dashboard::Event e;
          e.type = "gc";
          e.chunks = r.chunks;
          e.pruned = r.snapshots;
          dashboard::Emit(dash, std::move(e));
        }) {}
  GCTimer(Duration every, std::ostream& out, meta::DB* db, blobstore::Store* store, int64_t keep,
          std::function<void(const GCResult&)> on_success);
  ~GCTimer();
  GCTimer(const GCTimer&) = delete;
  GCTimer& operator=(const GCTimer&) = delete;

 private:
  void run();

  const Duration every_;
  std::ostream& out_;
  meta::DB* const db_;
  blobstore::Store* const store_;
  const int64_t keep_;
  const std::function<void(const GCResult&)> on_success_;

  std::mutex mu_;  // with cv_, wakes the thread early to stop
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};  // also read by a running sweep between its steps
  std::thread thread_;
};

}  // namespace tarvex::cmd
