/*
 * Exercises the on-disk blob store, each DiskTest getting its own temporary directory with a Disk
 * rooted at blobs beneath it, removed again in TearDown. Tests cover the sharded layout and
 * permissions, first-copy-wins storage, key refusal, walk order, streaming writers that publish
 * only on Commit, and modification times. They also run the Detach, Reattach, Discard and
 * ReattachAbandoned cycle a sweep uses to hide old blobs before removal. Helpers list walked keys
 * and leftover .tmp- files so tests can prove nothing stays behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"

namespace tarvex::blobstore {
namespace {

namespace fs = std::filesystem;

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place, so tmpl then names the created directory; the
    // store root is a subdirectory that NewDisk must create.
    char tmpl[] = "/tmp/blobstore_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    disk_ = Disk::NewDisk(dir_ + "/blobs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Keys in the order Walk visits them.
  std::vector<std::string> walked() {
    std::vector<std::string> keys;
    disk_->Walk([&](const std::string& k) { keys.push_back(k); });
    return keys;
  }

  // Every file under the root whose name begins with ".tmp-".
  std::vector<std::string> temps() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(disk_->root())) {
      // rfind from position 0 can only match at the start, making this a prefix test.
      if (e.path().filename().string().rfind(".tmp-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  static void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(p, std::ios::binary) << data;
  }

  std::string dir_;
  std::unique_ptr<Disk> disk_;
};

// A key is stored under a shard named by its first two characters, file mode 0600 and shard 0755;
// a second Put keeps the first content, and a one-character key goes under _short.
TEST_F(DiskTest, PutGetLayoutAndFirstCopyWins) {
  std::string data = "hello";
  std::string key = chunk::Hash(data);
  disk_->Put(key, data);
  EXPECT_TRUE(disk_->Has(key));
  EXPECT_EQ(disk_->Get(key), data);
  fs::path file = fs::path(disk_->root()) / key.substr(0, 2) / key;
  EXPECT_EQ(disk_->PathOf(key), file.string());
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  disk_->Put(key, "something else");
  EXPECT_EQ(disk_->Get(key), data);

  disk_->Put("x", "one");
  EXPECT_TRUE(fs::exists(fs::path(disk_->root()) / "_short" / "x"));
  EXPECT_EQ(disk_->Get("x"), "one");
  EXPECT_TRUE(temps().empty());
}

TEST_F(DiskTest, MissingBlob) {
  std::string key = chunk::Hash("absent");
  EXPECT_FALSE(disk_->Has(key));
  // Data-returning and mutating calls throw BlobNotFound for an absent key, while Has, Touch and
  // ModTime answer false or empty instead.
  EXPECT_THROW(disk_->Get(key), BlobNotFound);
  EXPECT_THROW(disk_->Delete(key), BlobNotFound);
  EXPECT_THROW(disk_->OpenRead(key), BlobNotFound);
  EXPECT_FALSE(disk_->Touch(key));
  EXPECT_FALSE(disk_->ModTime(key).has_value());
  EXPECT_FALSE(disk_->Has(key));

  disk_->Put(key, "now here");
  disk_->Delete(key);
  EXPECT_FALSE(disk_->Has(key));
  EXPECT_THROW(disk_->Delete(key), BlobNotFound);
  try {
    disk_->Get(key);
    FAIL();
  } catch (const BlobNotFound& e) {
    EXPECT_STREQ(e.what(), "blobstore: blob not found");
  }
}

// Empty, dot-only, dotted-pair, slash and backslash keys must be refused as unsafe before any
// lookup, so the thrown Error must not be BlobNotFound; quoted is the key as the message escapes
// it.
TEST_F(DiskTest, UnsafeKeysRefusedByEveryOperation) {
  struct Case {
    std::string key, quoted;
  } cases[] = {
      {"", "\"\""},         {".", "\".\""},
      {"..", "\"..\""},     {"ab..cd", "\"ab..cd\""},
      {"..ab", "\"..ab\""}, {"ab/cd", "\"ab/cd\""},
      {"/etc", "\"/etc\""}, {"ab\\cd", "\"ab\\\\cd\""},
  };
  using Op = std::function<void(const std::string&)>;
  std::vector<std::pair<const char*, Op>> ops = {
      {"Has", [&](const std::string& k) { disk_->Has(k); }},
      {"Get", [&](const std::string& k) { disk_->Get(k); }},
      {"Put", [&](const std::string& k) { disk_->Put(k, "data"); }},
      {"Delete", [&](const std::string& k) { disk_->Delete(k); }},
      {"OpenRead", [&](const std::string& k) { disk_->OpenRead(k); }},
      {"OpenWrite", [&](const std::string& k) { disk_->OpenWrite(k); }},
      {"Touch", [&](const std::string& k) { disk_->Touch(k); }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, op] : ops) {
      try {
        op(c.key);
        ADD_FAILURE() << name << " accepted " << c.quoted;
      } catch (const BlobNotFound&) {
        ADD_FAILURE() << name << " looked up " << c.quoted;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "blobstore: unsafe blob key " + c.quoted) << name;
      }
    }
  }
  // A refused key must not even create a shard directory.
  EXPECT_TRUE(fs::is_empty(disk_->root())) << "a refused key touched the disk";
}

// A key starting with a dot is stored and readable like any other, yet Walk skips it, as it skips
// temp files.
TEST_F(DiskTest, DotKeyStoredButNeverWalked) {
  disk_->Put(".hidden", "secret");
  EXPECT_TRUE(fs::exists(fs::path(disk_->root()) / ".h" / ".hidden"));
  EXPECT_TRUE(disk_->Has(".hidden"));
  EXPECT_EQ(disk_->Get(".hidden"), "secret");
  disk_->Put("ab", "plain");
  EXPECT_EQ(walked(), std::vector<std::string>{"ab"});
}

TEST_F(DiskTest, WalkOrderMisplacedFilesAndLeftovers) {
  // Keys land in shards 0a, _short, ab and ff; the extra files show that Walk reports any
  // acceptable file name where it lies, even misplaced or loose, but skips temp files and refused
  // names.
  for (std::string k : {"ff01", "0a", "b", "ab12", "ab02", "a"}) disk_->Put(k, "v" + k);
  fs::path root = disk_->root();
  writeFile(root / "ab" / "zz-misplaced", "m");  // wrong shard
  writeFile(root / "loose", "l");                // directly in the root
  std::string key = chunk::Hash("interrupted");
  // What a crash in the middle of a write leaves behind.
  writeFile(root / key.substr(0, 2) / ".tmp-crashed", "inter");
  writeFile(root / "ab" / "bad..name", "x");  // a name safeKey refuses

  // Lexical by path element: "0a" < "_short" < "ab" < "ff" < "loose".
  std::vector<std::string> want = {"0a", "a", "b", "ab02", "ab12", "zz-misplaced", "ff01", "loose"};
  EXPECT_EQ(walked(), want);
  EXPECT_FALSE(disk_->Has(key));
  EXPECT_THROW(disk_->Get(key), BlobNotFound);
  EXPECT_FALSE(disk_->Has(".tmp-crashed"));

  // visit's error stops the walk and comes back unchanged.
  int seen = 0;
  // The third visit throws; Walk passes that exception out and visits nothing more.
  EXPECT_THROW(disk_->Walk([&](const std::string&) {
    if (++seen == 3) throw Error("stop here");
  }),
               Error);
  EXPECT_EQ(seen, 3);

  fs::remove_all(root);
  // A vanished root is an error, not an empty walk.
  EXPECT_THROW(walked(), Error);
}

TEST_F(DiskTest, NewDiskAndOsErrors) {
  try {
    Disk::NewDisk("");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "blobstore: empty root");
  }
  auto nested = Disk::NewDisk(dir_ + "/a/b/c");
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/a/b/c")) << "no shard directories up front";
  EXPECT_NO_THROW(Disk::NewDisk(dir_ + "/a/b/c"));

  // A file where a shard directory should be: the OS error is reported, not "absent".
  writeFile(fs::path(disk_->root()) / "cd", "not a directory");
  std::string key = "cdef";
  try {
    disk_->Has(key);
    FAIL();
  } catch (const BlobNotFound&) {
    FAIL() << "reported as missing";
  } catch (const Error& e) {
    // The message names the stat call, the full path and the OS text, with no blobstore prefix.
    EXPECT_EQ(std::string(e.what()), "stat " + disk_->root() + "/cd/cdef: not a directory");
  }
  EXPECT_THROW(disk_->Put(key, "x"), Error);
  EXPECT_THROW(disk_->OpenWrite(key), Error);
}

TEST_F(DiskTest, StreamingWriteAndRead) {
  // Several MiB in odd pieces, crossing the writer's buffer in every way.
  std::string data(5 * 1024 * 1024 + 3, '\0');
  // Varying bytes make a piece written at the wrong offset change the content and so the hash.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  std::string key = chunk::Hash(data);
  auto w = disk_->OpenWrite(key);
  // Sizes cycle from a single byte up to a full MiB; the final piece is clipped to what remains.
  size_t pieces[] = {1, 4095, 262144, 700000, 13, 1 << 20};
  size_t off = 0;
  for (int i = 0; off < data.size(); ++i) {
    size_t n = std::min(pieces[i % 6], data.size() - off);
    w->Write(data.data() + off, n);
    off += n;
  }
  // Size and Hash reflect the bytes written so far, before Commit.
  EXPECT_EQ(w->Size(), data.size());
  EXPECT_EQ(w->Hash(), key);
  EXPECT_FALSE(disk_->Has(key)) << "visible before Commit";
  EXPECT_TRUE(w->Commit());
  w.reset();
  EXPECT_EQ(disk_->Get(key), data);
  struct stat st;
  ASSERT_EQ(::stat(disk_->PathOf(key).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto r = disk_->OpenRead(key);
  EXPECT_EQ(r->size(), data.size());
  std::string back;
  char buf[100000];
  // Read returns 0 at the end of the data.
  for (size_t n; (n = r->Read(buf, sizeof buf)) > 0;) back.append(buf, n);
  EXPECT_EQ(back, data);

  // The same blob written again: the stored file stays (same inode), the temp goes.
  auto again = disk_->OpenWrite(key);
  again->Write(data.data(), data.size());
  EXPECT_TRUE(again->Commit());
  struct stat st2;
  ASSERT_EQ(::stat(disk_->PathOf(key).c_str(), &st2), 0);
  EXPECT_EQ(st.st_ino, st2.st_ino);
  EXPECT_TRUE(temps().empty());
}

TEST_F(DiskTest, RejectedAndAbandonedWritersLeaveNothing) {
  std::string key = chunk::Hash("expected");
  {
    auto w = disk_->OpenWrite(key);
    w->Write("different", 9);
    // Commit returns false when the content does not hash to the key, and removes its temp file.
    EXPECT_FALSE(w->Commit());
    EXPECT_TRUE(temps().empty());
  }
  EXPECT_FALSE(disk_->Has(key));
  {
    auto w = disk_->OpenWrite(key);
    w->Write("expec", 5);
    // The unfinished upload exists only as one temp file.
    EXPECT_EQ(temps().size(), 1u);
  }  // destroyed without Commit, as when a client goes away mid-upload
  EXPECT_TRUE(temps().empty());
  EXPECT_FALSE(disk_->Has(key));
  EXPECT_TRUE(walked().empty());
}

TEST_F(DiskTest, TouchRefreshesModificationTime) {
  disk_->Put("abcd", "x");
  std::string p = disk_->PathOf("abcd");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  EXPECT_TRUE(disk_->Touch("abcd"));
  EXPECT_FALSE(disk_->Touch("dcba"));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(disk_->Get("abcd"), "x");
}

// Sets a blob's modification time to `secs` (Unix seconds).
void setMTime(const std::string& path, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// young_since is one hour ago: Detach moves a blob older than that and answers kYoung for a newer
// one, leaving it in place; an absent key gives kMissing. The handle written to h names the hidden
// copy for Reattach or Discard.
TEST_F(DiskTest, DetachDiscardAndReattach) {
  const int64_t now = ::time(nullptr);
  const int64_t young_since = now - 3600;
  disk_->Put("aa01", "old");
  disk_->Put("aa02", "fresh");
  setMTime(disk_->PathOf("aa01"), now - 7200);
  EXPECT_EQ(disk_->ModTime("aa01"), now - 7200);

  std::string h;
  EXPECT_EQ(disk_->Detach("aa02", young_since, &h), Store::Detached::kYoung);
  EXPECT_EQ(disk_->Get("aa02"), "fresh");
  EXPECT_EQ(disk_->Detach("ffff", young_since, &h), Store::Detached::kMissing);

  // A Touch (as when a device is told the blob is present) makes an old blob young again.
  EXPECT_TRUE(disk_->Touch("aa01"));
  EXPECT_EQ(disk_->Detach("aa01", young_since, &h), Store::Detached::kYoung);
  setMTime(disk_->PathOf("aa01"), now - 7200);

  // Storing it again, whole or streamed, keeps the old copy but makes it young as well.
  disk_->Put("aa01", "ignored");
  EXPECT_EQ(disk_->Detach("aa01", young_since, &h), Store::Detached::kYoung);
  std::string data = "streamed";
  std::string key = chunk::Hash(data);
  disk_->Put(key, data);
  setMTime(disk_->PathOf(key), now - 7200);
  auto w = disk_->OpenWrite(key);
  w->Write(data.data(), data.size());
  EXPECT_TRUE(w->Commit());
  EXPECT_EQ(disk_->Detach(key, young_since, &h), Store::Detached::kYoung);
  EXPECT_EQ(disk_->Get("aa01"), "old");
  setMTime(disk_->PathOf("aa01"), now - 7200);

  // Detached: gone for every reader, then put back whole.
  ASSERT_EQ(disk_->Detach("aa01", young_since, &h), Store::Detached::kMoved);
  EXPECT_FALSE(disk_->Has("aa01"));
  EXPECT_FALSE(disk_->Touch("aa01"));
  EXPECT_THROW(disk_->OpenRead("aa01"), BlobNotFound);
  EXPECT_EQ(walked(), (std::vector<std::string>{"aa02", key}));
  disk_->Reattach(h);
  EXPECT_EQ(disk_->Get("aa01"), "old");

  // Detached and discarded: gone for good, nothing left to put back.
  ASSERT_EQ(disk_->Detach("aa01", young_since, &h), Store::Detached::kMoved);
  disk_->Discard(h);
  EXPECT_FALSE(disk_->Has("aa01"));
  // After Discard nothing remains for ReattachAbandoned to restore, even with a zero age limit.
  EXPECT_EQ(disk_->ReattachAbandoned(0), 0);
  EXPECT_FALSE(disk_->Has("aa01"));
  EXPECT_TRUE(temps().empty());

  // A copy stored while the old one was hidden is the one that stays.
  disk_->Put("aa03", "v");
  setMTime(disk_->PathOf("aa03"), now - 7200);
  ASSERT_EQ(disk_->Detach("aa03", young_since, &h), Store::Detached::kMoved);
  disk_->Put("aa03", "v");
  struct stat before, after;
  ASSERT_EQ(::stat(disk_->PathOf("aa03").c_str(), &before), 0);
  // Reattach keeps the copy stored meanwhile, the same inode, and drops the hidden one, leaving
  // .detached empty.
  disk_->Reattach(h);
  ASSERT_EQ(::stat(disk_->PathOf("aa03").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(fs::is_empty(fs::path(disk_->root()) / ".detached"));

  // A malformed handle or one naming no detached blob is refused with Error.
  EXPECT_THROW(disk_->Reattach("../../etc~1-2"), Error);
  EXPECT_THROW(disk_->Discard("x"), Error);
}

TEST_F(DiskTest, ReattachAbandonedPutsBackLeftovers) {
  const int64_t now = ::time(nullptr);
  disk_->Put("bb01", "left behind");
  setMTime(disk_->PathOf("bb01"), now - 7200);
  std::string h;
  ASSERT_EQ(disk_->Detach("bb01", now - 3600, &h), Store::Detached::kMoved);
  // As if the sweep had died here: a running sweep's blob is not taken from it...
  EXPECT_EQ(disk_->ReattachAbandoned(600), 0);
  EXPECT_FALSE(disk_->Has("bb01"));
  // ...but one older than the limit is put back.
  EXPECT_EQ(disk_->ReattachAbandoned(0), 1);
  EXPECT_EQ(disk_->Get("bb01"), "left behind");
  EXPECT_EQ(walked(), std::vector<std::string>{"bb01"});
}

}  // namespace
}  // namespace tarvex::blobstore
