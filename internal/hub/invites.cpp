// Invitations and members: POST /v1/invite, POST /v1/invite/revoke, GET /v1/members.
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/hub/handlers.h"
#include "internal/hub/meta/db.h"
#include "internal/hub/server.h"
#include "internal/identity/identity.h"
#include "pkg/proto/records.h"

namespace tarvex::hub {

namespace {

// How long an invitation can be redeemed after its creation.
constexpr int64_t kInviteLifetime = 24 * 60 * 60;

}  // namespace

void Server::handleInvite(http::Request& r, http::ResponseWriter& w, const std::string& device) {
  proto::InviteRequest req;
  if (!decode(r, w, req)) return;
  std::optional<int> level = meta::ParseRole(req.role);
  if (!level) {
    writeErr(w, 400, "unknown role " + req.role);
    return;
  }
  if (req.principal.empty()) {
    writeErr(w, 400, "missing principal");
    return;
  }
  // Held to the answer: the grant test and a legacy share's switch to explicit roles must not
  // interleave with another invitation or a publish.
  std::lock_guard<std::mutex> lock(publishMu_);
  std::string token;
  try {
    meta::Effective caller = db_->EffectiveMember(device, req.share);
    int current = db_->RoleOf(req.share, req.principal);
    if (!meta::MayGrant(caller.level, caller.can_reshare, *level, req.reshare) ||
        current > caller.level) {
      writeErr(w, 403, "your role may not grant this");
      return;
    }
    if (!caller.explicit_mode) {
      // The first invitation takes the share out of legacy mode, where every device acts as its
      // owner: the inviting device's principal keeps that ownership explicitly.
      std::string own = db_->DevicePrincipal(device);
      db_->SetMember(req.share, own, meta::kOwner, true);
    }
    const int64_t now = NowUnix();
    db_->EnsurePrincipal(req.principal, req.principal, now);
    token = randomBearer();
    db_->CreateInvite(identity::HashToken(token), now + kInviteLifetime, req.principal, req.share,
                      *level, req.reshare);
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  writeJSON(w, 200, proto::InviteResponse{token});
}

void Server::handleInviteRevoke(http::Request& r, http::ResponseWriter& w,
                                const std::string& device) {
  proto::InviteRevokeRequest req;
  if (!decode(r, w, req)) return;
  const std::string hash = identity::HashToken(req.token);
  try {
    std::optional<meta::Invite> inv = db_->InviteBinding(hash);
    if (!inv) {
      writeErr(w, 404, "no such invite");
      return;
    }
    meta::Effective caller = db_->EffectiveMember(device, inv->share);
    if (!meta::MayGrant(caller.level, caller.can_reshare, inv->role, inv->can_reshare)) {
      writeErr(w, 403, "your role may not revoke this invite");
      return;
    }
    if (!db_->RevokeInvite(hash)) {
      writeErr(w, 409, "invite already redeemed or revoked");
      return;
    }
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  writeJSON(w, 200, proto::InviteRevokeResponse{true});
}

void Server::handleMembers(http::Request& r, http::ResponseWriter& w, const std::string& device) {
  const std::string share = r.Query("share");
  proto::MembersResponse resp;
  try {
    if (db_->EffectiveMember(device, share).level < meta::kViewer) {
      writeErr(w, 403, "device may not read this share");
      return;
    }
    resp.legacy = db_->ACLMode(share) != "explicit";
    for (const meta::Member& m : db_->Members(share)) {
      resp.members.push_back(proto::Member{m.principal, meta::RoleName(m.role), m.can_reshare});
    }
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  writeJSON(w, 200, resp);
}

}  // namespace tarvex::hub
