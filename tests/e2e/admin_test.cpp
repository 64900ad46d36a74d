// The administration commands and the command tree, driven through the real binary.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "tests/support/client.h"
#include "tests/support/run.h"

namespace tarvex {
namespace {

using testsupport::Run;
using testsupport::RunResult;
using testsupport::TempDir;

// Runs the hub binary at the path given by TARVEX_HUB_BIN with exactly the arguments given, and
// hands back its exit status and captured output.
RunResult hub(const std::vector<std::string>& args, testsupport::RunOptions options = {}) {
  return Run(TARVEX_HUB_BIN, args, options);
}

// Reads and writes a database the binary created, behind the binary's back.
class Sql {
 public:
  explicit Sql(const std::string& path) {
    // The database is opened without SQLITE_OPEN_CREATE, so the binary must already have created
    // it; this is why tests run a harmless command such as "device ls" before constructing an Sql.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open " + path + ": " + sqlite3_errmsg(db_));
    }
  }
  ~Sql() { sqlite3_close(db_); }

  // Runs every semicolon-separated statement in the string in turn, so one call can hold several
  // INSERTs. Any failure throws with the statement text and SQLite's message, or "?" when SQLite
  // gives none.
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg != nullptr ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // Every row of a query, columns joined by '|', NULL written as "NULL".
  std::vector<std::string> Rows(const std::string& sql) {
    // Integer columns come back through sqlite3_column_text as their decimal text. For example,
    // the row (1714555800, 0) becomes "1714555800|0".
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += '|';
        const unsigned char* text = sqlite3_column_text(st, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Hashes the token and returns the digest as hex. The tests look up tokens rows by this value, the
// column the binary fills when it mints a token.
std::string sha256Hex(const std::string& s) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return Hex(digest, sizeof digest);
}

// True when stat succeeds. Tests use it to prove a failing command never created the data
// directory.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One data directory per test, created by the binary itself on first use.
class AdminTest : public ::testing::Test {
 protected:
  std::string data() const { return tmp_.path() + "/data"; }
  std::string dbPath() const { return data() + "/tarvex-hub.db"; }

  // Runs a data-directory command against this test's directory.
  RunResult cmd(std::vector<std::string> args, testsupport::RunOptions options = {}) {
    args.push_back("--data");
    args.push_back(data());
    return hub(args, options);
  }

  // Runs a command that must succeed and returns its standard output.
  std::string ok(std::vector<std::string> args, testsupport::RunOptions options = {}) {
    // EXPECT rather than ASSERT lets the test go on and still return stdout when the command
    // fails.
    RunResult r = cmd(std::move(args), options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  // Devices enrolled by hand: two with plain names, one with accented and wide characters that
  // is revoked, belongs to team-a and has no stored last-seen time.
  void addDevices() {
    // The first run creates the data directory and database so the schema exists for the INSERTs
    // below. The first two rows leave principal_id unset, and the listings later show them under
    // owner.
    ok({"device", "ls"});
    Sql sql(dbPath());
    sql.Exec(
        "INSERT INTO devices (id, name, pubkey, last_seen, revoked) VALUES "
        "('0123456789abcdef', 'laptop', x'00', 1714555800, 0),"
        "('1111222233334444', 'desk', x'01', 1700000000, 0);"
        "INSERT INTO devices (id, name, pubkey, last_seen, revoked, principal_id) VALUES "
        "('fedcba9876543210', 'Zoë’s 電話', x'02', NULL, 1, 'team-a');");
  }

  // A fresh temporary directory per test, so no state leaks between tests.
  TempDir tmp_;
};

// A failure must be exit status 1, an empty stdout, and exactly one stderr line of the form
// "error: <message>".
void expectFailure(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + message + "\n");
}

TEST(CommandTreeTest, VersionPrintsNameAndVersion) {
  // Extra positional arguments after "version" are ignored rather than rejected.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "a", "b"}}) {
    RunResult r = hub(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tarvex-hub v2.2.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandTreeTest, ParserErrorsAreOneErrorLineWithoutUsage) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  // Each case fails during parsing: an unknown command or flag, a flag missing its value, or a
  // value that does not parse for its type.
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"--bogus"},
      {"version", "--bogus"},
      {"revoke", "--bogus", "d1", "--data", data},
      {"member", "bogus"},
      {"member", "set", "--nope", "docs", "alice", "editor", "--data", data},
      {"token", "--ttl", "tomorrow", "--data", data},
      {"token", "--data"},
      {"readonly", "--rw=maybe", "d1", "docs", "--data", data},
  };
  for (const auto& args : cases) {
    RunResult r = hub(args);
    SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args[1] : ""));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // This ASSERT guarantees err is non-empty, so size() - 1 below cannot wrap around. The find
    // check then proves the only newline is the last character.
    ASSERT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos);
  }
  // No case created the data directory, so parsing errors are reported before anything touches
  // disk.
  EXPECT_FALSE(exists(data));
}

TEST(CommandTreeTest, ArgumentCountIsCheckedBeforeAnyAction) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"revoke"}, "accepts 1 arg(s), received 0"},
      {{"revoke", "d1", "d2"}, "accepts 1 arg(s), received 2"},
      {{"readonly", "d1"}, "accepts 2 arg(s), received 1"},
      {{"member", "set", "docs", "alice"}, "accepts 3 arg(s), received 2"},
      {{"member", "rm", "docs", "alice", "bob"}, "accepts 2 arg(s), received 3"},
      {{"member", "list"}, "accepts 1 arg(s), received 0"},
      {{"principal", "d1", "team-a", "x"}, "accepts 2 arg(s), received 3"},
  };
  // Each case is copied by value so the --data flags can be appended without touching the const
  // table.
  for (Case c : cases) {
    SCOPED_TRACE(c.message);
    c.args.push_back("--data");
    c.args.push_back(data);
    expectFailure(hub(c.args), c.message);
  }
  // Wrong argument counts are also rejected before the data directory is created.
  EXPECT_FALSE(exists(data));
}

TEST(CommandTreeTest, HelpGoesToStandardOutput) {
  // With no arguments at all, the root help goes to stdout with status 0 rather than being treated
  // as an error.
  RunResult root = hub({});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.err, "");
  EXPECT_TRUE(root.out.starts_with("🛰️  tarvex hub server\n")) << root.out;
  // Subcommands are listed in registration order.
  size_t last = 0;
  for (const char* name :
       {"version", "token", "readonly", "revoke", "member", "principal", "device", "share"}) {
    // The pattern "\n  <name> " matches only an indented entry in the command list. The strict
    // EXPECT_GT below checks each name appears after the previous one.
    size_t at = root.out.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }

  // The help subcommand, -h and --help must all produce the same member set help.
  const std::vector<std::vector<std::string>> member_set_help = {
      {"help", "member", "set"}, {"member", "set", "-h"}, {"member", "set", "--help"}};
  for (const auto& args : member_set_help) {
    RunResult r = hub(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("tarvex-hub member set [OPTIONS] <share> <principal> "
                         "<viewer|editor|admin|owner>"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("--reshare"), std::string::npos);
  }

  // Groups called alone show their own help.
  for (const char* group : {"member", "device", "share"}) {
    RunResult r = hub({group});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("tarvex-hub ") + group), std::string::npos) << r.out;
  }
  // An unknown help topic is an ordinary one-line error with status 1.
  expectFailure(hub({"help", "nope"}), "unknown help topic \"nope\" for \"tarvex-hub\"");
}

TEST_F(AdminTest, TokenPrintsOnlyTheTokenAndStoresItsHash) {
  // A nested directory that does not exist yet is created, with mode 0755.
  const std::string nested = tmp_.path() + "/a/b/data";
  // With no umask the directories show the mode the binary asked for.
  struct UmaskGuard {
    mode_t old = ::umask(0);
    ~UmaskGuard() { ::umask(old); }
  } umask_guard;
  std::vector<std::string> tokens;
  // The second pass runs against the directory the first pass created, checking that an existing
  // data directory is reused and that tokens differ.
  for (int i = 0; i < 2; ++i) {
    // The run is bracketed by two clock readings, so a 24h (86400 s) expiry must fall between
    // before + 86400 and after + 86400.
    int64_t before = NowUnix();
    RunResult r = hub({"token", "--ttl", "24h", "--data", nested});
    int64_t after = NowUnix();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // stdout must be exactly 32 lowercase hex characters and a newline, with nothing else printed.
    ASSERT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{32}\n"))) << r.out;
    std::string token = r.out.substr(0, 32);
    tokens.push_back(token);

    Sql sql(nested + "/tarvex-hub.db");
    auto rows =
        sql.Rows("SELECT expires_at, used FROM tokens WHERE hash='" + sha256Hex(token) + "'");
    ASSERT_EQ(rows.size(), 1u);
    // The expires_at column is the text before '|'; the remainder "|0" shows the token starts
    // unused.
    int64_t expiry = std::stoll(rows[0].substr(0, rows[0].find('|')));
    EXPECT_GE(expiry - 86400, before);
    EXPECT_LE(expiry - 86400, after);
    EXPECT_EQ(rows[0].substr(rows[0].find('|')), "|0");
  }
  EXPECT_NE(tokens[0], tokens[1]);
  struct stat st;
  for (const char* dir : {"a", "a/b", "a/b/data"}) {
    ASSERT_EQ(::stat((tmp_.path() + "/" + dir).c_str(), &st), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits too, so any of those being set also
    // fails the check.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }

  // Windows of zero or less mint tokens that are already expired, never ones without expiry.
  int64_t now = NowUnix();
  for (const std::string& ttl :
       std::vector<std::string>{"0", "-1h30m", "-" + std::to_string(now) + "s"}) {
    RunResult r = cmd({"token", "--ttl", ttl});
    ASSERT_EQ(r.status, 0) << r.err;
    Sql sql(dbPath());
    auto rows = sql.Rows("SELECT expires_at FROM tokens WHERE hash='" +
                         sha256Hex(r.out.substr(0, 32)) + "'");
    ASSERT_EQ(rows.size(), 1u) << ttl;
    EXPECT_NE(rows[0], "NULL") << ttl;
    EXPECT_LE(std::stoll(rows[0]), NowUnix()) << ttl;
  }
}

TEST_F(AdminTest, DataDirectoryThatCannotBeCreatedFails) {
  // Creates the database file so that the path below runs through a regular file.
  ok({"device", "ls"});
  // A regular file where the directory should be.
  RunResult r = hub({"token", "--data", dbPath() + "/sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: mkdir ")) << r.err;
}

TEST_F(AdminTest, RevokeMarksTheDeviceAndAcceptsUnknownIds) {
  addDevices();
  // Revoking twice gives the same output both times, so revoke succeeds on a device that is
  // already revoked.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ok({"revoke", "0123456789abcdef"}), "revoked 0123456789abcdef\n");
  EXPECT_EQ(ok({"revoke", "nope"}), "revoked nope\n");
  Sql sql(dbPath());
  // Only laptop was newly revoked; fedcba9876543210 was inserted already revoked, and the unknown
  // id added no row.
  EXPECT_EQ(sql.Rows("SELECT id FROM devices WHERE revoked=1 ORDER BY id"),
            (std::vector<std::string>{"0123456789abcdef", "fedcba9876543210"}));
}

TEST_F(AdminTest, ReadonlyStoresTheWriteFlag) {
  EXPECT_EQ(ok({"readonly", "d1", "docs"}), "device d1 is now read-only on docs\n");
  Sql sql(dbPath());
  EXPECT_EQ(sql.Rows("SELECT device_id, share, writable FROM access"),
            std::vector<std::string>{"d1|docs|0"});
  EXPECT_EQ(ok({"readonly", "--rw", "d1", "docs"}), "device d1 is now read-write on docs\n");
  // The --rw run updates the existing (d1, docs) row in place instead of adding a second one.
  EXPECT_EQ(sql.Rows("SELECT device_id, share, writable FROM access"),
            std::vector<std::string>{"d1|docs|1"});
}

TEST_F(AdminTest, MemberSetRmAndList) {
  // Role names are case-sensitive, and a bad one touches nothing on disk.
  expectFailure(cmd({"member", "set", "docs", "alice", "Editor"}),
                "unknown role \"Editor\" (want viewer|editor|admin|owner)");
  // The role is checked before the data directory is opened or created.
  EXPECT_FALSE(exists(data()));

  // A share with no member rows is reported as legacy.
  EXPECT_EQ(ok({"member", "list", "docs"}),
            "docs is a legacy share (every device is an implicit owner)\n");

  EXPECT_EQ(ok({"member", "set", "--reshare", "docs", "alice", "editor"}),
            "alice is now editor on docs (share now uses explicit ACLs)\n");
  ok({"member", "set", "docs", "carol", "viewer"});
  ok({"member", "set", "docs", "bob", "owner"});
  ok({"member", "set", "docs", "ünïcode", "viewer"});
  ok({"member", "set", "docs", "a-principal-id-longer-than-20", "viewer"});
  ok({"member", "set", "docs", "zed", "viewer"});
  // Setting again replaces the role and the reshare bit.
  ok({"member", "set", "docs", "zed", "admin"});
  // Rows are grouped by role, from owner down to viewer, and by byte order of name within a role.
  // Names are padded to 20 columns, and a longer name is followed by a single space. "+s" marks
  // reshare, which only alice was given.
  EXPECT_EQ(ok({"member", "list", "docs"}),
            "bob                  owner\n"
            "zed                  admin\n"
            "alice                editor +s\n"
            "a-principal-id-longer-than-20 viewer\n"
            "carol                viewer\n"
            "ünïcode              viewer\n");

  // Removing a principal that has no membership still succeeds with the same message.
  EXPECT_EQ(ok({"member", "rm", "docs", "nobody"}), "removed nobody from docs\n");
  for (const char* p :
       {"bob", "zed", "alice", "a-principal-id-longer-than-20", "carol", "ünïcode"}) {
    EXPECT_EQ(ok({"member", "rm", "docs", p}), std::string("removed ") + p + " from docs\n");
  }
  // Once the last member is removed, the share is reported as legacy again.
  EXPECT_EQ(ok({"member", "list", "docs"}),
            "docs is a legacy share (every device is an implicit owner)\n");
}

TEST_F(AdminTest, MemberListNamesLevelsOutsideTheRoleTable) {
  ok({"member", "set", "docs", "alice", "viewer"});
  // Roles are stored as integers. A value outside the known roles is listed as "role" followed by
  // the raw number rather than rejected.
  Sql(dbPath()).Exec("UPDATE members SET role=25");
  EXPECT_EQ(ok({"member", "list", "docs"}), "alice                role25\n");
}

TEST_F(AdminTest, PrincipalAssignsDevicesAndKeepsTheFirstName) {
  addDevices();
  EXPECT_EQ(ok({"principal", "0123456789abcdef", "team-a"}),
            "device 0123456789abcdef now belongs to principal team-a\n");
  // The principal team-a already exists, so --name is ignored and the name given when it was
  // created stays.
  EXPECT_EQ(ok({"principal", "--name", "Other", "1111222233334444", "team-a"}),
            "device 1111222233334444 now belongs to principal team-a\n");
  EXPECT_EQ(ok({"principal", "--name", "Team B", "1111222233334444", "team-b"}),
            "device 1111222233334444 now belongs to principal team-b\n");

  // The failing call still leaves a team-c principal row, as the principals query below expects.
  expectFailure(cmd({"principal", "nodev", "team-c"}), "no such device \"nodev\"");

  Sql sql(dbPath());
  EXPECT_EQ(
      sql.Rows("SELECT id, name FROM principals ORDER BY id"),
      (std::vector<std::string>{"owner|owner", "team-a|team-a", "team-b|Team B", "team-c|team-c"}));
  // fedcba9876543210 keeps the team-a set by addDevices, since no command touched it.
  EXPECT_EQ(sql.Rows("SELECT id, principal_id FROM devices ORDER BY id"),
            (std::vector<std::string>{"0123456789abcdef|team-a", "1111222233334444|team-b",
                                      "fedcba9876543210|team-a"}));
}

TEST_F(AdminTest, ListingsOfAnEmptyHub) {
  for (const char* group : {"device", "share"}) {
    // Plain listings of an empty hub print nothing, while --json prints an empty array.
    EXPECT_EQ(ok({group, "ls"}), "");
    EXPECT_EQ(ok({group, "ls", "--json"}), "[]\n");
  }
}

TEST_F(AdminTest, OutputThatCannotBeWrittenIsAnError) {
  ok({"device", "ls"});
  for (const char* args : {"share ls --json", "device ls --json", "token"}) {
    // The script receives the binary path as $0 and the data directory as $1, so those paths need
    // no quoting inside it. Writes to /dev/full fail with ENOSPC, and the binary must report that
    // with status 1.
    RunResult r = testsupport::Run(
        "/bin/sh", {"-c", std::string("\"$0\" ") + args + " --data \"$1\" >/dev/full",
                    TARVEX_HUB_BIN, data()});
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "error: write standard output: No space left on device\n") << args;
  }
}

TEST_F(AdminTest, DeviceListing) {
  addDevices();
  // Times are UTC whatever the local zone.
  testsupport::RunOptions eastern{.env = {{"TZ", "America/New_York"}}};
  // Ids are cut to 12 characters, and names are padded to 20 by code point, so the wide characters
  // get as much padding as narrow ones. A NULL last_seen prints "never", and revoked devices get a
  // suffix. Despite TZ, 1700000000 prints as 2023-11-14T22:13:20Z.
  EXPECT_EQ(ok({"device", "ls"}, eastern),
            "fedcba987654 Zoë’s 電話             team-a               never [revoked]\n"
            "111122223333 desk                 owner                2023-11-14T22:13:20Z\n"
            "0123456789ab laptop               owner                2024-05-01T09:30:00Z\n");
  // In JSON the full id is kept, and a NULL last_seen becomes 0.
  EXPECT_EQ(ok({"device", "ls", "--json"}, eastern),
            R"([
  {
    "id": "fedcba9876543210",
    "name": "Zoë’s 電話",
    "principal": "team-a",
    "last_seen": 0,
    "revoked": true
  },
  {
    "id": "1111222233334444",
    "name": "desk",
    "principal": "owner",
    "last_seen": 1700000000,
    "revoked": false
  },
  {
    "id": "0123456789abcdef",
    "name": "laptop",
    "principal": "owner",
    "last_seen": 1714555800,
    "revoked": false
  }
]
)");
}

TEST_F(AdminTest, ShareListing) {
  addDevices();
  // Docs' head is this 64-character id, whose snapshot is the newer of the two inserted below.
  const std::string head(64, 'a');
  ok({"member", "set", "docs", "alice", "editor"});  // before the share exists: stays legacy
  {
    Sql sql(dbPath());
    sql.Exec(
        "INSERT INTO shares (name, head_snapshot, created_by, created_at) VALUES "
        "('docs', '" +
        head +
        "', 'd', 1),"
        "('empty', NULL, 'd', 1),"
        "('café', NULL, 'd', 1),"
        "('a-share-name-longer-than-thirty-chars', NULL, 'd', 1);"
        "INSERT INTO snapshots (share, id, parent_id, device_id, created_at, manifest_hash) VALUES "
        "('docs', '" +
        std::string(64, 'b') +
        "', NULL, 'd', 1714555000, 'b'),"
        "('docs', '" +
        head + "', NULL, 'd', 1714555800, 'a');");
  }
  // This membership is added after the share row exists, making docs explicit. Alice's earlier row
  // is still counted, giving members=2.
  ok({"member", "set", "docs", "bob", "viewer"});  // now the share turns explicit

  testsupport::RunOptions eastern{.env = {{"TZ", "America/New_York"}}};
  // Shares are sorted by byte order of name, and names are padded to 30 columns by code point, so
  // café gets one space more than empty. The head is cut to 12 characters. updated_at comes from
  // the head snapshot's 1714555800, not the older 1714555000.
  EXPECT_EQ(
      ok({"share", "ls"}, eastern),
      "a-share-name-longer-than-thirty-chars              legacy   snaps=0    members=0   never\n"
      "café                                        legacy   snaps=0    members=0   never\n"
      "docs                           aaaaaaaaaaaa explicit snaps=2    members=2   "
      "2024-05-01T09:30:00Z\n"
      "empty                                       legacy   snaps=0    members=0   never\n");
  // In JSON, a share without a head has an empty string for head and 0 for updated_at.
  EXPECT_EQ(ok({"share", "ls", "--json"}, eastern),
            R"([
  {
    "name": "a-share-name-longer-than-thirty-chars",
    "head": "",
    "acl_mode": "legacy",
    "snapshots": 0,
    "members": 0,
    "updated_at": 0
  },
  {
    "name": "café",
    "head": "",
    "acl_mode": "legacy",
    "snapshots": 0,
    "members": 0,
    "updated_at": 0
  },
  {
    "name": "docs",
    "head": ")" +
                head + R"(",
    "acl_mode": "explicit",
    "snapshots": 2,
    "members": 2,
    "updated_at": 1714555800
  },
  {
    "name": "empty",
    "head": "",
    "acl_mode": "legacy",
    "snapshots": 0,
    "members": 0,
    "updated_at": 0
  }
]
)");
}

}  // namespace
}  // namespace tarvex
