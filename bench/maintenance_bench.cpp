// Maintenance timings on generated data directories.
//
//   maintenance_bench gc DIR [chunks=1000000] [snapshots=10000] [shares=100] [prune_pct=10]
//     Fills DIR with `snapshots` snapshots over `shares` shares, each listing its own
//     chunks/snapshots chunks (every chunk a blob file, every blob old enough to collect), then
//     times a sweep that removes nothing (the steady-state cost over every row and manifest) and
//     one that prunes the oldest prune_pct percent of each share. The reference beside it:
//     unlinking as many files of the same size in a tree of the same shape.
//
//   maintenance_bench blobs DIR COUNT SIZE
//     Stores COUNT random blobs of SIZE bytes under DIR/blobs with a database beside them, for
//     the fsck scenario.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cmd/tarvex-hub/maintenance.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/meta/db.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = cpuSeconds();
  double Wall() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
  double Cpu() const { return cpuSeconds() - cpu; }
};

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw Error(sqlite3_errmsg(db));
}

// An empty file at path, modified two hours ago.
void oldFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("open " + path);
  if (!data.empty() && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw Error("write " + path);
  }
  int64_t old = NowUnix() - 2 * cmd::kBlobGrace;
  struct timespec ts[2] = {{old, 0}, {old, 0}};
  ::futimens(fd, ts);
  ::close(fd);
}

void mkShards(const std::string& root) {
  for (int i = 0; i < 256; ++i) fs::create_directories(root + "/" + Hex(&i, 1));
}

int gcBench(const std::string& dir, int64_t chunks, int64_t snapshots, int64_t shares,
            int64_t prune_pct) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db_path = dir + "/tarvex-hub.db";
  const std::string root = dir + "/blobs";
  meta::DB::Open(db_path).reset();  // the schema
  mkShards(root);

  Timer setup;
  sqlite3* db = nullptr;
  check(sqlite3_open(db_path.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt *share_st, *snap_st, *chunk_st;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO shares (name, head_snapshot, created_by, created_at) "
                           "VALUES (?,?,'dev',0)",
                           -1, &share_st, nullptr),
        db);
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO snapshots (share, id, parent_id, device_id, "
                           "created_at, manifest_hash) VALUES (?,?,NULL,'dev',?,?)",
                           -1, &snap_st, nullptr),
        db);
  check(sqlite3_prepare_v2(db, "INSERT INTO chunks (hash, size, refcount) VALUES (?,1,1)", -1,
                           &chunk_st, nullptr),
        db);
  const int64_t per_snapshot = chunks / snapshots;
  const int64_t per_share = snapshots / shares;
  int64_t next_chunk = 0;
  for (int64_t s = 0; s < shares; ++s) {
    std::string share = "share" + std::to_string(s);
    std::string head;
    for (int64_t k = 0; k < per_share; ++k) {
      std::string doc = R"({"Entries":[{"Path":")" + share + "/" + std::to_string(k) +
                        R"(","Mode":420,"Size":1,"Chunks":[)";
      for (int64_t c = 0; c < per_snapshot; ++c) {
        std::string h = chunk::Hash("chunk" + std::to_string(next_chunk++));
        doc += (c ? ",\"" : "\"") + h + "\"";
        oldFile(root + "/" + h.substr(0, 2) + "/" + h, "x");
        sqlite3_bind_text(chunk_st, 1, h.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(chunk_st), db);
        sqlite3_reset(chunk_st);
      }
      doc += "]}]}";
      std::string id = chunk::Hash(doc);
      oldFile(root + "/" + id.substr(0, 2) + "/" + id, doc);
      sqlite3_bind_text(snap_st, 1, share.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(snap_st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(snap_st, 3, 1000 + k);
      sqlite3_bind_text(snap_st, 4, id.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(snap_st), db);
      sqlite3_reset(snap_st);
      head = id;
    }
    sqlite3_bind_text(share_st, 1, share.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(share_st, 2, head.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(share_st), db);
    sqlite3_reset(share_st);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_finalize(share_st);
  sqlite3_finalize(snap_st);
  sqlite3_finalize(chunk_st);
  sqlite3_close(db);
  std::printf("setup: %lld chunk rows and blobs, %lld snapshots in %lld shares (%.1f s)\n",
              static_cast<long long>(next_chunk), static_cast<long long>(per_share * shares),
              static_cast<long long>(shares), setup.Wall());

  // The reference tree is made now, so that both trees are equally settled when timed: as many
  // files as the pruning sweep will remove (its snapshots and their chunks).
  const int64_t keep = per_share - per_share * prune_pct / 100;
  const int64_t expected = (per_share - keep) * shares * (1 + per_snapshot);
  const std::string ref = dir + "/reference";
  mkShards(ref);
  std::vector<std::string> paths;
  for (int64_t i = 0; i < expected; ++i) {
    std::string h = chunk::Hash("ref" + std::to_string(i));
    paths.push_back(ref + "/" + h.substr(0, 2) + "/" + h);
    oldFile(paths.back(), "x");
  }
  // Every timed step starts with the setup's writes on disk, so that background writeback does
  // not land on one of them more than on another.
  ::sync();
  auto mdb = meta::DB::Open(db_path);
  auto store = blobstore::Disk::NewDisk(root);
  {
    Timer t;
    cmd::GCResult r = cmd::runGC(*mdb, *store, per_share, 0, false);
    std::printf("  %-44s wall %7.3f s  cpu %7.3f s  (removed %lld snapshots, %lld chunks)\n",
                "sweep, nothing to remove", t.Wall(), t.Cpu(), static_cast<long long>(r.snapshots),
                static_cast<long long>(r.chunks));
  }
  double sweep_wall;
  ::sync();
  {
    Timer t;
    cmd::GCResult r = cmd::runGC(*mdb, *store, keep, 0, false);
    sweep_wall = t.Wall();
    std::printf(
        "  %-44s wall %7.3f s  cpu %7.3f s  (removed %lld snapshots, %lld chunks)\n",
        ("sweep, keep " + std::to_string(keep) + " of " + std::to_string(per_share)).c_str(),
        sweep_wall, t.Cpu(), static_cast<long long>(r.snapshots), static_cast<long long>(r.chunks));
  }
  std::printf("  peak RSS %ld MiB\n", peakRSSMiB());

  ::sync();
  Timer t;
  for (const auto& p : paths) ::unlink(p.c_str());
  double ref_wall = t.Wall();
  std::printf("  %-44s wall %7.3f s\n",
              ("reference: unlink " + std::to_string(paths.size()) + " files").c_str(), ref_wall);
  std::printf("  ratio pruning sweep / bare unlinks: %.2f\n", sweep_wall / ref_wall);
  return 0;
}

int blobsBench(const std::string& dir, int64_t count, int64_t size) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  meta::DB::Open(dir + "/tarvex-hub.db").reset();
  auto store = blobstore::Disk::NewDisk(dir + "/blobs");
  std::mt19937_64 rng(42);
  std::string data(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < count; ++i) {
    for (size_t j = 0; j + 8 <= data.size(); j += 8) {
      uint64_t v = rng();
      std::memcpy(&data[j], &v, 8);
    }
    store->Put(chunk::Hash(data), data);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int64_t def) { return argc > i ? std::atoll(argv[i]) : def; };
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gc" && argc > 2) {
      return gcBench(argv[2], arg(3, 1000000), arg(4, 10000), arg(5, 100), arg(6, 10));
    }
    if (mode == "blobs" && argc > 4) return blobsBench(argv[2], arg(3, 0), arg(4, 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: maintenance_bench gc DIR [chunks] [snapshots] [shares] [prune_pct]\n"
               "       maintenance_bench blobs DIR COUNT SIZE\n");
  return 2;
}
