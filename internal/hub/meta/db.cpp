/*
 * Keeps the hub's metadata (devices, join tokens, shares, snapshots, chunk reference counts,
 * principals, members and invitations) in one SQLite file behind the DB class. DB::Open opens the
 * connection, sets WAL mode and the busy timeout, creates any missing base tables and then runs
 * the numbered migrations up to kSchemaVersion. Each public method takes Impl::mu for its whole
 * run and works through Impl::Prepare, which hands out cached prepared statements wrapped in Stmt
 * so that each use is reset when it ends. Multi-statement writes run inside Impl::Tx, and
 * chunk-row deletions run under Impl::RelaxedSync, which lowers the synchronous level only until
 * the next ordinary operation.
 */
#include "internal/hub/meta/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarvex::meta {

namespace {

// The highest schema step this code knows; user_version in the file is compared to it, and
// kMigrations holds exactly this many steps.
constexpr int kSchemaVersion = 3;

// Every table is created only when missing, so opening a migrated file leaves it alone; the
// snapshots table starts keyed by id alone because that is what files of version 0 hold.
constexpr const char* kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  pubkey BLOB NOT NULL,
  bearer TEXT,
  last_seen INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  expires_at INTEGER,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS shares (
  name TEXT PRIMARY KEY,
  head_snapshot TEXT,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS access (
  device_id TEXT NOT NULL,
  share TEXT NOT NULL,
  writable INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (device_id, share)
);
CREATE TABLE IF NOT EXISTS snapshots (
  id TEXT PRIMARY KEY,
  share TEXT NOT NULL,
  parent_id TEXT,
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  manifest_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chunks (
  hash TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  refcount INTEGER NOT NULL DEFAULT 0
);
)sql";

// Step N brings the schema from version N-1 to N. Step 1 also gives every share head that was
// recorded only under another share (the old layout could hold an id once) a row of its own.
// Rows are copied in insertion order so that the rowid tie-break of equal times survives.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    R"sql(
CREATE TABLE snapshots_v2 (
  share TEXT NOT NULL,
  id TEXT NOT NULL,
  parent_id TEXT,
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  manifest_hash TEXT NOT NULL,
  PRIMARY KEY (share, id)
);
INSERT INTO snapshots_v2 (share, id, parent_id, device_id, created_at, manifest_hash)
  SELECT share, id, parent_id, device_id, created_at, manifest_hash FROM snapshots ORDER BY rowid;
DROP TABLE snapshots;
ALTER TABLE snapshots_v2 RENAME TO snapshots;
INSERT OR IGNORE INTO snapshots (share, id, parent_id, device_id, created_at, manifest_hash)
  SELECT sh.name, sh.head_snapshot, s.parent_id, s.device_id, s.created_at, s.manifest_hash
  FROM shares sh JOIN snapshots s ON s.id = sh.head_snapshot
  WHERE sh.head_snapshot IS NOT NULL AND sh.head_snapshot != ''
    AND NOT EXISTS (SELECT 1 FROM snapshots x WHERE x.share = sh.name AND x.id = sh.head_snapshot)
  ORDER BY s.rowid;
)sql",
    R"sql(
CREATE TABLE principals (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
INSERT INTO principals (id, name, created_at) VALUES ('owner', 'owner', 0);
ALTER TABLE devices ADD COLUMN principal_id TEXT NOT NULL DEFAULT 'owner';
CREATE TABLE members (
  share TEXT NOT NULL,
  principal_id TEXT NOT NULL,
  role INTEGER NOT NULL,
  can_reshare INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (share, principal_id)
);
ALTER TABLE shares ADD COLUMN acl_mode TEXT NOT NULL DEFAULT 'legacy';
)sql",
    R"sql(
CREATE TABLE invites (
  token_hash TEXT PRIMARY KEY,
  principal_id TEXT NOT NULL,
  share TEXT NOT NULL,
  role INTEGER NOT NULL,
  can_reshare INTEGER NOT NULL DEFAULT 0
);
)sql",
};

// Role names as the API spells them, matched byte for byte by ParseRole and RoleName.
constexpr std::array<std::pair<std::string_view, int>, 4> kRoles = {{
    {"viewer", kViewer},
    {"editor", kEditor},
    {"admin", kAdmin},
    {"owner", kOwner},
}};

// The row-count helper pastes the table name into SQL, so only the hub's own tables pass.
constexpr std::array<std::string_view, 4> kCountableTables = {"devices", "shares", "snapshots",
                                                              "chunks"};

// An SQL string literal: single quotes around, inner single quotes doubled.
std::string sqlLiteral(std::string_view s) {
  // Example: O'Brien becomes 'O''Brien', which SQL reads back as the original text.
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Executes a batch of statements; the error is SQLite's own message.
void execBatch(sqlite3* db, const std::string& sql) {
  // sqlite3_exec runs every statement in the batch in order and stops at the first failure;
  // statements before it keep their effect unless a transaction surrounds them.
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // msg is allocated by SQLite and must go back through sqlite3_free; sqlite3_errmsg is the
    // fallback when no message was produced.
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    throw Error(text);
  }
}

// One use of a prepared statement. The destructor resets it (ending any read it holds open) and
// drops its bindings, so a cached statement is always ready for the next caller. Text and blobs
// are bound without copying: the caller's values outlive the statement's use.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Stmt() {
    // Resetting here means a statement left mid-row by an early return or an exception does not
    // keep a read open on the database.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Text(int i, const std::string& v) {
    // SQLITE_STATIC makes SQLite read v's bytes in place, so v must stay alive and unchanged until
    // the statement is reset or rebound.
    return check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  // Empty text is stored as NULL.
  Stmt& NullableText(int i, const std::string& v) {
    return v.empty() ? check(sqlite3_bind_null(stmt_, i)) : Text(i, v);
  }
  Stmt& Int(int i, int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  // Zero is stored as NULL.
  Stmt& NullableInt(int i, int64_t v) {
    return v == 0 ? check(sqlite3_bind_null(stmt_, i)) : Int(i, v);
  }
  Stmt& Blob(int i, std::string_view v) {
    // An empty view may carry a null data pointer, and binding a null pointer would store NULL; a
    // zero-length blob keeps NOT NULL columns such as devices.pubkey satisfied.
    if (v.empty()) return check(sqlite3_bind_zeroblob(stmt_, i, 0));
    return check(sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }

  // Step advances to the next row: true when there is one, false at the end.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as a constraint failure or SQLITE_BUSY after the busy timeout, is
    // raised as an Error with SQLite's message.
    throw Error(sqlite3_errmsg(db_));
  }
  // Run executes a statement that returns no rows.
  void Run() { Step(); }
  // Reset readies the statement for another execution with new bindings.
  void Reset() { sqlite3_reset(stmt_); }

  std::string ColText(int col) const {
    // The text is fetched before its length, the order SQLite documents, so the byte count refers
    // to the converted text; a NULL column comes back as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  int64_t ColInt(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool ColBool(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }

 private:
  // Every bind goes through here so that a failed bind raises at once instead of running the
  // statement with a missing value.
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Reads the integer answer of a pragma such as "PRAGMA user_version".
int64_t pragmaInt(sqlite3* db, const char* pragma) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) != SQLITE_OK) {
    throw Error(sqlite3_errmsg(db));
  }
  int64_t v = 0;
  try {
    // The Stmt lives only inside the try, so its reset runs before sqlite3_finalize on both the
    // normal and the throwing path.
    Stmt st(db, stmt);
    if (st.Step()) v = st.ColInt(0);
  } catch (...) {
    sqlite3_finalize(stmt);
    throw;
  }
  sqlite3_finalize(stmt);
  return v;
}

}  // namespace

struct DB::Impl {
  class Tx;
  class RelaxedSync;

  // Null after Close or after a failed open; conn() turns that into an error instead of passing
  // null to SQLite.
  sqlite3* db = nullptr;
  // Guards db and stmts; held for the whole of every operation.
  std::mutex mu;
  // Keyed by the statement's text, which is always a string literal of this file.
  std::unordered_map<std::string_view, sqlite3_stmt*> stmts;
  // The connection's own synchronous level; whether a relaxed level is in force; whether the
  // operation running now asked for it (any other operation restores the level first).
  int64_t sync_level = 0;
  bool sync_relaxed = false;
  bool relaxed_op = false;

  // Puts the connection back to the synchronous level read at open; a no-op unless RelaxedSync
  // lowered it.
  void restoreSync() {
    if (!sync_relaxed) return;
    execBatch(conn(), "PRAGMA synchronous=" + std::to_string(sync_level));
    sync_relaxed = false;
  }

  ~Impl() { closeConn(); }

  sqlite3* conn() {
    // Reached after DB::Close; every later operation fails with this message.
    if (db == nullptr) throw Error("sql: database is closed");
    return db;
  }

  Stmt Prepare(std::string_view sql) {
    sqlite3* c = conn();
    // The first statement of any operation not run under RelaxedSync brings back full durability,
    // which covers a RelaxedSync whose own restore failed.
    if (sync_relaxed && !relaxed_op) restoreSync();
    auto it = stmts.find(sql);
    // The cached statement is handed out again; the previous user's Stmt destructor has already
    // reset it and cleared its bindings.
    if (it != stmts.end()) return Stmt(c, it->second);
    sqlite3_stmt* stmt = nullptr;
    // SQLITE_PREPARE_PERSISTENT marks the statement as long-lived, since it stays in stmts until
    // the connection closes.
    if (sqlite3_prepare_v3(c, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK) {
      throw Error(sqlite3_errmsg(c));
    }
    stmts.emplace(sql, stmt);
    return Stmt(c, stmt);
  }

  // Counts rows changed by the most recent INSERT, UPDATE or DELETE on this connection, so callers
  // read it right after their own Run.
  int64_t Changes() { return sqlite3_changes64(db); }

  // Returns SQLite's message of a failed close; empty on success.
  std::string closeConn() {
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has unfinalized statements.
    for (auto& [sql, stmt] : stmts) sqlite3_finalize(stmt);
    stmts.clear();
    if (db == nullptr) return {};
    std::string err;
    if (sqlite3_close(db) != SQLITE_OK) {
      err = sqlite3_errmsg(db);
      // sqlite3_close_v2 defers the close until outstanding objects are released, so the handle is
      // given up either way and db is cleared.
      sqlite3_close_v2(db);
    }
    db = nullptr;
    return err;
  }

  std::optional<std::string> shareHead(const std::string& name) {
    auto st = Prepare("SELECT head_snapshot FROM shares WHERE name=?");
    st.Text(1, name);
    // A missing share, a NULL head and an empty head all come back as nullopt.
    if (!st.Step()) return std::nullopt;
    std::string head = st.ColText(0);
    if (head.empty()) return std::nullopt;
    return head;
  }

  std::string aclMode(const std::string& share) {
    auto st = Prepare("SELECT acl_mode FROM shares WHERE name=?");
    st.Text(1, share);
    // A share without a row is treated as legacy, the same default that migration step 2 gives
    // existing shares.
    if (!st.Step()) return "legacy";
    return st.ColText(0);
  }

  // arg, when given, is bound as the single parameter; a null arg is for statements with no
  // parameters.
  std::vector<std::string> queryStrings(std::string_view sql, const std::string* arg) {
    auto st = Prepare(sql);
    if (arg != nullptr) st.Text(1, *arg);
    std::vector<std::string> out;
    while (st.Step()) out.push_back(st.ColText(0));
    return out;
  }

  // The body of AddSnapshot; runs inside the caller's transaction.
  void recordSnapshot(const std::vector<ChunkRef>& chunks, const std::string& id,
                      const std::string& share, const std::string& parent,
                      const std::string& device, const std::string& manifest_hash, int64_t now) {
    // A snapshot id already recorded for this share adds no row and no chunk references, but the
    // head still moves to it below; pushing an earlier id again therefore moves the head back
    // without counting its chunks twice.
    bool exists;
    {
      auto st = Prepare("SELECT 1 FROM snapshots WHERE share=? AND id=?");
      st.Text(1, share).Text(2, id);
      exists = st.Step();
    }
    if (!exists) {
      {
        auto st = Prepare(
            "INSERT INTO snapshots (id, share, parent_id, device_id, created_at, manifest_hash) "
            "VALUES (?,?,?,?,?,?)");
        st.Text(1, id).Text(2, share).NullableText(3, parent).Text(4, device).Int(5, now);
        st.Text(6, manifest_hash).Run();
      }
      // Upserting in key order touches each index page once instead of at random, which is
      // what keeps a push of a hundred thousand chunks fast on a large table.
      std::vector<const ChunkRef*> distinct;
      distinct.reserve(chunks.size());
      std::unordered_set<std::string_view> seen;
      seen.reserve(chunks.size());
      for (const ChunkRef& c : chunks) {
        // Each distinct hash gets one reference per snapshot however often it appears; a
        // duplicate's size is ignored, so the first entry's size is the one stored.
        if (seen.insert(c.hash).second) distinct.push_back(&c);  // the first size wins
      }
      std::sort(distinct.begin(), distinct.end(),
                [](const ChunkRef* a, const ChunkRef* b) { return a->hash < b->hash; });
      auto up = Prepare(
          "INSERT INTO chunks (hash, size, refcount) VALUES (?,?,1) "
          "ON CONFLICT(hash) DO UPDATE SET refcount=refcount+1");
      for (const ChunkRef* c : distinct) {
        up.Text(1, c->hash).Int(2, c->size).Run();
        // Reset lets the same statement run again; the next iteration rebinds both parameters, so
        // the old values are never reused.
        up.Reset();
      }
    }
    // Runs whether or not the snapshot was new; a share with no row is left unchanged because the
    // UPDATE matches nothing.
    auto st = Prepare("UPDATE shares SET head_snapshot=? WHERE name=?");
    st.Text(1, id).Text(2, share).Run();
  }
};

// A write transaction. BEGIN IMMEDIATE takes the write lock up front, so a writer waits out
// another process's transaction through the busy timeout instead of failing to upgrade a read
// snapshot. Anything but Commit() rolls back.
class DB::Impl::Tx {
 public:
  // The caller must already hold Impl::mu; the BEGIN statement goes through Prepare like any
  // other, so it also restores a relaxed synchronous level first.
  explicit Tx(Impl& impl) : impl_(impl) { impl_.Prepare("BEGIN IMMEDIATE").Run(); }
  ~Tx() {
    // A failed COMMIT may leave the transaction open (busy) or already rolled back.
    if (!committed_ && impl_.db != nullptr && sqlite3_get_autocommit(impl_.db) == 0) {
      sqlite3_exec(impl_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  void Commit() {
    impl_.Prepare("COMMIT").Run();
    // Set only after COMMIT succeeds; if COMMIT throws, the destructor still rolls back whatever
    // is left open.
    committed_ = true;
  }

 private:
  Impl& impl_;
  bool committed_ = false;
};

// Deleting an unreferenced chunk row commits without waiting for the disk (synchronous=NORMAL
// in WAL mode), so a sweep over many rows is not bound by one flush per row. Losing such a
// commit to a power cut only brings back a row that nothing references, which the next sweep
// deletes again; the write-ahead log keeps commits in order, so every later durable commit
// (a push, a snapshot deletion) makes the earlier chunk deletions durable too.
class DB::Impl::RelaxedSync {
 public:
  explicit RelaxedSync(Impl& impl) : impl_(impl) {
    impl_.relaxed_op = true;
    // SQLite's synchronous levels above 1 are FULL and EXTRA; a connection already at NORMAL or
    // OFF is left as it is.
    if (impl_.sync_level > 1 && !impl_.sync_relaxed) {
      // Not a cached statement: this pragma takes effect when it is compiled.
      execBatch(impl_.conn(), "PRAGMA synchronous=NORMAL");
      impl_.sync_relaxed = true;
    }
  }
  // Members declared after a RelaxedSync, such as a Tx, are destroyed first, so the transaction
  // has ended before the level is put back.
  ~RelaxedSync() {
    impl_.relaxed_op = false;
    try {
      impl_.restoreSync();
    } catch (const Error&) {
      // Still relaxed: the next operation restores the level before its first statement.
    }
  }
  RelaxedSync(const RelaxedSync&) = delete;
  RelaxedSync& operator=(const RelaxedSync&) = delete;

 private:
  Impl& impl_;
};

namespace {

// Used by migrate, which drives transactions with raw statements instead of Tx because it runs
// before any DB operation.
void rollbackIfOpen(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// existed is true only for a file that had content before this open; a fresh file gets no backup.
void migrate(sqlite3* db, const std::string& path, bool existed) {
  // A negative user_version is treated as 0 below, so every step is applied.
  int64_t version = pragmaInt(db, "PRAGMA user_version");
  if (version > kSchemaVersion) {
    throw Error("hub database is schema version " + std::to_string(version) +
                " but this tarvex supports up to " + std::to_string(kSchemaVersion) +
                " \xe2\x80\x94 upgrade tarvex");
  }
  if (version == kSchemaVersion) return;
  // Copies the database as it stood before any step, replacing an older copy first because VACUUM
  // INTO fails on an existing non-empty target file.
  if (existed) {
    std::string backup = path + ".pre-v2.bak";
    std::remove(backup.c_str());
    try {
      execBatch(db, "VACUUM INTO " + sqlLiteral(backup));
    } catch (const Error& e) {
      throw Wrap("pre-migration backup to " + backup, e);
    }
  }
  // Example: a file at version 1 runs step 2 and then step 3, each in its own transaction, so a
  // failure in step 3 leaves the file at version 2.
  for (int n = static_cast<int>(std::max<int64_t>(version, 0)) + 1; n <= kSchemaVersion; ++n) {
    execBatch(db, "BEGIN IMMEDIATE");
    // Another process opening the same file may have applied this step while we waited for
    // the write lock; applying it twice would fail on the tables it creates.
    int64_t now_version;
    try {
      now_version = pragmaInt(db, "PRAGMA user_version");
    } catch (...) {
      rollbackIfOpen(db);
      throw;
    }
    // Ending the empty transaction releases the write lock before moving to the next step.
    if (now_version >= n) {
      rollbackIfOpen(db);
      continue;
    }
    try {
      execBatch(db, kMigrations[n - 1]);
    } catch (const Error& e) {
      rollbackIfOpen(db);
      throw Wrap("migration to version " + std::to_string(n), e);
    }
    try {
      // Setting user_version inside the same transaction makes the step and its version number
      // commit together or not at all.
      execBatch(db, "PRAGMA user_version = " + std::to_string(n));
    } catch (const Error& e) {
      rollbackIfOpen(db);
      throw Wrap("set user_version " + std::to_string(n), e);
    }
    try {
      execBatch(db, "COMMIT");
    } catch (const Error& e) {
      rollbackIfOpen(db);
      throw Wrap("commit migration " + std::to_string(n), e);
    }
  }
}

}  // namespace

// Returns nullopt for any name not in kRoles; matching is exact, so letter case matters.
std::optional<int> ParseRole(std::string_view name) {
  for (const auto& [role, level] : kRoles) {
    if (role == name) return level;
  }
  return std::nullopt;
}

// Levels without a name come back as "role" followed by the number, so 7 reads as role7.
std::string RoleName(int level) {
  for (const auto& [role, l] : kRoles) {
    if (l == level) return std::string(role);
  }
  return "role" + std::to_string(level);
}

// Example: an editor without reshare may grant nothing; an editor with reshare may grant viewer or
// editor but not admin; an admin without reshare may grant up to admin but only without reshare;
// an owner may grant any level, with or without reshare.
bool MayGrant(int granter_level, bool granter_reshare, int level, bool reshare) {
  // A level outside the viewer-to-owner range cannot be granted by anyone.
  if (level < kViewer || level > kOwner) return false;
  if (granter_level < kEditor) return false;
  if (granter_level < kAdmin && !granter_reshare) return false;
  // Passing on the right to reshare needs that right or the owner level.
  if (reshare && !granter_reshare && granter_level < kOwner) return false;
  return level <= granter_level;
}

std::unique_ptr<DB> DB::Open(const std::string& path) {
  bool existed = false;
  // An empty path and ":memory:" name databases that start empty, so there is nothing to back up.
  if (!path.empty() && path != ":memory:") {
    struct stat st;
    existed = ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
  }
  std::unique_ptr<DB> db(new DB());
  db->impl_ = std::make_unique<Impl>();
  Impl& impl = *db->impl_;
  int rc =
      sqlite3_open_v2(path.c_str(), &impl.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // When open fails without a handle, only the result code can describe the failure.
    std::string msg = impl.db ? sqlite3_errmsg(impl.db) : sqlite3_errstr(rc);
    impl.closeConn();
    throw Error(msg);
  }
  // The timeout is in place before the journal-mode switch, which itself needs a lock.
  sqlite3_busy_timeout(impl.db, 5000);
  // On failure the Impl's destructor closes the connection.
  execBatch(impl.db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;");
  // A page cache large enough for the chunk index of a big push (the default is 2 MiB). It is
  // memory of this connection only and grows only as pages are used.
  execBatch(impl.db, "PRAGMA cache_size=-65536;");
  // Read after the journal-mode switch and kept as the level that restoreSync returns to.
  impl.sync_level = pragmaInt(impl.db, "PRAGMA synchronous");
  // The base tables come before migrate because step 1 reads and rebuilds the snapshots table.
  execBatch(impl.db, kBaseSchema);
  migrate(impl.db, path, existed);
  return db;
}

DB::~DB() = default;

void DB::Close() {
  // After Close the connection is gone, and every later call fails in conn() with a
  // closed-database error.
  std::lock_guard lock(impl_->mu);
  std::string err = impl_->closeConn();
  if (!err.empty()) throw Error(err);
}

void DB::BackupTo(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  // The target must not already be a non-empty file, or SQLite refuses to write it; sqlLiteral
  // quotes the path so that quotes in it cannot end the SQL string.
  execBatch(impl_->conn(), "VACUUM INTO " + sqlLiteral(path));
}

int64_t DB::Count(std::string_view table) {
  bool known = false;
  // Checked before taking the lock, so an unknown name fails without touching the database.
  for (auto t : kCountableTables) known = known || t == table;
  if (!known) throw Error("cannot count rows of unknown table " + Quote(table));
  std::lock_guard lock(impl_->mu);
  // Each allowed name maps to its own literal, so the statement cache keys stay static.
  static const std::unordered_map<std::string_view, std::string_view> kQueries = {
      {"devices", "SELECT COUNT(*) FROM devices"},
      {"shares", "SELECT COUNT(*) FROM shares"},
      {"snapshots", "SELECT COUNT(*) FROM snapshots"},
      {"chunks", "SELECT COUNT(*) FROM chunks"},
  };
  // at() cannot throw here because every name that passed the check above has an entry.
  auto st = impl_->Prepare(kQueries.at(table));
  return st.Step() ? st.ColInt(0) : 0;
}

// ---- Devices, join tokens and bearers ----

void DB::CreateToken(const std::string& hash, int64_t expires_at) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("INSERT INTO tokens (hash, expires_at) VALUES (?,?)");
  // An expiry of 0 is stored as NULL, which RedeemToken reads as never expiring.
  st.Text(1, hash).NullableInt(2, expires_at).Run();
}

bool DB::RedeemToken(const std::string& hash, int64_t now) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare(
      "UPDATE tokens SET used=1 WHERE hash=? AND used=0 AND (expires_at IS NULL OR expires_at > "
      "?)");
  // A single UPDATE both checks and marks the token, so when two devices redeem the same token
  // only one sees a change.
  st.Text(1, hash).Int(2, now).Run();
  // Expiry is strict: a token with expires_at equal to now is already refused.
  return impl_->Changes() == 1;
}

void DB::AddDevice(const std::string& id, const std::string& name, std::string_view pubkey,
                   int64_t now) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare(
      "INSERT INTO devices (id, name, pubkey, last_seen) VALUES (?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, last_seen=excluded.last_seen");
  st.Text(1, id).Text(2, name).Blob(3, pubkey).Int(4, now).Run();
}

void DB::IssueBearer(const std::string& id, const std::string& bearer_hash) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("UPDATE devices SET bearer=? WHERE id=?");
  // Replaces any earlier bearer of the device; an unknown id updates nothing and raises no error.
  st.Text(1, bearer_hash).Text(2, id).Run();
}

std::optional<std::string> DB::DeviceByBearer(const std::string& bearer_hash) {
  // An empty hash never matches, whatever the bearer column holds.
  if (bearer_hash.empty()) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("SELECT id FROM devices WHERE bearer=? AND revoked=0");
  st.Text(1, bearer_hash);
  if (!st.Step()) return std::nullopt;
  return st.ColText(0);
}

void DB::Revoke(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("UPDATE devices SET revoked=1 WHERE id=?");
  st.Text(1, id).Run();
}

std::vector<DeviceRow> DB::Devices() {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare(
      "SELECT id, name, COALESCE(last_seen,0), revoked, principal_id FROM devices ORDER BY name");
  std::vector<DeviceRow> out;
  while (st.Step()) {
    out.push_back(DeviceRow{.id = st.ColText(0),
                            .name = st.ColText(1),
                            .principal = st.ColText(4),
                            .last_seen = st.ColInt(2),
                            .revoked = st.ColBool(3)});
  }
  return out;
}

// ---- Shares, snapshots and chunk references ----

void DB::CreateShare(const std::string& name, const std::string& device, int64_t now) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare(
      "INSERT INTO shares (name, created_by, created_at) VALUES (?,?,?) "
      "ON CONFLICT(name) DO NOTHING");
  st.Text(1, name).Text(2, device).Int(3, now).Run();
}

std::vector<std::string> DB::ShareNames() {
  std::lock_guard lock(impl_->mu);
  return impl_->queryStrings("SELECT name FROM shares", nullptr);
}

std::optional<std::string> DB::ShareHead(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  return impl_->shareHead(name);
}

void DB::AddSnapshot(const std::vector<ChunkRef>& chunks, const std::string& id,
                     const std::string& share, const std::string& parent, const std::string& device,
                     const std::string& manifest_hash, int64_t now) {
  std::lock_guard lock(impl_->mu);
  // One transaction so that the snapshot row, its chunk references and the head move together.
  Impl::Tx tx(*impl_);
  impl_->recordSnapshot(chunks, id, share, parent, device, manifest_hash, now);
  tx.Commit();
}

PushCommit DB::AddSnapshotIfHead(const std::vector<ChunkRef>& chunks, const std::string& id,
                                 const std::string& share, const std::string& parent,
                                 const std::string& device, const std::string& manifest_hash,
                                 int64_t now, const std::string& expected_head,
                                 const std::function<void()>& verify) {
  std::lock_guard lock(impl_->mu);
  Impl::Tx tx(*impl_);
  // A share with no head, or with no row at all, compares as the empty string, so a first push
  // passes an empty expected_head.
  std::string head = impl_->shareHead(share).value_or("");
  // On a mismatch nothing is written and the current head goes back to the caller, whose
  // transaction is rolled back.
  if (head != expected_head) return PushCommit{.committed = false, .head = head};
  // verify runs with the lock held and the write transaction open; if it throws, the transaction
  // rolls back and nothing is recorded.
  if (verify) verify();
  impl_->recordSnapshot(chunks, id, share, parent, device, manifest_hash, now);
  tx.Commit();
  return PushCommit{.committed = true, .head = id};
}

std::vector<SnapInfo> DB::SnapshotLog(const std::string& share, int64_t limit) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare(
      "SELECT id, COALESCE(parent_id,''), device_id, created_at FROM snapshots WHERE share=? "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?");
  st.Text(1, share).Int(2, limit);
  std::vector<SnapInfo> out;
  while (st.Step()) {
    out.push_back(SnapInfo{.id = st.ColText(0),
                           .parent = st.ColText(1),
                           .device = st.ColText(2),
                           .created_at = st.ColInt(3)});
  }
  return out;
}

std::vector<std::string> DB::DeletableSnapshots(const std::string& share, int64_t keep) {
  std::lock_guard lock(impl_->mu);
  std::string head = impl_->shareHead(share).value_or("");
  auto st =
      impl_->Prepare("SELECT id FROM snapshots WHERE share=? ORDER BY created_at DESC, rowid DESC");
  st.Text(1, share);
  std::vector<std::string> out;
  // Example: keep=2 with five snapshots where the head is the oldest returns the third and fourth
  // newest; keep=0 returns everything but the head.
  for (int64_t i = 0; st.Step(); ++i) {
    std::string id = st.ColText(0);
    if (i < keep || id == head) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::map<std::string, int64_t> DB::SnapshotTimestamps(const std::string& share) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("SELECT id, created_at FROM snapshots WHERE share=?");
  st.Text(1, share);
  std::map<std::string, int64_t> out;
  while (st.Step()) out[st.ColText(0)] = st.ColInt(1);
  return out;
}

std::vector<std::string> DB::SnapshotIDs(const std::string& share) {
  std::lock_guard lock(impl_->mu);
  return impl_->queryStrings("SELECT id FROM snapshots WHERE share=?", &share);
}

std::vector<std::string> DB::Heads() {
  std::lock_guard lock(impl_->mu);
  // One entry per share with a head; two shares with the same head give the same id twice.
  return impl_->queryStrings(
      "SELECT head_snapshot FROM shares WHERE head_snapshot IS NOT NULL AND head_snapshot != ''",
      nullptr);
}

void DB::DeleteSnapshot(const std::string& share, const std::string& id,
                        const std::vector<std::string>& chunks) {
  DeleteSnapshot(share, id, chunks, nullptr);
}

void DB::DeleteSnapshot(const std::string& share, const std::string& id,
                        const std::vector<std::string>& chunks,
                        const std::function<void()>& on_orphan) {
  std::lock_guard lock(impl_->mu);
  // The row deletion, the reference decrements and the orphan callback all commit together or not
  // at all.
  Impl::Tx tx(*impl_);
  {
    auto st = impl_->Prepare("DELETE FROM snapshots WHERE share=? AND id=?");
    st.Text(1, share).Text(2, id).Run();
  }
  // Nothing was deleted, so no reference counts change and on_orphan is not called.
  if (impl_->Changes() == 0) {
    tx.Commit();
    return;
  }
  {
    // max(0, ...) keeps counts from going negative; each listed hash is decremented once per
    // occurrence in chunks.
    auto st = impl_->Prepare("UPDATE chunks SET refcount=max(0, refcount-1) WHERE hash=?");
    for (const std::string& hash : chunks) {
      st.Text(1, hash).Run();
      st.Reset();
    }
  }
  if (on_orphan) {
    bool still_recorded;
    {
      // Looks across all shares: the same id may be recorded under several, and on_orphan runs
      // only when none still holds it.
      auto st = impl_->Prepare("SELECT 1 FROM snapshots WHERE id=? LIMIT 1");
      st.Text(1, id);
      still_recorded = st.Step();
    }
    if (!still_recorded) on_orphan();
  }
  tx.Commit();
}

std::vector<std::string> DB::UnreferencedChunks() {
  std::lock_guard lock(impl_->mu);
  // Counts at or below zero mean no snapshot references the chunk.
  return impl_->queryStrings("SELECT hash FROM chunks WHERE refcount<=0", nullptr);
}

bool DB::DeleteChunkRow(const std::string& hash) {
  std::lock_guard lock(impl_->mu);
  Impl::RelaxedSync relaxed(*impl_);
  // The refcount test sits in the DELETE itself, so a chunk referenced again since it was listed
  // is kept.
  auto st = impl_->Prepare("DELETE FROM chunks WHERE hash=? AND refcount<=0");
  st.Text(1, hash).Run();
  return impl_->Changes() > 0;
}

bool DB::DeleteChunkRow(const std::string& hash, const std::function<bool()>& may_delete) {
  std::lock_guard lock(impl_->mu);
  Impl::RelaxedSync relaxed(*impl_);
  // The Tx is declared after RelaxedSync, so it ends before the synchronous level is restored.
  Impl::Tx tx(*impl_);
  {
    auto st = impl_->Prepare("DELETE FROM chunks WHERE hash=? AND refcount<=0");
    st.Text(1, hash).Run();
  }
  // Returning here without Commit lets the Tx destructor roll back the empty transaction.
  if (impl_->Changes() == 0) return false;
  // The row is already gone inside the transaction when may_delete runs; a false answer or an
  // exception rolls the deletion back.
  if (may_delete && !may_delete()) return false;
  tx.Commit();
  return true;
}

std::vector<bool> DB::DeleteSnapshots(const std::vector<SnapshotDeletion>& batch,
                                      const std::function<bool(const std::string&)>& on_orphan) {
  std::lock_guard lock(impl_->mu);
  // The whole batch is one transaction; an exception in any item rolls back every item, while a
  // skipped item only leaves its flag false.
  Impl::Tx tx(*impl_);
  std::vector<bool> deleted(batch.size(), false);
  for (size_t i = 0; i < batch.size(); ++i) {
    const SnapshotDeletion& d = batch[i];
    {
      // Heads are re-checked here, under the write lock: a push may have moved a head back to
      // an older snapshot since the caller chose its candidates.
      auto st = impl_->Prepare(
          "SELECT 1 FROM snapshots WHERE share=? AND id=? "
          "AND NOT EXISTS (SELECT 1 FROM shares WHERE head_snapshot=?)");
      st.Text(1, d.share).Text(2, d.id).Text(3, d.id);
      // Skipped when the snapshot is no longer recorded for this share or when it is the head of
      // any share.
      if (!st.Step()) continue;
    }
    bool orphan;
    {
      auto st = impl_->Prepare("SELECT 1 FROM snapshots WHERE id=? AND share<>? LIMIT 1");
      st.Text(1, d.id).Text(2, d.share);
      // An orphan is an id that no other share records, so after this deletion nothing in the
      // database names it.
      orphan = !st.Step();
    }
    // on_orphan returning false keeps the snapshot and its references.
    if (orphan && on_orphan && !on_orphan(d.id)) continue;
    {
      auto st = impl_->Prepare("DELETE FROM snapshots WHERE share=? AND id=?");
      st.Text(1, d.share).Text(2, d.id).Run();
    }
    auto st = impl_->Prepare("UPDATE chunks SET refcount=max(0, refcount-1) WHERE hash=?");
    for (const std::string& hash : d.chunks) {
      st.Text(1, hash).Run();
      st.Reset();
    }
    // Only items that passed every check and had their rows deleted are reported true, in the
    // order of batch.
    deleted[i] = true;
  }
  tx.Commit();
  return deleted;
}

std::vector<bool> DB::DeleteChunkRows(const std::vector<std::string>& hashes,
                                      const std::function<bool(const std::string&)>& may_delete) {
  std::lock_guard lock(impl_->mu);
  // Relaxed for the reason DeleteChunkRow gives.
  Impl::RelaxedSync relaxed(*impl_);
  Impl::Tx tx(*impl_);
  std::vector<bool> deleted(hashes.size(), false);
  for (size_t i = 0; i < hashes.size(); ++i) {
    {
      auto st = impl_->Prepare("SELECT 1 FROM chunks WHERE hash=? AND refcount<=0");
      st.Text(1, hashes[i]);
      // The count is read again under the write transaction, so a chunk referenced since the
      // caller listed it is skipped.
      if (!st.Step()) continue;
    }
    // may_delete runs before the row is deleted; returning false leaves the row and a false flag.
    if (may_delete && !may_delete(hashes[i])) continue;
    auto st = impl_->Prepare("DELETE FROM chunks WHERE hash=?");
    st.Text(1, hashes[i]).Run();
    deleted[i] = true;
  }
  tx.Commit();
  return deleted;
}

std::vector<SnapshotRef> DB::AllSnapshots() {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("SELECT share, id FROM snapshots");
  std::vector<SnapshotRef> out;
  while (st.Step()) out.push_back(SnapshotRef{.share = st.ColText(0), .id = st.ColText(1)});
  return out;
}

std::vector<ShareStat> DB::ShareStats() {
  std::lock_guard lock(impl_->mu);
  // Each share's snapshot count, member count and latest snapshot time come from correlated
  // subqueries; a share with no snapshots reports updated_at 0.
  auto st = impl_->Prepare(
      "SELECT name, COALESCE(head_snapshot,''), acl_mode, "
      "(SELECT COUNT(*) FROM snapshots s WHERE s.share=shares.name), "
      "(SELECT COUNT(*) FROM members m WHERE m.share=shares.name), "
      "COALESCE((SELECT MAX(created_at) FROM snapshots s WHERE s.share=shares.name),0) "
      "FROM shares ORDER BY name");
  std::vector<ShareStat> out;
  while (st.Step()) {
    out.push_back(ShareStat{.name = st.ColText(0),
                            .head = st.ColText(1),
                            .acl_mode = st.ColText(2),
                            .snapshots = st.ColInt(3),
                            .members = st.ColInt(4),
                            .updated_at = st.ColInt(5)});
  }
  return out;
}

int64_t DB::SumChunkBytes() {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("SELECT SUM(size) FROM chunks");
  return st.Step() ? st.ColInt(0) : 0;  // a NULL sum reads as 0
}

// ---- Access control ----

std::string DB::ACLMode(const std::string& share) {
  std::lock_guard lock(impl_->mu);
  return impl_->aclMode(share);
}

Effective DB::EffectiveMember(const std::string& device, const std::string& share) {
  std::lock_guard lock(impl_->mu);
  std::string principal;
  {
    auto st = impl_->Prepare("SELECT principal_id FROM devices WHERE id=? AND revoked=0");
    st.Text(1, device);
    // An unknown or revoked device gets a default Effective without any look at the share.
    if (!st.Step()) return Effective{};
    principal = st.ColText(0);
  }
  // A legacy share, or a share with no row, gives every active device the owner level with
  // reshare.
  if (impl_->aclMode(share) != "explicit") {
    return Effective{.level = kOwner, .can_reshare = true, .explicit_mode = false};
  }
  auto st =
      impl_->Prepare("SELECT role, can_reshare FROM members WHERE share=? AND principal_id=?");
  st.Text(1, share).Text(2, principal);
  // In explicit mode a principal without a members row gets level 0, below every named role.
  if (!st.Step()) return Effective{.level = 0, .can_reshare = false, .explicit_mode = true};
  return Effective{
      .level = static_cast<int>(st.ColInt(0)), .can_reshare = st.ColBool(1), .explicit_mode = true};
}

bool DB::Writable(const std::string& device, const std::string& share) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("SELECT writable FROM access WHERE device_id=? AND share=?");
  st.Text(1, device).Text(2, share);
  // Without an access row a device may write.
  if (!st.Step()) return true;
  return st.ColBool(0);
}

void DB::SetWritable(const std::string& device, const std::string& share, bool writable) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare(
      "INSERT INTO access (device_id, share, writable) VALUES (?,?,?) "
      "ON CONFLICT(device_id, share) DO UPDATE SET writable=excluded.writable");
  st.Text(1, device).Text(2, share).Int(3, writable ? 1 : 0).Run();
}

std::string DB::DevicePrincipal(const std::string& device) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("SELECT principal_id FROM devices WHERE id=?");
  st.Text(1, device);
  // Unlike EffectiveMember, this also finds revoked devices.
  if (!st.Step()) throw Error("sql: no rows in result set");
  return st.ColText(0);
}

void DB::SetDevicePrincipal(const std::string& device, const std::string& principal) {
  std::lock_guard lock(impl_->mu);
  {
    auto st = impl_->Prepare("UPDATE devices SET principal_id=? WHERE id=?");
    st.Text(1, principal).Text(2, device).Run();
  }
  // SQLite counts a matched row as changed even when the value was already set, so this fails only
  // when no device has the id.
  if (impl_->Changes() == 0) throw Error("no such device " + Quote(device));
}

void DB::EnsurePrincipal(const std::string& id, const std::string& name, int64_t now) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare(
      "INSERT INTO principals (id, name, created_at) VALUES (?,?,?) ON CONFLICT(id) DO NOTHING");
  st.Text(1, id).Text(2, name).Int(3, now).Run();
}

int DB::RoleOf(const std::string& share, const std::string& principal) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("SELECT role FROM members WHERE share=? AND principal_id=?");
  st.Text(1, share).Text(2, principal);
  // 0 means no membership row, the same level EffectiveMember reports for a non-member in explicit
  // mode.
  if (!st.Step()) return 0;
  return static_cast<int>(st.ColInt(0));
}

void DB::SetMember(const std::string& share, const std::string& principal, int level,
                   bool reshare) {
  std::lock_guard lock(impl_->mu);
  // Inserting the member and switching the share to explicit share one transaction, so a share
  // never gains members while still legacy; for a share without a row the member is still stored.
  Impl::Tx tx(*impl_);
  {
    auto st = impl_->Prepare(
        "INSERT INTO members (share, principal_id, role, can_reshare) VALUES (?,?,?,?) "
        "ON CONFLICT(share, principal_id) DO UPDATE SET role=excluded.role, "
        "can_reshare=excluded.can_reshare");
    st.Text(1, share).Text(2, principal).Int(3, level).Int(4, reshare ? 1 : 0).Run();
  }
  {
    auto st = impl_->Prepare("UPDATE shares SET acl_mode='explicit' WHERE name=?");
    st.Text(1, share).Run();
  }
  tx.Commit();
}

void DB::RemoveMember(const std::string& share, const std::string& principal) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare("DELETE FROM members WHERE share=? AND principal_id=?");
  // The share's acl_mode is left as it is, even when this removes its last member.
  st.Text(1, share).Text(2, principal).Run();
}

std::vector<Member> DB::Members(const std::string& share) {
  std::lock_guard lock(impl_->mu);
  auto st = impl_->Prepare(
      "SELECT principal_id, role, can_reshare FROM members WHERE share=? "
      "ORDER BY role DESC, principal_id");
  st.Text(1, share);
  std::vector<Member> out;
  while (st.Step()) {
    out.push_back(Member{.principal = st.ColText(0),
                         .role = static_cast<int>(st.ColInt(1)),
                         .can_reshare = st.ColBool(2)});
  }
  return out;
}

void DB::CreateInvite(const std::string& token_hash, int64_t expires_at,
                      const std::string& principal, const std::string& share, int level,
                      bool reshare) {
  std::lock_guard lock(impl_->mu);
  // The token row carries single use and expiry; the invites row binds the token to a principal,
  // share and role, and both are written or neither is.
  Impl::Tx tx(*impl_);
  {
    auto st = impl_->Prepare("INSERT INTO tokens (hash, expires_at) VALUES (?,?)");
    st.Text(1, token_hash).NullableInt(2, expires_at).Run();
  }
  {
    auto st = impl_->Prepare(
        "INSERT INTO invites (token_hash, principal_id, share, role, can_reshare) "
        "VALUES (?,?,?,?,?)");
    st.Text(1, token_hash).Text(2, principal).Text(3, share).Int(4, level);
    st.Int(5, reshare ? 1 : 0).Run();
  }
  tx.Commit();
}

std::optional<Invite> DB::InviteBinding(const std::string& token_hash) {
  std::lock_guard lock(impl_->mu);
  // The binding is returned whether or not its token was already used or expired.
  auto st = impl_->Prepare(
      "SELECT principal_id, share, role, can_reshare FROM invites WHERE token_hash=?");
  st.Text(1, token_hash);
  if (!st.Step()) return std::nullopt;
  return Invite{.principal = st.ColText(0),
                .share = st.ColText(1),
                .role = static_cast<int>(st.ColInt(2)),
                .can_reshare = st.ColBool(3)};
}

bool DB::RevokeInvite(const std::string& token_hash) {
  std::lock_guard lock(impl_->mu);
  Impl::Tx tx(*impl_);
  {
    // Only an unused token can be revoked; a redeemed one leaves both rows in place and returns
    // false.
    auto st = impl_->Prepare("DELETE FROM tokens WHERE hash=? AND used=0");
    st.Text(1, token_hash).Run();
  }
  if (impl_->Changes() == 0) return false;
  {
    // The binding goes only after the token row is gone, inside the same transaction.
    auto st = impl_->Prepare("DELETE FROM invites WHERE token_hash=?");
    st.Text(1, token_hash).Run();
  }
  tx.Commit();
  return true;
}

}  // namespace tarvex::meta
