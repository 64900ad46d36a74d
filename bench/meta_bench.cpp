// Metadata store timings: a push of a large manifest, and a garbage-collection sweep over a
// large chunk table. Prints one line per scenario.
//
// Usage: meta_bench [push_chunks=100000] [gc_rows=1000000] [gc_unreferenced=100000]
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/hub/meta/db.h"

namespace {

using Clock = std::chrono::steady_clock;

// Adds user and system time field by field before converting. For example, 1 s + 600000 µs of user
// time and 0 s + 500000 µs of system time give 1 + 1.1 = 2.1 s.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall time and CPU time of one scenario: on a shared machine the CPU figure is the steadier.
struct Timer {
  // Both starting readings are taken when the Timer is constructed. A scenario therefore covers
  // everything from the Timer's declaration up to Print.
  Clock::time_point wall = Clock::now();
  double cpu = cpuSeconds();
  void Print(const std::string& what) const {
    std::printf("%-48s wall %.3f s  cpu %.3f s\n", what.c_str(),
                std::chrono::duration<double>(Clock::now() - wall).count(), cpuSeconds() - cpu);
  }
};

std::string chunkHash(uint64_t i) {
  // The hash depends only on i, so the same index always gives the same 32-byte hex hash. The
  // second push and the live set rely on this to reuse chunks from the first push.
  uint64_t words[4] = {i, i * 0x9E3779B97F4A7C15ULL, ~i, i ^ 0xA5A5A5A5A5A5A5A5ULL};
  return tarvex::Hex(words, sizeof words);
}

}  // namespace

int main(int argc, char** argv) {
  using tarvex::meta::ChunkRef;
  using tarvex::meta::DB;
  // std::stoll throws on a non-numeric argument, which ends the run.
  int64_t push_chunks = argc > 1 ? std::stoll(argv[1]) : 100000;
  int64_t gc_rows = argc > 2 ? std::stoll(argv[2]) : 1000000;
  int64_t gc_unreferenced = argc > 3 ? std::stoll(argv[3]) : 100000;

  std::string tmpl = (std::filesystem::temp_directory_path() / "meta_bench_XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in tmpl's own buffer, so tmpl names the created directory
  // afterwards. A failure exits with status 1.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  std::filesystem::path dir = tmpl;
  auto db = DB::Open((dir / "hub.db").string());
  db->CreateShare("bench", "d1", 1);

  std::vector<ChunkRef> chunks;
  for (int64_t i = 0; i < push_chunks; ++i) chunks.push_back({chunkHash(i), 65536});
  Timer push_new;
  db->AddSnapshot(chunks, "snap-1", "bench", "", "d1", "snap-1", 2);
  push_new.Print("push " + std::to_string(push_chunks) + " new chunks");
  Timer push_known;
  // The snapshot has the same chunk list as snap-1 and names snap-1 as its parent, so every hash
  // has already been pushed once.
  db->AddSnapshot(chunks, "snap-2", "bench", "snap-1", "d1", "snap-2", 3);
  push_known.Print("push " + std::to_string(push_chunks) + " known chunks");

  // A table of gc_rows chunk rows of which gc_unreferenced lost their last reference.
  std::vector<ChunkRef> live;
  // These indices overlap the push's indices. With the defaults, the first 100000 of the 900000
  // live hashes were already written by the pushes.
  for (int64_t i = 0; i < gc_rows - gc_unreferenced; ++i) live.push_back({chunkHash(i), 1});
  db->AddSnapshot(live, "live", "bench", "", "d1", "live", 4);
  std::vector<ChunkRef> dead;
  std::vector<std::string> dead_ids;
  // The dead set takes the remaining indices, for example 900000 to 999999 with the defaults, so
  // it shares no hash with the live set.
  for (int64_t i = gc_rows - gc_unreferenced; i < gc_rows; ++i) {
    dead.push_back({chunkHash(i), 1});
    dead_ids.push_back(dead.back().hash);
  }
  db->AddSnapshot(dead, "dead", "bench", "", "d1", "dead", 5);
  db->DeleteSnapshot("bench", "dead", dead_ids);

  Timer list;
  auto unreferenced = db->UnreferencedChunks();
  list.Print("list " + std::to_string(unreferenced.size()) + " unreferenced of " +
             std::to_string(db->Count("chunks")) + " chunk rows");
  Timer sweep;
  int64_t deleted = 0;
  for (const std::string& hash : unreferenced) {
    // The callback always returns true. Rows for which DeleteChunkRow returns false are not
    // counted.
    deleted += db->DeleteChunkRow(hash, [] { return true; }) ? 1 : 0;
  }
  sweep.Print("delete " + std::to_string(deleted) + " chunk rows one by one");

  db->Close();
  // Removes the temporary directory together with the database file inside it.
  std::filesystem::remove_all(dir);
  return 0;
}
