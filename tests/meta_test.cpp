/*
 * Tests meta::DB, the hub's SQLite store, mostly on real files. Each MetaTest makes a fresh
 * temporary directory and opens the store through DB::Open. It then checks what the store wrote
 * with RawDB, a separate sqlite connection that does not go through the code under test. The tests
 * cover schema migration from versions 0 and 2 to 3 with a .pre-v2.bak backup, join tokens and
 * invites, devices and bearers, chunk counts that follow snapshot rows, pushes guarded by an
 * expected head, history listings, and share roles. Several DB methods take a callback that runs
 * inside their transaction, and the tests show that a throw from it undoes the whole step.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/hub/meta/db.h"

namespace tarvex::meta {
namespace {

namespace fs = std::filesystem;

// The layout of a hub database before any migration (version 0).
constexpr const char* kVersion0Schema = R"sql(
CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, pubkey BLOB NOT NULL, bearer TEXT,
  last_seen INTEGER, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE tokens (hash TEXT PRIMARY KEY, expires_at INTEGER, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE shares (name TEXT PRIMARY KEY, head_snapshot TEXT, created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE access (device_id TEXT NOT NULL, share TEXT NOT NULL,
  writable INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (device_id, share));
CREATE TABLE snapshots (id TEXT PRIMARY KEY, share TEXT NOT NULL, parent_id TEXT,
  device_id TEXT NOT NULL, created_at INTEGER NOT NULL, manifest_hash TEXT NOT NULL);
CREATE TABLE chunks (hash TEXT PRIMARY KEY, size INTEGER NOT NULL,
  refcount INTEGER NOT NULL DEFAULT 0);
)sql";

// What steps 1 and 2 leave behind (version 2).
constexpr const char* kVersion2Schema = R"sql(
CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, pubkey BLOB NOT NULL, bearer TEXT,
  last_seen INTEGER, revoked INTEGER NOT NULL DEFAULT 0,
  principal_id TEXT NOT NULL DEFAULT 'owner');
CREATE TABLE tokens (hash TEXT PRIMARY KEY, expires_at INTEGER, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE shares (name TEXT PRIMARY KEY, head_snapshot TEXT, created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL, acl_mode TEXT NOT NULL DEFAULT 'legacy');
CREATE TABLE access (device_id TEXT NOT NULL, share TEXT NOT NULL,
  writable INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (device_id, share));
CREATE TABLE snapshots (share TEXT NOT NULL, id TEXT NOT NULL, parent_id TEXT,
  device_id TEXT NOT NULL, created_at INTEGER NOT NULL, manifest_hash TEXT NOT NULL,
  PRIMARY KEY (share, id));
CREATE TABLE chunks (hash TEXT PRIMARY KEY, size INTEGER NOT NULL,
  refcount INTEGER NOT NULL DEFAULT 0);
CREATE TABLE principals (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL);
INSERT INTO principals VALUES ('owner', 'owner', 0);
CREATE TABLE members (share TEXT NOT NULL, principal_id TEXT NOT NULL, role INTEGER NOT NULL,
  can_reshare INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (share, principal_id));
PRAGMA user_version = 2;
)sql";

// A second, independent connection for building fixture files and inspecting what the store
// wrote, without going through the code under test.
class RawDB {
 public:
  // Opening a file that does not exist creates it. The tests use this to build fixture databases
  // from SQL text.
  explicit RawDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path);
  }
  ~RawDB() { sqlite3_close(db_); }

  // Runs one or more statements separated by semicolons. On failure it throws sqlite's message
  // together with the SQL, so a broken fixture shows which text failed.
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(text + " in " + sql);
    }
  }

  // Every row of a query, columns joined by '|', NULL shown as "NULL".
  std::vector<std::string> Rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
    }
    std::vector<std::string> rows;
    // sqlite3_column_text renders integers in decimal and blobs as their raw bytes. A null pointer
    // from it is the SQL NULL case, shown as "NULL".
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += '|';
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row += t ? t : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() ? "<none>" : rows.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

class MetaTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so tmpl ends up naming the created directory. TearDown
  // removes that directory with everything in it, backups included.
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "meta_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A fresh store on a file, so that RawDB can look at what it wrote.
  std::unique_ptr<DB> OpenFresh(const std::string& name = "hub.db") {
    // Remembers the path in path_ so that Chunks() and the other RawDB checks read the same file.
    path_ = Path(name);
    return DB::Open(path_);
  }

  // Chunk rows as "hash|size|refcount", ordered by hash.
  std::vector<std::string> Chunks() {
    return RawDB(path_).Rows("SELECT hash, size, refcount FROM chunks ORDER BY hash");
  }

  fs::path dir_;
  std::string path_;
};

// Returns the message of the Error a failed open throws, or "<opened>". A DB that does open is
// released at once with the temporary unique_ptr.
std::string OpenError(const std::string& path) {
  try {
    DB::Open(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "<opened>";
}

// A missing file and a zero-length file both count as new. Each gets schema 3 and WAL journaling,
// and no backup is written. ":memory:" and the empty path each open a private database that works,
// and no backup file named after them appears.
TEST_F(MetaTest, NewEmptyAndMemoryDatabasesGetCurrentSchemaWithoutBackup) {
  std::string fresh = Path("new.db");
  std::string empty = Path("empty.db");
  std::ofstream(empty).close();
  for (const std::string& p : {fresh, empty}) {
    DB::Open(p)->Close();
    EXPECT_EQ(RawDB(p).One("PRAGMA user_version"), "3") << p;
    EXPECT_EQ(RawDB(p).One("PRAGMA journal_mode"), "wal") << p;
    EXPECT_FALSE(fs::exists(p + ".pre-v2.bak")) << p;
  }
  // Opening a current database again changes nothing and writes no backup.
  auto db = DB::Open(fresh);
  EXPECT_EQ(db->Count("devices"), 0);
  EXPECT_FALSE(fs::exists(fresh + ".pre-v2.bak"));

  for (const std::string& p : {std::string(":memory:"), std::string()}) {
    auto mem = DB::Open(p);
    mem->CreateShare("docs", "d1", 1);
    EXPECT_EQ(mem->Count("shares"), 1);
  }
  EXPECT_FALSE(fs::exists(":memory:.pre-v2.bak"));
  EXPECT_FALSE(fs::exists(".pre-v2.bak"));
}

// Version 0 keyed snapshots by id alone, so share A's head X points at a row recorded under B. The
// migration copies that row into A so the head has a snapshot in its own share. Heads that match
// no snapshot (ghost), empty heads and NULL heads add no rows. Every device gets the owner
// principal and every share gets legacy mode.
TEST_F(MetaTest, Version0FileIsBackedUpMigratedAndHeadsRepaired) {
  std::string p = Path("hub.db");
  {
    RawDB raw(p);
    raw.Exec(kVersion0Schema);
    raw.Exec(R"sql(
      INSERT INTO devices (id, name, pubkey, last_seen) VALUES ('d1', 'laptop', x'01', 5);
      INSERT INTO shares VALUES ('A', 'X', 'd1', 1), ('B', 'X', 'd1', 1), ('C', 'ghost', 'd1', 1),
                                ('D', '', 'd1', 1), ('E', NULL, 'd1', 1);
      INSERT INTO snapshots VALUES ('Y', 'B', NULL, 'd1', 100, 'Y');
      INSERT INTO snapshots VALUES ('X', 'B', 'P', 'd1', 100, 'X');
    )sql");
  }
  // An older backup is already there. The migration replaces it, because the backup read below is
  // a sqlite file with the version-0 rows.
  std::ofstream(p + ".pre-v2.bak") << "an older backup";

  DB::Open(p)->Close();

  RawDB backup(p + ".pre-v2.bak");
  EXPECT_EQ(backup.One("PRAGMA user_version"), "0");
  EXPECT_EQ(backup.Rows("SELECT * FROM snapshots ORDER BY id"),
            (std::vector<std::string>{"X|B|P|d1|100|X", "Y|B|NULL|d1|100|Y"}));
  EXPECT_EQ(backup.One("SELECT name FROM sqlite_master WHERE name='principals'"), "<none>");

  RawDB raw(p);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.Rows("SELECT share, id, parent_id, device_id, created_at, manifest_hash "
                     "FROM snapshots ORDER BY share, id"),
            (std::vector<std::string>{"A|X|P|d1|100|X", "B|X|P|d1|100|X", "B|Y|NULL|d1|100|Y"}));
  EXPECT_EQ(raw.Rows("SELECT principal_id FROM devices"), std::vector<std::string>{"owner"});
  // Equal times still list the later-recorded snapshot first.
  auto log = DB::Open(p)->SnapshotLog("B", 10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, "X");
  EXPECT_EQ(raw.Rows("SELECT DISTINCT acl_mode FROM shares"), std::vector<std::string>{"legacy"});
  EXPECT_EQ(raw.Rows("SELECT * FROM principals"), std::vector<std::string>{"owner|owner|0"});
  // invites is the table step 3 adds. It exists and is empty.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM invites"), "0");
}

// A version-2 file still gets a backup, marked version 2, before step 3 runs. Steps 1 and 2 are
// not run again: alice's principal and member row survive, and her stored role 20 reads back as
// kEditor.
TEST_F(MetaTest, Version2FileRunsOnlyTheInvitesStepAfterBackup) {
  std::string p = Path("hub.db");
  {
    RawDB raw(p);
    raw.Exec(kVersion2Schema);
    raw.Exec(
        "INSERT INTO principals VALUES ('alice', 'Alice', 7);"
        "INSERT INTO members VALUES ('docs', 'alice', 20, 1);");
  }
  auto db = DB::Open(p);
  EXPECT_EQ(RawDB(p + ".pre-v2.bak").One("PRAGMA user_version"), "2");
  RawDB raw(p);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.Rows("SELECT id FROM principals ORDER BY id"),
            (std::vector<std::string>{"alice", "owner"}));
  EXPECT_EQ(db->RoleOf("docs", "alice"), kEditor);
  db->CreateInvite("h", 0, "alice", "docs", kViewer, false);
  EXPECT_TRUE(db->InviteBinding("h").has_value());
}

// A file with a newer schema than 3 is refused before any backup is made or anything is changed.
// Its version stays 7.
TEST_F(MetaTest, MigrationFailuresNameTheStepAndKeepEarlierSteps) {
  std::string newer = Path("newer.db");
  RawDB(newer).Exec("CREATE TABLE t (x); PRAGMA user_version = 7;");
  EXPECT_EQ(OpenError(newer),
            "hub database is schema version 7 but this tarvex supports up to 3 "
            "\xe2\x80\x94 upgrade tarvex");
  EXPECT_FALSE(fs::exists(newer + ".pre-v2.bak"));
  EXPECT_EQ(RawDB(newer).One("PRAGMA user_version"), "7");

  // A version-1 file that already has a table step 2 creates: step 2 fails and rolls back.
  std::string p = Path("v1.db");
  {
    RawDB raw(p);
    raw.Exec(kVersion0Schema);
    raw.Exec("CREATE TABLE principals (x); PRAGMA user_version = 1;");
  }
  // Step 2 is rolled back as a whole. user_version stays 1 and shares has no acl_mode column from
  // the same step. Once the clashing table is gone, the same file migrates to 3.
  EXPECT_EQ(OpenError(p), "migration to version 2: table principals already exists");
  EXPECT_EQ(RawDB(p).One("PRAGMA user_version"), "1");
  EXPECT_EQ(RawDB(p).One("SELECT COUNT(*) FROM pragma_table_info('shares') "
                         "WHERE name='acl_mode'"),
            "0");
  RawDB(p).Exec("DROP TABLE principals");
  DB::Open(p)->Close();
  EXPECT_EQ(RawDB(p).One("PRAGMA user_version"), "3");
}

// The directory name and the BackupTo target both contain single quotes. The migration backup and
// BackupTo must both handle such paths. BackupTo writes a copy at the current schema and throws
// when the target already exists.
TEST_F(MetaTest, PathsWithSingleQuotesWorkForBackups) {
  fs::path dir = dir_ / "bob's data";
  fs::create_directories(dir);
  std::string p = (dir / "hub.db").string();
  RawDB(p).Exec(kVersion0Schema);
  RawDB(p).Exec("INSERT INTO shares VALUES ('docs', NULL, 'd1', 1)");

  auto db = DB::Open(p);
  EXPECT_EQ(RawDB(p + ".pre-v2.bak").One("SELECT name FROM shares"), "docs");

  std::string copy = (dir / "it's a copy.db").string();
  db->BackupTo(copy);
  EXPECT_EQ(RawDB(copy).One("SELECT name FROM shares"), "docs");
  EXPECT_EQ(RawDB(copy).One("PRAGMA user_version"), "3");
  // The target must be new.
  EXPECT_THROW(db->BackupTo(copy), Error);
}

// Count accepts only its own fixed list of table names. "tokens", a name in another case, the
// empty name and a name with extra SQL all throw, and the final count shows that shares was not
// dropped. One snapshot with one chunk gives one chunk row.
TEST_F(MetaTest, CountAcceptsOnlyTheHubsTables) {
  auto db = DB::Open(":memory:");
  db->CreateShare("docs", "d1", 1);
  db->AddSnapshot({{"c1", 1}}, "X", "docs", "", "d1", "X", 2);
  EXPECT_EQ(db->Count("shares"), 1);
  EXPECT_EQ(db->Count("snapshots"), 1);
  EXPECT_EQ(db->Count("chunks"), 1);
  for (const char* bad : {"tokens", "devices; DROP TABLE shares", "", "Devices"}) {
    EXPECT_THROW(db->Count(bad), Error) << bad;
  }
  EXPECT_EQ(db->Count("shares"), 1);
}

// After Close, calls throw Error, and a second Close is harmless.
TEST_F(MetaTest, CloseEndsTheHandle) {
  auto db = DB::Open(":memory:");
  db->Close();
  EXPECT_THROW(db->ShareNames(), Error);
  db->Close();
}

// A token with expires_at 1000 can be redeemed only while the time given is below 1000. At 1000 it
// fails; at 999 it succeeds once and then fails as used. An expiry of 0 is stored as NULL and
// never expires, and a used token stays used at any time.
TEST_F(MetaTest, JoinTokensExpireAtTheirSecondAndRedeemOnce) {
  auto db = OpenFresh();
  db->CreateToken("t", 1000);
  db->CreateToken("forever", 0);
  EXPECT_EQ(RawDB(path_).One("SELECT expires_at FROM tokens WHERE hash='forever'"), "NULL");

  EXPECT_FALSE(db->RedeemToken("t", 1000));
  EXPECT_TRUE(db->RedeemToken("t", 999));
  EXPECT_FALSE(db->RedeemToken("t", 999));
  EXPECT_TRUE(db->RedeemToken("forever", int64_t{1} << 40));
  EXPECT_FALSE(db->RedeemToken("forever", 1));
  EXPECT_FALSE(db->RedeemToken("missing", 1));

  try {
    db->CreateToken("t", 5);
    FAIL() << "duplicate token accepted";
  } catch (const Error& e) {
    // A duplicate hash gives sqlite's unique-constraint message unchanged.
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: tokens.hash");
  }
}

// AddDevice on an existing id replaces its name, key and last_seen instead of adding a row. The
// key is stored as a blob byte for byte, so its leading zero byte is kept. Each IssueBearer
// replaces the device's earlier bearer, so b1 stops resolving, and the empty bearer matches no
// device.
TEST_F(MetaTest, DevicesEnrolBearersAndRevocation) {
  auto db = OpenFresh();
  db->AddDevice("d1", "zeta", std::string("\x00\x01key", 5), 10);
  db->AddDevice("d1", "alpha", "otherkey", 20);
  db->AddDevice("d2", "mid", "k2", 15);
  RawDB(path_).Exec("INSERT INTO devices (id, name, pubkey) VALUES ('d3', 'beta', x'00')");
  EXPECT_EQ(RawDB(path_).One("SELECT hex(pubkey) FROM devices WHERE id='d1'"), "00016B6579");

  db->IssueBearer("d1", "b1");
  db->IssueBearer("d1", "b2");
  db->IssueBearer("nobody", "b9");
  EXPECT_EQ(db->DeviceByBearer("b2"), "d1");
  EXPECT_EQ(db->DeviceByBearer("b1"), std::nullopt);
  EXPECT_EQ(db->DeviceByBearer(""), std::nullopt);

  // Revoke blocks bearer lookups. Enrolling the same id again with AddDevice does not clear it, so
  // the new bearer b3 still resolves to nothing.
  db->Revoke("d1");
  db->Revoke("nobody");
  EXPECT_EQ(db->DeviceByBearer("b2"), std::nullopt);
  db->AddDevice("d1", "alpha", "k", 30);
  db->IssueBearer("d1", "b3");
  EXPECT_EQ(db->DeviceByBearer("b3"), std::nullopt);

  // Devices come ordered by name: alpha, beta, mid. A row inserted without last_seen reads as 0,
  // and d1 keeps the default owner principal.
  auto devices = db->Devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].id, "d1");
  EXPECT_EQ(devices[0].name, "alpha");
  EXPECT_EQ(devices[0].last_seen, 30);
  EXPECT_TRUE(devices[0].revoked);
  EXPECT_EQ(devices[0].principal, "owner");
  EXPECT_EQ(devices[1].id, "d3");
  EXPECT_EQ(devices[1].last_seen, 0);
  EXPECT_FALSE(devices[1].revoked);
  EXPECT_EQ(devices[2].name, "mid");
}

// A chunk's refcount counts the snapshot rows that list it, once per row however often it appears
// in the list. A chunk's size is the first one recorded, so c1 keeps 100 although later lists say
// 999 and 200. After X in S, X in T and Y in S, c1 is at 3, c2 at 2 and c3 at 1.
TEST_F(MetaTest, ChunkReferencesFollowSnapshotRows) {
  auto db = OpenFresh();
  db->CreateShare("S", "d1", 1);
  db->CreateShare("T", "d1", 1);
  const std::vector<ChunkRef> x_chunks = {{"c1", 100}, {"c2", 50}, {"c1", 999}};

  db->AddSnapshot(x_chunks, "X", "S", "", "d1", "X", 10);
  db->AddSnapshot(x_chunks, "X", "S", "", "d1", "X", 11);  // a repeat only moves the head
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"c1|100|1", "c2|50|1"}));

  db->AddSnapshot(x_chunks, "X", "T", "", "d1", "X", 12);
  db->AddSnapshot({{"c1", 200}, {"c3", 7}}, "Y", "S", "X", "d1", "Y", 13);
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"c1|100|3", "c2|50|2", "c3|7|1"}));
  EXPECT_EQ(db->ShareHead("S"), "Y");

  // X already exists in S, so re-adding it only moves the head. The counts stay, there are still
  // three snapshot rows, and the stored sizes sum to 100+50+7=157.
  db->AddSnapshot(x_chunks, "X", "S", "Y", "d1", "X", 14);  // back to an earlier state
  EXPECT_EQ(db->ShareHead("S"), "X");
  EXPECT_EQ(db->Count("snapshots"), 3);
  EXPECT_EQ(db->SumChunkBytes(), 157);

  // The caller passes the chunk list, and each listed chunk is decremented once per deleted row:
  // c1 goes from 3 to 2 and c2 from 2 to 1.
  db->DeleteSnapshot("S", "X", {"c1", "c2"});
  db->DeleteSnapshot("S", "X", {"c1", "c2"});  // gone: no count changes
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"c1|100|2", "c2|50|1", "c3|7|1"}));
  // Deleting X from T drops c1 to 1 and c2 to 0, and the unknown id is ignored. Adding Z then
  // raises c2 back to 1.
  db->DeleteSnapshot("T", "X", {"c1", "c2", "unknown"});
  db->AddSnapshot({{"c2", 50}}, "Z", "S", "", "d1", "Z", 15);
  RawDB(path_).Exec("UPDATE chunks SET refcount=0 WHERE hash='c2'");
  // With the count already at 0, the delete leaves c2 at 0 instead of going below it.
  db->DeleteSnapshot("S", "Z", {"c2"});
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"c1|100|1", "c2|50|0", "c3|7|1"}));

  // Only chunks at count 0 are listed. DeleteChunkRow removes only such a row and reports whether
  // it removed one.
  EXPECT_EQ(db->UnreferencedChunks(), std::vector<std::string>{"c2"});
  EXPECT_FALSE(db->DeleteChunkRow("c1"));
  EXPECT_TRUE(db->DeleteChunkRow("c2"));
  EXPECT_FALSE(db->DeleteChunkRow("c2"));
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"c1|100|1", "c3|7|1"}));

  // A share without a row still records the snapshot, but gets no head.
  db->AddSnapshot({{"c3", 7}}, "W", "nowhere", "", "d1", "W", 16);
  EXPECT_EQ(db->SnapshotIDs("nowhere"), std::vector<std::string>{"W"});
  EXPECT_EQ(db->ShareHead("nowhere"), std::nullopt);
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"c1|100|1", "c3|7|2"}));
}

TEST_F(MetaTest, AFailedPushRecordsNothing) {
  auto db = OpenFresh();
  db->CreateShare("S", "d1", 1);
  db->AddSnapshot({{"c1", 1}}, "X", "S", "", "d1", "X", 10);
  // A statement failing halfway through the chunk list must undo the whole push.
  RawDB(path_).Exec(
      "CREATE TRIGGER boom BEFORE INSERT ON chunks WHEN NEW.hash='bad' "
      "BEGIN SELECT RAISE(ABORT, 'no bad chunks'); END");
  // The trigger aborts the insert of the second chunk. Its message comes through unchanged, and
  // c1's count, the head and the number of snapshots are as they were before the push.
  try {
    db->AddSnapshot({{"c1", 1}, {"bad", 1}}, "Y", "S", "X", "d1", "Y", 11);
    FAIL() << "push with a failing chunk recorded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no bad chunks");
  }
  EXPECT_EQ(db->ShareHead("S"), "X");
  EXPECT_EQ(db->Count("snapshots"), 1);
  EXPECT_EQ(Chunks(), std::vector<std::string>{"c1|1|1"});
}

// SnapshotLog lists newest first, ties by later insertion first, up to the limit, and a limit of
// -1 returns all. Creating S again keeps the first creator. An empty parent is stored as NULL and
// read back as "". Heads lists only shares that have a head.
TEST_F(MetaTest, HistoryListingsAndStats) {
  auto db = OpenFresh();
  db->CreateShare("S", "d1", 1);
  db->CreateShare("S", "d2", 99);  // the first creator stays
  db->CreateShare("empty", "d1", 2);
  db->AddSnapshot({}, "X", "S", "", "d1", "X", 50);
  db->AddSnapshot({}, "Y", "S", "X", "d2", "Y", 50);
  db->AddSnapshot({}, "Z", "S", "Y", "d1", "Z", 40);

  auto log = db->SnapshotLog("S", 100);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].id, "Y");  // same time as X but inserted later
  EXPECT_EQ(log[0].parent, "X");
  EXPECT_EQ(log[0].device, "d2");
  EXPECT_EQ(log[1].id, "X");
  EXPECT_EQ(log[1].parent, "");
  EXPECT_EQ(log[2].id, "Z");
  EXPECT_EQ(log[2].created_at, 40);
  EXPECT_EQ(db->SnapshotLog("S", 1).size(), 1u);
  EXPECT_EQ(db->SnapshotLog("S", -1).size(), 3u);
  EXPECT_TRUE(db->SnapshotLog("none", 100).empty());
  EXPECT_EQ(RawDB(path_).One("SELECT parent_id FROM snapshots WHERE id='X'"), "NULL");
  EXPECT_EQ(RawDB(path_).One("SELECT created_by FROM shares WHERE name='S'"), "d1");

  EXPECT_EQ(db->SnapshotTimestamps("S"),
            (std::map<std::string, int64_t>{{"X", 50}, {"Y", 50}, {"Z", 40}}));
  EXPECT_EQ(db->ShareHead("empty"), std::nullopt);
  EXPECT_EQ(db->Heads(), std::vector<std::string>{"Z"});
  EXPECT_EQ(db->AllSnapshots().size(), 3u);
  auto names = db->ShareNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"S", "empty"}));

  db->SetMember("S", "alice", kViewer, false);
  // ShareStats come ordered by name. The grant to alice makes S explicit. updated_at is the newest
  // snapshot time, 50, or 0 for a share without snapshots. The snapshots had no chunks, so the
  // byte sum is 0.
  auto stats = db->ShareStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].name, "S");
  EXPECT_EQ(stats[0].head, "Z");
  EXPECT_EQ(stats[0].acl_mode, "explicit");
  EXPECT_EQ(stats[0].snapshots, 3);
  EXPECT_EQ(stats[0].members, 1);
  EXPECT_EQ(stats[0].updated_at, 50);
  EXPECT_EQ(stats[1].name, "empty");
  EXPECT_EQ(stats[1].head, "");
  EXPECT_EQ(stats[1].acl_mode, "legacy");
  EXPECT_EQ(stats[1].snapshots, 0);
  EXPECT_EQ(stats[1].updated_at, 0);
  EXPECT_EQ(db->SumChunkBytes(), 0);
}

// Snapshots E, D, C, B, A get times 1 to 5, and re-adding E only moves the head back to it. The
// keep argument spares that many of the newest snapshots, a negative value acts like 0, and the
// head is never listed. Results come sorted by id.
TEST_F(MetaTest, DeletableSnapshotsKeepTheNewestAndTheHead) {
  auto db = DB::Open(":memory:");
  db->CreateShare("S", "d1", 1);
  // Newest first: A, B, C, D, E; the head goes back to E.
  int64_t t = 1;
  for (const char* id : {"E", "D", "C", "B", "A"}) db->AddSnapshot({}, id, "S", "", "d1", id, t++);
  db->AddSnapshot({}, "E", "S", "", "d1", "E", t);
  EXPECT_EQ(db->DeletableSnapshots("S", 2), (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(db->DeletableSnapshots("S", 0), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(db->DeletableSnapshots("S", -3), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_TRUE(db->DeletableSnapshots("S", 10).empty());
  EXPECT_TRUE(db->DeletableSnapshots("none", 0).empty());
}

// ParseRole accepts only the exact lowercase names. RoleName shows an unknown level as "role"
// followed by the number.
TEST(Roles, ParseNameAndGrantRule) {
  EXPECT_EQ(ParseRole("owner"), kOwner);
  EXPECT_EQ(ParseRole("viewer"), kViewer);
  for (const char* bad : {"Owner", " owner", "", "root"}) EXPECT_EQ(ParseRole(bad), std::nullopt);
  EXPECT_EQ(RoleName(30), "admin");
  EXPECT_EQ(RoleName(0), "role0");
  EXPECT_EQ(RoleName(25), "role25");

  struct Case {
    int granter;
    bool granter_reshare;
    int level;
    bool reshare;
    bool want;
  } cases[] = {
      {20, false, 10, false, false}, {20, true, 20, false, true},  {20, true, 30, false, false},
      {30, false, 30, false, true},  {30, false, 10, true, false}, {30, true, 10, true, true},
      {40, false, 40, true, true},   {40, true, 50, false, false}, {40, true, 5, false, false},
      {10, true, 10, false, false},
  };
  // From the cases: a level above the granter's own is refused, a granter at 10 and a level of 5
  // are refused, and a granter at 20 needs its own reshare flag. Passing on reshare needs the
  // granter's flag, except for a granter at 40.
  for (const auto& c : cases) {
    EXPECT_EQ(MayGrant(c.granter, c.granter_reshare, c.level, c.reshare), c.want)
        << c.granter << " " << c.granter_reshare << " " << c.level << " " << c.reshare;
  }
}

// EnsurePrincipal keeps the first name and time it was given. In legacy mode, and on a share with
// no row, any known device that is not revoked gets owner with reshare. Revoked and unknown
// devices get level 0.
TEST_F(MetaTest, EffectiveMemberFollowsTheShareMode) {
  auto db = OpenFresh();
  db->AddDevice("p1", "alice-laptop", "k1", 1);
  db->AddDevice("o1", "owner-pc", "k2", 1);
  db->AddDevice("gone", "old", "k3", 1);
  db->Revoke("gone");
  db->EnsurePrincipal("alice", "Alice", 5);
  db->EnsurePrincipal("alice", "Other", 6);
  EXPECT_EQ(RawDB(path_).One("SELECT name, created_at FROM principals WHERE id='alice'"),
            "Alice|5");
  db->SetDevicePrincipal("p1", "alice");
  EXPECT_EQ(db->DevicePrincipal("p1"), "alice");
  db->CreateShare("S", "o1", 1);

  auto expect = [&](const std::string& dev, const std::string& share, int level, bool reshare,
                    bool explicit_mode) {
    Effective e = db->EffectiveMember(dev, share);
    EXPECT_EQ(e.level, level) << dev << " on " << share;
    EXPECT_EQ(e.can_reshare, reshare) << dev << " on " << share;
    EXPECT_EQ(e.explicit_mode, explicit_mode) << dev << " on " << share;
  };
  expect("p1", "S", kOwner, true, false);
  expect("p1", "no-row", kOwner, true, false);
  expect("gone", "S", 0, false, false);
  expect("unknown", "S", 0, false, false);

  // The first grant turns the share explicit. From then on a device gets only its principal's
  // role, so o1, the share's creator and bound to owner, drops to 0.
  db->SetMember("S", "alice", kEditor, true);
  EXPECT_EQ(db->ACLMode("S"), "explicit");
  expect("p1", "S", kEditor, true, true);
  expect("o1", "S", 0, false, true);
  expect("gone", "S", 0, false, false);
  db->SetMember("S", "alice", kViewer, false);
  expect("p1", "S", kViewer, false, true);

  // The last grant removed: the share stays explicit and nobody has a role.
  db->RemoveMember("S", "alice");
  db->RemoveMember("S", "alice");
  EXPECT_EQ(db->ACLMode("S"), "explicit");
  expect("p1", "S", 0, false, true);

  // A grant on a share without a row is kept, but the name still reads as legacy.
  db->SetMember("ghost", "alice", kAdmin, false);
  EXPECT_EQ(db->ACLMode("ghost"), "legacy");
  EXPECT_EQ(db->RoleOf("ghost", "alice"), kAdmin);
  EXPECT_EQ(db->RoleOf("ghost", "bob"), 0);
  expect("o1", "ghost", kOwner, true, false);
}

// DevicePrincipal on a missing device passes on a no-rows message. SetDevicePrincipal names the id
// in its error with inner quotes escaped. A revoked device still reports its principal.
TEST_F(MetaTest, PrincipalsMembersAndWriteFlags) {
  auto db = DB::Open(":memory:");
  try {
    db->DevicePrincipal("missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sql: no rows in result set");
  }
  try {
    db->SetDevicePrincipal("ab\"c", "alice");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no such device \"ab\\\"c\"");
  }
  db->AddDevice("d1", "n", "k", 1);
  db->Revoke("d1");
  EXPECT_EQ(db->DevicePrincipal("d1"), "owner");  // revoked devices too

  db->SetMember("S", "carol", kEditor, false);
  db->SetMember("S", "bob", kEditor, true);
  db->SetMember("S", "zed", kOwner, false);
  db->SetMember("S", "amy", kAdmin, false);
  db->SetMember("T", "other", kOwner, false);
  // Members come ordered from the highest role down, then by principal name within a role.
  // Writable is true where the device has no access row, and it is set per share.
  auto members = db->Members("S");
  std::vector<std::string> got;
  for (const auto& m : members) {
    got.push_back(m.principal + ":" + RoleName(m.role) + (m.can_reshare ? "+" : ""));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"zed:owner", "amy:admin", "bob:editor+", "carol:editor"}));
  EXPECT_TRUE(db->Members("none").empty());

  EXPECT_TRUE(db->Writable("d1", "S"));
  db->SetWritable("d1", "S", false);
  EXPECT_FALSE(db->Writable("d1", "S"));
  EXPECT_TRUE(db->Writable("d1", "T"));
  db->SetWritable("d1", "S", true);
  EXPECT_TRUE(db->Writable("d1", "S"));
}

// CreateInvite writes a token row next to the binding, and an expiry of 0 is stored as NULL.
// Invites share the tokens table with plain tokens, so a hash that clashes throws and neither row
// is stored.
TEST_F(MetaTest, InvitesBindRedeemAndRevoke) {
  auto db = OpenFresh();
  db->CreateInvite("i1", 500, "alice", "S", kEditor, true);
  db->CreateInvite("i2", 0, "bob", "S", kViewer, false);
  db->CreateInvite("old", 10, "carl", "S", kViewer, false);
  db->CreateToken("plain", 0);
  EXPECT_EQ(RawDB(path_).One("SELECT expires_at FROM tokens WHERE hash='i2'"), "NULL");

  // A clashing hash stores neither row.
  EXPECT_THROW(db->CreateInvite("plain", 0, "eve", "S", kOwner, true), Error);
  EXPECT_EQ(db->InviteBinding("plain"), std::nullopt);

  EXPECT_TRUE(db->RedeemToken("i1", 100));
  auto bound = db->InviteBinding("i1");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->principal, "alice");
  EXPECT_EQ(bound->share, "S");
  EXPECT_EQ(bound->role, kEditor);
  EXPECT_TRUE(bound->can_reshare);

  // Once redeemed, the binding can still be read, RevokeInvite refuses, and used is 1. An invite
  // that was never redeemed is deleted together with its token, even after it expired, and after
  // that it can no longer be redeemed.
  EXPECT_FALSE(db->RevokeInvite("i1"));  // redeemed: both rows stay
  EXPECT_TRUE(db->InviteBinding("i1").has_value());
  EXPECT_EQ(RawDB(path_).One("SELECT used FROM tokens WHERE hash='i1'"), "1");

  EXPECT_TRUE(db->RevokeInvite("i2"));
  EXPECT_FALSE(db->RevokeInvite("i2"));
  EXPECT_EQ(db->InviteBinding("i2"), std::nullopt);
  EXPECT_EQ(RawDB(path_).One("SELECT COUNT(*) FROM tokens WHERE hash='i2'"), "0");
  EXPECT_FALSE(db->RedeemToken("i2", 1));

  EXPECT_TRUE(db->RevokeInvite("old"));  // expired but never redeemed
  EXPECT_FALSE(db->RevokeInvite("missing"));
}

// The push commits only when the share's current head equals the expected head, with "" meaning no
// head yet. The result carries the head after the call. verify runs only once the head check has
// passed, so a stale push never calls it. A throw from verify undoes the chunks and the snapshot.
TEST_F(MetaTest, AddSnapshotIfHeadRecordsOnlyOnTheExpectedHead) {
  auto db = OpenFresh();
  db->CreateShare("S", "d1", 1);
  int verified = 0;
  auto verify = [&] { ++verified; };

  PushCommit first = db->AddSnapshotIfHead({{"c1", 10}}, "X", "S", "", "d1", "X", 5, "", verify);
  EXPECT_TRUE(first.committed);
  EXPECT_EQ(first.head, "X");
  EXPECT_EQ(verified, 1);

  // Built on a head that is no longer current: told the current head, nothing recorded.
  PushCommit stale = db->AddSnapshotIfHead({{"c2", 10}}, "Y", "S", "", "d1", "Y", 6, "", verify);
  EXPECT_FALSE(stale.committed);
  EXPECT_EQ(stale.head, "X");
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(db->Count("snapshots"), 1);
  EXPECT_EQ(Chunks(), std::vector<std::string>{"c1|10|1"});

  // A verification failure leaves no trace either.
  auto failing = [] { throw Error("blob c2 is not stored"); };
  EXPECT_THROW(db->AddSnapshotIfHead({{"c2", 10}}, "Y", "S", "X", "d1", "Y", 6, "X", failing),
               Error);
  EXPECT_EQ(db->ShareHead("S"), "X");
  EXPECT_EQ(db->Count("snapshots"), 1);
  EXPECT_EQ(Chunks(), std::vector<std::string>{"c1|10|1"});

  PushCommit next =
      db->AddSnapshotIfHead({{"c1", 10}, {"c2", 10}}, "Y", "S", "X", "d1", "Y", 7, "X", verify);
  EXPECT_TRUE(next.committed);
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"c1|10|2", "c2|10|1"}));

  // A share without a row has an empty head.
  PushCommit orphan = db->AddSnapshotIfHead({}, "Z", "none", "", "d1", "Z", 8, "Q", verify);
  // Expected head Q does not match the empty head of a share without a row, so nothing is
  // committed.
  EXPECT_FALSE(orphan.committed);
  EXPECT_EQ(orphan.head, "");
}

// The callback runs only when the deleted row was the last one for its id across all shares. It
// runs inside the transaction, so a throw from it keeps the row and the chunk count.
TEST_F(MetaTest, DeleteSnapshotReportsTheLastRowOfAnId) {
  auto db = OpenFresh();
  db->CreateShare("S", "d1", 1);
  db->CreateShare("T", "d1", 1);
  db->AddSnapshot({{"c1", 1}}, "X", "S", "", "d1", "X", 1);
  db->AddSnapshot({{"c1", 1}}, "X", "T", "", "d1", "X", 2);
  int orphaned = 0;
  auto count = [&] { ++orphaned; };

  db->DeleteSnapshot("S", "X", {"c1"}, count);
  EXPECT_EQ(orphaned, 0);  // T still records X
  db->DeleteSnapshot("S", "X", {"c1"}, count);
  EXPECT_EQ(orphaned, 0);  // nothing deleted

  EXPECT_THROW(db->DeleteSnapshot("T", "X", {"c1"}, [] { throw Error("cannot remove"); }), Error);
  EXPECT_EQ(db->SnapshotIDs("T"), std::vector<std::string>{"X"});
  EXPECT_EQ(Chunks(), std::vector<std::string>{"c1|1|1"});

  db->DeleteSnapshot("T", "X", {"c1"}, count);
  EXPECT_EQ(orphaned, 1);
  EXPECT_EQ(Chunks(), std::vector<std::string>{"c1|1|0"});
}

// The callback is asked only for a row at count 0, before the delete commits. A false answer or a
// throw keeps the row. asked ends at 2: the false answer and the final true; the throwing callback
// does not count.
TEST_F(MetaTest, DeleteChunkRowAsksBeforeCommitting) {
  auto db = OpenFresh();
  db->AddSnapshot({{"live", 1}, {"dead", 2}}, "X", "S", "", "d1", "X", 1);
  db->DeleteSnapshot("S", "X", {"dead"});
  int asked = 0;

  EXPECT_FALSE(db->DeleteChunkRow("live", [&] { return ++asked, true; }));
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(db->DeleteChunkRow("dead", [&] { return ++asked, false; }));
  EXPECT_THROW(db->DeleteChunkRow("dead", [&]() -> bool { throw Error("unlink failed"); }), Error);
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"dead|2|0", "live|1|1"}));
  EXPECT_TRUE(db->DeleteChunkRow("dead", [&] { return ++asked, true; }));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Chunks(), std::vector<std::string>{"live|1|1"});
  EXPECT_FALSE(db->DeleteChunkRow("dead", [&] { return ++asked, true; }));
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace tarvex::meta
