// fsck: re-hashes every blob against its key, then checks that every recorded snapshot still
// has its manifest and every chunk the manifest lists.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "cmd/tarvex-hub/maintenance.h"
#include "internal/base/error.h"
#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/meta/db.h"
#include "pkg/proto/json.h"

namespace tarvex::cmd {

namespace {

constexpr size_t kReadBuffer = 1 << 20;

// got holds the computed hash, or "read-error" when the blob could not be read.
struct CorruptEntry {
  std::string hash;
  std::string got;
};

// missing holds the manifest id alone when the manifest is absent or unreadable. Otherwise it
// holds each listed chunk that is not present.
struct DanglingEntry {
  std::string share;
  std::string id;
  std::vector<std::string> missing;
};

// The content hash of the blob stored under key, read through the store by key (so a file lying
// outside its shard is not the one read). Streams through a fixed buffer.
std::string hashStored(blobstore::Store& store, const std::string& key, std::vector<char>& buf) {
  auto r = store.OpenRead(key);
  chunk::Hasher h;
  // Reads until Read returns 0. runFsck compares the digest with the key the blob is stored under.
  for (size_t n; (n = r->Read(buf.data(), buf.size())) > 0;) h.Update(buf.data(), n);
  return h.HexDigest();
}

bool present(blobstore::Store& store, const std::string& key) {
  try {
    return store.Has(key);
  } catch (const std::exception&) {
    return false;  // an unreadable blob is as good as missing
  }
}

std::vector<DanglingEntry> checkDangling(meta::DB& db, blobstore::Store& store) {
  std::vector<DanglingEntry> out;
  for (const auto& s : db.AllSnapshots()) {
    std::vector<std::string> missing;
    // A snapshot's manifest is stored under the snapshot id, so its absence is reported without
    // reading any chunks.
    if (!present(store, s.id)) {
      missing.push_back(s.id);
    } else {
      try {
        for (const auto& c : manifestChunks(store, s.id)) {
          if (!present(store, c)) missing.push_back(c);
        }
      } catch (const blobstore::BlobNotFound&) {
        // A manifest that vanishes between the Has check and the read is reported like an absent
        // one, replacing any chunks gathered so far.
        missing = {s.id};
      }
    }
    if (!missing.empty()) out.push_back({s.share, s.id, std::move(missing)});
  }
  return out;
}

std::string resultJSON(int64_t scanned, const std::vector<CorruptEntry>& corrupt,
                       const std::vector<DanglingEntry>& dangling) {
  proto::JsonWriter w(2);
  w.BeginObject();
  w.Key("scanned");
  w.Int(scanned);
  w.Key("corrupt");
  // Empty lists are written as null, not as an empty array. The dangling field follows the same
  // rule.
  if (corrupt.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : corrupt) {
      w.BeginObject();
      w.Key("hash");
      w.String(c.hash);
      w.Key("got");
      w.String(c.got);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("dangling");
  if (dangling.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : dangling) {
      w.BeginObject();
      w.Key("share");
      w.String(d.share);
      w.Key("id");
      w.String(d.id);
      w.Key("missing");
      w.BeginArray();
      for (const auto& m : d.missing) w.String(m);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

void runFsck(const std::string& data, bool json) {
  auto store = blobstore::Disk::NewDisk(data + "/blobs");
  int64_t scanned = 0;
  std::vector<CorruptEntry> corrupt;
  std::vector<char> buf(kReadBuffer);
  // Walk calls this once per stored key. A read failure returns early and skips the hash
  // comparison.
  store->Walk([&](const std::string& key) {
    ++scanned;
    std::string got;
    try {
      got = hashStored(*store, key, buf);
    } catch (const std::exception& e) {
      if (!json) WriteStdout("read error " + key + ": " + e.what() + "\n");
      corrupt.push_back({key, "read-error"});
      return;
    }
    // A blob whose content no longer hashes to its key is recorded with the hash actually
    // computed.
    if (got != key) {
      if (!json) WriteStdout("CORRUPTION " + key + ": got " + got + "\n");
      corrupt.push_back({key, got});
    }
  });

  // The database is opened only after the blob scan, and only the dangling check uses it.
  auto db = openDB(data);
  std::vector<DanglingEntry> dangling = checkDangling(*db, *store);

  if (json) {
    WriteStdout(resultJSON(scanned, corrupt, dangling) + "\n");
  } else {
    std::string text;
    for (const auto& d : dangling) {
      // Shows only the first 12 characters of the snapshot id and the first missing item. For
      // example, 3 missing items print the first one followed by "(+2 more)".
      text += "⚠️  DANGLING snapshot " + d.share + "/" + d.id.substr(0, 12) + ": missing " +
              d.missing[0];
      if (d.missing.size() > 1) text += " (+" + std::to_string(d.missing.size() - 1) + " more)";
      text += "\n";
    }
    if (corrupt.empty() && dangling.empty()) {
      text += "✅ fsck: " + std::to_string(scanned) + " blobs OK\n";
    } else {
      if (!corrupt.empty()) {
        text += "❌ fsck: " + std::to_string(corrupt.size()) + "/" + std::to_string(scanned) +
                " blobs CORRUPT\n";
      }
      if (!dangling.empty()) {
        text += "❌ fsck: " + std::to_string(dangling.size()) + " dangling snapshot(s)\n";
      }
    }
    WriteStdout(text);
  }
  // The error is thrown after the report in both modes, so any corrupt or dangling entry makes the
  // command fail.
  if (!corrupt.empty() || !dangling.empty()) {
    throw Error("fsck: " + std::to_string(corrupt.size()) + " corrupt blob(s), " +
                std::to_string(dangling.size()) + " dangling snapshot(s)");
  }
}

}  // namespace

void AddFsck(CLI::App& root) {
  struct Opts {
    std::string data;
    bool json = false;
    std::vector<std::string> args;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = root.add_subcommand(
      "fsck", "🔍 at-rest blob integrity scan (re-hash every blob + dangling snapshot check)");
  AddDataFlag(*cmd, o->data);
  cmd->add_flag("--json", o->json, "output as JSON");
  // CheckArgs is never called, so any number of positional arguments is accepted.
  AddArgs(*cmd, o->args, "");  // accepted and ignored
  cmd->callback([o] { runFsck(o->data, o->json); });
}

}  // namespace tarvex::cmd
