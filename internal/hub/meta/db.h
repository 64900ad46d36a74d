// The hub's metadata store: one SQLite database file holding devices, join and invite tokens,
// shares, snapshots, chunk reference counts, principals, role grants and write flags.
//
// Thread safety: a DB is one SQLite connection behind a mutex. Every operation may be called
// from any thread; operations of one process are serialised. Multi-statement operations run in
// one transaction that is rolled back on every early exit. Several processes may open the same
// file; SQLite's locking with a 5,000 ms busy timeout arbitrates. Every write is on disk when it
// returns, except the deletion of an unreferenced chunk row: it is made durable by the next
// durable write, and losing it only brings back a row that nothing references.
//
// Errors: every failure throws tarvex::Error carrying SQLite's message unchanged (migrations add
// context). Missing rows are not failures: each operation documents its answer for them.
//
// Callbacks (verify, on_orphan, may_delete) run inside a write transaction while the DB's mutex
// is held: they must not call back into the same DB.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tarvex::meta {

// Role levels.
inline constexpr int kViewer = 10;
inline constexpr int kEditor = 20;
inline constexpr int kAdmin = 30;
inline constexpr int kOwner = 40;

// ParseRole: exact, case-sensitive lookup of "viewer", "editor", "admin", "owner".
std::optional<int> ParseRole(std::string_view name);
// RoleName: the name of a known level, else "role%d".
std::string RoleName(int level);
// MayGrant: the grant rule (granter level and re-share right, target level and re-share right).
bool MayGrant(int granter_level, bool granter_reshare, int level, bool reshare);

struct ChunkRef {
  std::string hash;
  int64_t size = 0;
};

struct SnapshotRef {
  std::string share;
  std::string id;
};

struct SnapInfo {
  std::string id;
  std::string parent;  // empty when none
  std::string device;
  int64_t created_at = 0;
};

struct ShareStat {
  std::string name;
  std::string head;  // empty when none
  std::string acl_mode;
  int64_t snapshots = 0;
  int64_t members = 0;
  int64_t updated_at = 0;
};

struct DeviceRow {
  std::string id;
  std::string name;
  std::string principal;
  int64_t last_seen = 0;
  bool revoked = false;
};

struct Member {
  std::string principal;
  int role = 0;
  bool can_reshare = false;
};

struct Invite {
  std::string principal;
  std::string share;
  int role = 0;
  bool can_reshare = false;
};

// The outcome of AddSnapshotIfHead: committed, or refused with the share's current head.
struct PushCommit {
  bool committed = false;
  std::string head;  // the new head when committed, else the current head (empty when none)
};

struct Effective {
  int level = 0;
  bool can_reshare = false;
  bool explicit_mode = false;
};

class DB {
 public:
  // Opens (creating when missing) and migrates the database at `path` (a file path, ":memory:"
  // or empty). Never returns a handle below the current schema version.
  static std::unique_ptr<DB> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  void Close();
  void BackupTo(const std::string& path);
  int64_t Count(std::string_view table);

  // Devices, join tokens and bearers.
  void CreateToken(const std::string& hash, int64_t expires_at);  // 0 = never expires
  bool RedeemToken(const std::string& hash, int64_t now);
  void AddDevice(const std::string& id, const std::string& name, std::string_view pubkey,
                 int64_t now);
  void IssueBearer(const std::string& id, const std::string& bearer_hash);
  std::optional<std::string> DeviceByBearer(const std::string& bearer_hash);
  void Revoke(const std::string& id);
  std::vector<DeviceRow> Devices();

  // Shares, snapshots and chunk references.
  void CreateShare(const std::string& name, const std::string& device, int64_t now);
  std::vector<std::string> ShareNames();
  std::optional<std::string> ShareHead(const std::string& name);  // nullopt: no head
  void AddSnapshot(const std::vector<ChunkRef>& chunks, const std::string& id,
                   const std::string& share, const std::string& parent, const std::string& device,
                   const std::string& manifest_hash, int64_t now);
  // AddSnapshotIfHead records like AddSnapshot, but only while the share's head (empty when
  // none) still equals expected_head, and only if verify() returns inside the same write
  // transaction. Because verify runs under SQLite's write lock, blob checks made there are
  // ordered against a garbage collector that deletes blobs under that lock, in any process.
  PushCommit AddSnapshotIfHead(const std::vector<ChunkRef>& chunks, const std::string& id,
                               const std::string& share, const std::string& parent,
                               const std::string& device, const std::string& manifest_hash,
                               int64_t now, const std::string& expected_head,
                               const std::function<void()>& verify);
  std::vector<SnapInfo> SnapshotLog(const std::string& share, int64_t limit);
  std::vector<std::string> DeletableSnapshots(const std::string& share, int64_t keep);
  std::map<std::string, int64_t> SnapshotTimestamps(const std::string& share);
  std::vector<std::string> SnapshotIDs(const std::string& share);
  std::vector<std::string> Heads();
  void DeleteSnapshot(const std::string& share, const std::string& id,
                      const std::vector<std::string>& chunks);
  // As above; when the row was deleted and no share still records this id, on_orphan() runs
  // before the commit (a throw rolls everything back), so the manifest blob can be removed
  // while no push can record the id again.
  void DeleteSnapshot(const std::string& share, const std::string& id,
                      const std::vector<std::string>& chunks,
                      const std::function<void()>& on_orphan);
  std::vector<std::string> UnreferencedChunks();
  bool DeleteChunkRow(const std::string& hash);
  // As above, but may_delete() runs under the write lock once the row is gone (to delete the
  // blob file): false or a throw rolls the deletion back. A push that re-checks its blobs in
  // its own write transaction therefore never records a chunk whose blob is being removed.
  bool DeleteChunkRow(const std::string& hash, const std::function<bool()>& may_delete);
  // Garbage collection in batches, one write transaction (one flush to disk) per call; a throw
  // rolls the whole batch back. DeleteSnapshots deletes each listed (share, id) row that exists
  // and whose id is no share's head at that moment, lowering its chunks' counts as DeleteSnapshot
  // does; when no other row records the id, on_orphan(id) is asked first (to take the manifest
  // blob away) and false keeps the row. DeleteChunkRows deletes each listed chunk row whose
  // count is still 0 or less once may_delete(hash) agrees. Both answer, per entry, whether its
  // row was deleted.
  struct SnapshotDeletion {
    std::string share;
    std::string id;
    std::vector<std::string> chunks;
  };
  std::vector<bool> DeleteSnapshots(const std::vector<SnapshotDeletion>& batch,
                                    const std::function<bool(const std::string& id)>& on_orphan);
  std::vector<bool> DeleteChunkRows(const std::vector<std::string>& hashes,
                                    const std::function<bool(const std::string& hash)>& may_delete);
  std::vector<SnapshotRef> AllSnapshots();
  std::vector<ShareStat> ShareStats();
  int64_t SumChunkBytes();

  // Access control.
  std::string ACLMode(const std::string& share);
  Effective EffectiveMember(const std::string& device, const std::string& share);
  bool Writable(const std::string& device, const std::string& share);
  void SetWritable(const std::string& device, const std::string& share, bool writable);
  std::string DevicePrincipal(const std::string& device);
  void SetDevicePrincipal(const std::string& device, const std::string& principal);
  void EnsurePrincipal(const std::string& id, const std::string& name, int64_t now);
  int RoleOf(const std::string& share, const std::string& principal);
  void SetMember(const std::string& share, const std::string& principal, int level, bool reshare);
  void RemoveMember(const std::string& share, const std::string& principal);
  std::vector<Member> Members(const std::string& share);
  void CreateInvite(const std::string& token_hash, int64_t expires_at, const std::string& principal,
                    const std::string& share, int level, bool reshare);
  std::optional<Invite> InviteBinding(const std::string& token_hash);
  bool RevokeInvite(const std::string& token_hash);

 private:
  DB() = default;
  // Implementation details (prepared-statement cache, transaction guard) live in db.cpp.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::meta
