// gc, fsck and backup driven through the real binary on data directories built in the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/meta/db.h"
#include "tests/support/client.h"
#include "tests/support/run.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using testsupport::Run;
using testsupport::RunResult;
using testsupport::TempDir;

// Runs the hub binary's gc, fsck and backup commands against data directories prepared in-process,
// checking exit status and exact stdout and stderr text. DataDir writes blobs through the blob
// store and records shares and snapshots in the metadata database. It can also backdate blob
// timestamps, and each test closes it before invoking the binary. Tests often damage the fixture
// by writing files straight into the blob tree, with writeFile, symlinks or deletions, then
// compare the reported findings. tree and readFile capture a directory's files so a backup can be
// compared with its source.
RunResult hub(const std::vector<std::string>& args) { return Run(TARVEX_HUB_BIN, args); }

// A data directory filled through the hub's own store and database code.
class DataDir {
 public:
  explicit DataDir(std::string path) : path_(std::move(path)) {
    // The comma expression creates the data directory before the database file inside it is
    // opened; blobs live in a sibling directory.
    db_ = meta::DB::Open((fs::create_directories(path_), path_ + "/tarvex-hub.db"));
    store_ = blobstore::Disk::NewDisk(path_ + "/blobs");
  }
  const std::string& path() const { return path_; }
  blobstore::Disk& store() { return *store_; }
  meta::DB& db() { return *db_; }

  std::string Chunk(const std::string& content) {
    // Keys are content hashes, so storing the same content twice gives the same key.
    std::string key = chunk::Hash(content);
    store_->Put(key, content);
    return key;
  }
  // Records a snapshot whose manifest lists chunks (which need not be stored).
  std::string Push(const std::string& share, const std::vector<std::string>& chunks,
                   const std::string& tag, int64_t t) {
    // Mode 420 is 0644 in decimal; with chunks {a,b} the entry ends "Chunks":["a","b"]}]}.
    std::string doc = R"({"Entries":[{"Path":")" + tag + R"(","Mode":420,"Size":0,"Chunks":[)";
    for (size_t i = 0; i < chunks.size(); ++i) doc += (i ? ",\"" : "\"") + chunks[i] + "\"";
    doc += "]}]}";
    // The manifest's hash serves both as the snapshot id and as its manifest hash, hence id passed
    // twice to AddSnapshot.
    std::string id = chunk::Hash(doc);
    store_->Put(id, doc);
    // The first push to a share creates it with an empty parent; later pushes chain onto the
    // current head, so repeated calls build a linear history.
    auto head = db_->ShareHead(share);
    if (!head) db_->CreateShare(share, "dev1", t);
    std::vector<meta::ChunkRef> refs;
    // Each chunk is referenced once, whether or not it was stored.
    for (const auto& c : chunks) refs.push_back({c, 1});
    db_->AddSnapshot(refs, id, share, head.value_or(""), "dev1", id, t);
    return id;
  }
  void AgeBlobs() {
    // Two hours back on both access and modification time, so every blob looks older than the
    // sweep's grace period.
    int64_t old = NowUnix() - 7200;
    struct timespec ts[2] = {{old, 0}, {old, 0}};
    for (const auto& e : fs::recursive_directory_iterator(store_->root())) {
      if (e.is_regular_file()) ::utimensat(AT_FDCWD, e.path().c_str(), ts, 0);
    }
  }
  // Releases only the database; the store object stays usable for later file damage.
  void Close() { db_.reset(); }

 private:
  std::string path_;
  std::unique_ptr<meta::DB> db_;
  std::unique_ptr<blobstore::Disk> store_;
};

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A missing file yields an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every regular file under root, by relative path, with its contents.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to root, so a source tree and its backup compare equal when their contents
    // match.
    if (e.is_regular_file()) out[fs::relative(e.path(), root)] = readFile(e.path());
  }
  return out;
}

TEST(GCCommandTest, SummaryLines) {
  TempDir tmp;
  DataDir d(tmp.path() + "/data");
  // Three snapshots v0, v1 and v2, each with one chunk of its own.
  for (int i = 0; i < 3; ++i)
    d.Push("s", {d.Chunk("c" + std::to_string(i))}, "v" + std::to_string(i), i);
  d.AgeBlobs();
  d.Close();

  // With keep 1 only v2 survives, so v0 and v1 and their chunks c0 and c1 are the 2 and 2
  // reported; the extra positional argument changes nothing.
  RunResult dry = hub({"gc", "--data", d.path(), "--keep", "1", "--dry-run", "ignored"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "🔍 gc --dry-run: would remove 2 snapshots, 2 chunks (nothing deleted)\n");
  // The dry run deleted nothing, so the real run reports the same counts.
  RunResult real = hub({"gc", "--data", d.path(), "--keep", "1"});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, "🧹 gc: removed 2 snapshots, 2 chunks (freed)\n");
  RunResult again = hub({"gc", "--data", d.path(), "--keep", "1"});
  EXPECT_EQ(again.out, "🧹 gc: removed 0 snapshots, 0 chunks (freed)\n");

  // A failed sweep prints no summary, only the error line.
  DataDir broken(tmp.path() + "/broken");
  // Both snapshots have no chunks; the head's manifest file is then overwritten with text that
  // does not parse, and gc exits 1 with nothing on stdout.
  broken.Push("s", {}, "old", 1);
  std::string head = broken.Push("s", {}, "new", 2);
  writeFile(broken.store().PathOf(head), "{not a manifest");
  broken.Close();
  RunResult bad = hub({"gc", "--data", broken.path()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("error: ")) << bad.err;
}

TEST(FsckCommandTest, EmptyHubIsCreatedAndOK) {
  TempDir tmp;
  std::string data = tmp.path() + "/new/data";
  // The data directory does not exist yet; fsck creates it along with the blob directory and
  // database.
  RunResult r = hub({"fsck", "--data", data});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ fsck: 0 blobs OK\n");
  EXPECT_TRUE(fs::is_directory(data + "/blobs"));
  EXPECT_TRUE(fs::exists(data + "/tarvex-hub.db"));

  RunResult j = hub({"fsck", "--data", data, "--json"});
  EXPECT_EQ(j.status, 0);
  // With no findings, corrupt and dangling are emitted as null, not empty arrays.
  EXPECT_EQ(j.out, "{\n  \"scanned\": 0,\n  \"corrupt\": null,\n  \"dangling\": null\n}\n");
}

TEST(FsckCommandTest, FindingsInTextAndJSON) {
  TempDir tmp;
  DataDir d(tmp.path() + "/data");
  std::string good = d.Chunk("good");
  std::string altered = d.Chunk("original");
  // Stored under the hash of "original" but now holding "tampered", so the check reports the hash
  // of what it actually read.
  writeFile(d.store().PathOf(altered), "tampered");
  // A blob lying in the wrong shard: read by its key, it is not found.
  std::string misplaced = chunk::Hash("misplaced");
  writeFile(fs::path(d.store().root()) / "zz" / misplaced, "misplaced");
  // A blob that cannot be read at all.
  std::string unreadable = chunk::Hash("unreadable");
  fs::create_directories(fs::path(d.store().root()) / unreadable.substr(0, 2));
  // A directory symlink in the blob's place makes reading it fail; the test checks only the line's
  // prefix.
  fs::create_directory_symlink(tmp.path(), d.store().PathOf(unreadable));
  // Neither counted nor hashed.
  writeFile(fs::path(d.store().root()) / good.substr(0, 2) / ".tmp-partial", "x");

  std::string whole = d.Push("ok", {good}, "whole", 1);
  std::vector<std::string> absent = {chunk::Hash("m1"), chunk::Hash("m2"), chunk::Hash("m3")};
  // This snapshot lists three chunks that were never stored, plus the stored one.
  std::string three = d.Push("three", {good, absent[0], absent[1], absent[2]}, "three", 1);
  std::string lost = d.Push("lost", {good}, "lost", 1);
  // Deleting its manifest makes the snapshot dangle on its own id.
  d.store().Delete(lost);
  d.Close();

  // Scanned: good, altered, misplaced, unreadable and the manifests of whole and three, so 6.
  // Corrupt: altered, misplaced and unreadable, so 3. Dangling: three and lost, so 2.
  RunResult r = hub({"fsck", "--data", d.path()});
  EXPECT_EQ(r.status, 1);
  // Blobs: good, altered, misplaced, unreadable, and the manifests whole and three.
  std::vector<std::string> lines;
  // Splits stdout into lines; text after the last newline would be dropped.
  for (size_t p = 0, q; (q = r.out.find('\n', p)) != std::string::npos; p = q + 1) {
    lines.push_back(r.out.substr(p, q - p));
  }
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("CORRUPTION " + altered + ": got " + chunk::Hash("tampered"))) << r.out;
  EXPECT_TRUE(has("read error " + misplaced + ": blobstore: blob not found")) << r.out;
  bool unreadable_line = false;
  for (const auto& l : lines) {
    unreadable_line |= l.starts_with("read error " + unreadable + ": read ");
  }
  EXPECT_TRUE(unreadable_line) << r.out;
  // Text output shortens the snapshot id to 12 characters and shows only the first missing hash,
  // with a count of the rest.
  EXPECT_TRUE(has("⚠️  DANGLING snapshot three/" + three.substr(0, 12) + ": missing " +
                  absent[0] + " (+2 more)"))
      << r.out;
  EXPECT_TRUE(has("⚠️  DANGLING snapshot lost/" + lost.substr(0, 12) + ": missing " + lost))
      << r.out;
  ASSERT_GE(lines.size(), 2u);
  // The two summary lines come last, corrupt blobs before dangling snapshots.
  EXPECT_EQ(lines[lines.size() - 2], "❌ fsck: 3/6 blobs CORRUPT");
  EXPECT_EQ(lines.back(), "❌ fsck: 2 dangling snapshot(s)");
  EXPECT_EQ(r.err, "error: fsck: 3 corrupt blob(s), 2 dangling snapshot(s)\n");
  EXPECT_EQ(r.out.find("DANGLING snapshot ok/"), std::string::npos);

  // JSON mode keeps the same exit status and stderr but prints no text finding lines.
  RunResult j = hub({"fsck", "--data", d.path(), "--json"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, r.err);
  EXPECT_EQ(j.out.find("CORRUPTION"), std::string::npos);
  EXPECT_NE(j.out.find("\"scanned\": 6"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("{\n      \"hash\": \"" + altered + "\",\n      \"got\": \"" +
                       chunk::Hash("tampered") + "\"\n    }"),
            std::string::npos)
      << j.out;
  // A blob that fails to read is reported with got set to read-error instead of a hash.
  EXPECT_NE(j.out.find("\"hash\": \"" + misplaced + "\",\n      \"got\": \"read-error\""),
            std::string::npos);
  EXPECT_NE(j.out.find("\"share\": \"three\",\n      \"id\": \"" + three +
                       "\",\n      \"missing\": [\n        \"" + absent[0] + "\",\n        \"" +
                       absent[1] + "\",\n        \"" + absent[2] + "\"\n      ]"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"id\": \"" + lost + "\",\n      \"missing\": [\n        \"" + lost + "\""),
            std::string::npos);
}

TEST(FsckCommandTest, OnlyDanglingAndUnparsableManifest) {
  TempDir tmp;
  DataDir d(tmp.path() + "/data");
  // The manifest is stored but its chunk is not, so there is one dangling snapshot and no corrupt
  // blob.
  d.Push("s", {chunk::Hash("never stored")}, "v", 1);
  d.Close();
  RunResult r = hub({"fsck", "--data", d.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\n❌ fsck: 1 dangling snapshot(s)\n")) << r.out;
  EXPECT_EQ(r.out.find("CORRUPT"), std::string::npos);
  EXPECT_EQ(r.err, "error: fsck: 0 corrupt blob(s), 1 dangling snapshot(s)\n");

  // A recorded manifest that does not parse ends the scan with its error and no summary. (Its
  // file is named by the hash of what it holds, so the blob itself is sound.)
  DataDir p(tmp.path() + "/parse");
  // Not valid JSON; stored under its own hash, so the hash check passes and only parsing fails.
  std::string doc = "[1,";
  p.store().Put(chunk::Hash(doc), doc);
  p.db().CreateShare("s", "dev1", 1);
  p.db().AddSnapshot({}, chunk::Hash(doc), "s", "", "dev1", chunk::Hash(doc), 1);
  p.Close();
  RunResult e = hub({"fsck", "--data", p.path()});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, "");
  EXPECT_TRUE(e.err.starts_with("error: ")) << e.err;
  // The error is not the fsck summary error, so the scan stopped before summarising.
  EXPECT_EQ(e.err.find("fsck:"), std::string::npos) << e.err;
}

TEST(BackupCommandTest, CopiesDatabaseAndEveryFile) {
  TempDir tmp;
  DataDir d(tmp.path() + "/data");
  std::string c = d.Chunk("chunk bytes");
  std::string id = d.Push("s", {c}, "v", 1);
  // The temporary file and the short key "x" are regular files and so count toward the backup's
  // blob count and byte total.
  writeFile(fs::path(d.store().root()) / c.substr(0, 2) / ".tmp-unfinished", "partial");
  d.store().Put("x", "short");
  // A name that points nowhere stands for a file removed between listing and opening.
  fs::create_symlink(tmp.path() + "/nowhere", fs::path(d.store().root()) / "gone");
  d.Close();

  std::string dir = tmp.path() + "/bk/one";
  RunResult r = hub({"backup", "--data", d.path(), dir});
  ASSERT_EQ(r.status, 0) << r.err;
  auto src = tree(d.path() + "/blobs");
  src.erase("gone");
  auto dst = tree(dir + "/blobs");
  EXPECT_EQ(dst, src);
  // The summary's byte total is the sum of every copied file's size.
  int64_t bytes = 0;
  for (const auto& [p, data] : src) bytes += static_cast<int64_t>(data.size());
  EXPECT_EQ(r.out, "✅ backup: db + " + std::to_string(src.size()) + " blobs (" +
                       std::to_string(bytes) + " bytes) → " + dir + "\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The backup directory and its shard directories are created with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/blobs/" + c.substr(0, 2)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    auto copy = meta::DB::Open(dir + "/tarvex-hub.db");
    EXPECT_EQ(copy->ShareHead("s"), id);
  }

  // The same directory again: refused at the database copy, before any blob is copied.
  fs::remove_all(dir + "/blobs");
  RunResult again = hub({"backup", "--data", d.path(), dir});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("error: ")) << again.err;
  EXPECT_FALSE(fs::exists(dir + "/blobs"));
}

TEST(BackupCommandTest, NoBlobsAndArgumentCount) {
  TempDir tmp;
  // backup creates the missing data directory and its database, then copies zero blobs.
  std::string data = tmp.path() + "/fresh";  // does not exist yet
  RunResult r = hub({"backup", "--data", data, tmp.path() + "/b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ backup: db + 0 blobs (0 bytes) → " + tmp.path() + "/b\n");
  EXPECT_TRUE(fs::exists(tmp.path() + "/b/tarvex-hub.db"));
  EXPECT_TRUE(fs::exists(data + "/tarvex-hub.db"));

  RunResult none = hub({"backup", "--data", data});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: accepts 1 arg(s), received 0\n");
  RunResult two = hub({"backup", "--data", data, "a", "b"});
  EXPECT_EQ(two.err, "error: accepts 1 arg(s), received 2\n");
  // The relative target "a" is checked in the working directory: a wrong argument count creates
  // nothing.
  EXPECT_FALSE(fs::exists("a"));
}

}  // namespace
}  // namespace tarvex
