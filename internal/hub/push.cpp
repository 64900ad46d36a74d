// Shares and snapshots: POST /v1/publish, POST /v1/push, GET /v1/head, GET /v1/log.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/dashboard/dashboard.h"
#include "internal/hub/events.h"
#include "internal/hub/handlers.h"
#include "internal/hub/meta/db.h"
#include "internal/hub/server.h"
#include "internal/hub/share_name.h"
#include "internal/manifest/manifest.h"
#include "pkg/proto/records.h"

namespace tarvex::hub {
namespace {

constexpr int64_t kLogLimit = 100;
// A push whose expected head moved meanwhile is retried while the new head still satisfies the
// conflict rule (another device pushed the very same snapshot); beyond this many rounds of
// contention it is answered as a conflict.
constexpr int kCommitAttempts = 8;

// A blob that a push needs is not stored; answered 409 with the text.
class MissingBlob : public Error {
 public:
  using Error::Error;
};

std::string shortID(const std::string& id) { return id.size() > 12 ? id.substr(0, 12) : id; }

}  // namespace

void Server::handlePublish(http::Request& r, http::ResponseWriter& w, const std::string& device) {
  proto::PublishRequest req;
  if (!decode(r, w, req)) return;
  // Held from the name test to the creation, so that two names differing only in case cannot
  // both pass the clash test.
  std::lock_guard<std::mutex> lock(publishMu_);
  std::vector<std::string> names;
  try {
    names = db_->ShareNames();
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  if (auto problem = ValidateShareName(req.share, names)) {
    writeErr(w, 400, *problem);
    return;
  }
  try {
    db_->CreateShare(req.share, device, NowUnix());
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  w.WriteHeader(200);
}

void Server::handlePush(http::Request& r, http::ResponseWriter& w, const std::string& device) {
  proto::PushRequest req;
  if (!decode(r, w, req)) return;
  const std::string& share = req.share;
  const std::string& mh = req.manifest_hash;

  std::string head;
  try {
    bool writable = db_->Writable(device, share);
    int level = db_->EffectiveMember(device, share).level;
    if (!writable || level < meta::kEditor) {
      writeErr(w, 403, "device not permitted to write to this share");
      return;
    }
    head = db_->ShareHead(share).value_or("");
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }

  auto acceptable = [&](const std::string& current) {
    return mh == current || req.parent == current;
  };
  auto answerConflict = [&](const std::string& current) {
    conflicts_.fetch_add(1);
    dashboard::Event ev;
    ev.type = "conflict";
    ev.device = device;
    ev.share = share;
    dashboard::Emit(dash_, std::move(ev));
    proto::PushResponse resp;
    resp.head = current;
    resp.conflict = true;
    writeJSON(w, 200, resp);
  };
  // Decided before any blob is looked at: a stale push gets the head to merge with even when
  // its blobs are not (or no longer) stored.
  if (!acceptable(head)) {
    answerConflict(head);
    return;
  }

  std::vector<meta::ChunkRef> refs;
  int64_t total_bytes = 0;
  try {
    if (!store_->Has(mh)) {
      writeErr(w, 409, "missing manifest blob " + mh);
      return;
    }
    std::string doc = store_->Get(mh);
    std::vector<std::string> chunks;
    try {
      chunks = manifest::DistinctChunks(doc);
    } catch (const std::exception& e) {
      writeErr(w, 400, std::string("invalid manifest: ") + e.what());
      return;
    }
    std::string().swap(doc);
    std::unordered_map<std::string, int64_t> sizes;
    sizes.reserve(req.chunks.size());
    for (const auto& c : req.chunks) sizes[c.hash] = c.size;
    refs.reserve(chunks.size());
    for (auto& hash : chunks) {
      auto it = sizes.find(hash);
      int64_t size = it == sizes.end() ? 0 : it->second;
      total_bytes += size;
      refs.push_back(meta::ChunkRef{std::move(hash), size});
    }
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }

  // The chunks are checked inside the write transaction that records the snapshot, in manifest
  // order so that the first missing one is named: a garbage collector deletes blobs only inside
  // its own write transactions, so a blob seen there stays until the snapshot referencing it is
  // committed. One pass there, rather than a second one before, keeps large pushes fast.
  auto verify = [&] {
    if (!store_->Has(mh)) throw MissingBlob("missing manifest blob " + mh);
    for (const auto& ref : refs) {
      if (!store_->Has(ref.hash)) throw MissingBlob("missing chunk blob " + ref.hash);
    }
  };
  bool committed = false;
  try {
    for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
      meta::PushCommit result =
          db_->AddSnapshotIfHead(refs, mh, share, req.parent, device, mh, NowUnix(), head, verify);
      if (result.committed) {
        committed = true;
        break;
      }
      head = result.head;
      if (!acceptable(head)) break;
    }
  } catch (const MissingBlob& e) {
    writeErr(w, 409, e.what());
    return;
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  if (!committed) {
    answerConflict(head);
    return;
  }

  const bool moved = mh != head;
  if (moved) broker_->publish(share, mh);
  dashboard::Event ev;
  ev.type = "push";
  ev.device = device;
  ev.share = share;
  ev.bytes = total_bytes;
  ev.chunks = static_cast<int64_t>(refs.size());
  ev.snapshot = shortID(mh);
  ev.new_head = moved;
  dashboard::Emit(dash_, std::move(ev));
  pushes_.fetch_add(1);
  proto::PushResponse resp;
  resp.snapshot = mh;
  resp.head = mh;
  writeJSON(w, 200, resp);
}

namespace {

// Whether `device` may read `share`; answers 403 or 500 itself when not.
bool mayRead(meta::DB* db, http::ResponseWriter& w, const std::string& device,
             const std::string& share) {
  int level = 0;
  try {
    level = db->EffectiveMember(device, share).level;
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return false;
  }
  if (level < meta::kViewer) {
    writeErr(w, 403, "device may not read this share");
    return false;
  }
  return true;
}

}  // namespace

void Server::handleHead(http::Request& r, http::ResponseWriter& w, const std::string& device) {
  const std::string share = r.Query("share");
  if (!mayRead(db_, w, device, share)) return;
  proto::HeadResponse resp;
  try {
    resp.head = db_->ShareHead(share).value_or("");
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  if (!resp.head.empty()) {
    dashboard::Event ev;
    ev.type = "pull";
    ev.device = device;
    ev.share = share;
    ev.snapshot = shortID(resp.head);
    dashboard::Emit(dash_, std::move(ev));
  }
  writeJSON(w, 200, resp);
}

void Server::handleLog(http::Request& r, http::ResponseWriter& w, const std::string& device) {
  const std::string share = r.Query("share");
  if (!mayRead(db_, w, device, share)) return;
  proto::LogResponse resp;
  try {
    for (auto& s : db_->SnapshotLog(share, kLogLimit)) {
      resp.snapshots.push_back(proto::SnapshotInfo{std::move(s.id), std::move(s.parent),
                                                   std::move(s.device), s.created_at});
    }
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  writeJSON(w, 200, resp);
}

}  // namespace tarvex::hub
