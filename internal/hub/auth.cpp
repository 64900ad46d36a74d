// Enrolment (POST /v1/join) and the bearer check that guards every other /v1 route.
#include <sodium.h>

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/hub/dashboard/dashboard.h"
#include "internal/hub/handlers.h"
#include "internal/hub/meta/db.h"
#include "internal/hub/server.h"
#include "internal/identity/identity.h"
#include "pkg/proto/records.h"

namespace tarvex::hub {

// Both handleJoin, when it issues a bearer, and auth, when it looks one up, pass the bearer
// through this hash, so the two must stay the same function.
std::string hashBearer(std::string_view bearer) { return identity::HashToken(bearer); }

// The plain value goes back to the device only in the join response; the database is given just
// its hash.
std::string randomBearer() { return identity::RandHex(32); }

namespace {

// The trailing blank belongs to the prefix, and the comparison is case-sensitive.
constexpr std::string_view kBearerPrefix = "Bearer ";

// Pure Ed25519 (no pre-hash, no context) over the join challenge.
bool validJoinSignature(const proto::JoinRequest& req) {
  // Both sizes are checked before verification, so the libsodium call below reads exactly the
  // buffer lengths it expects.
  if (req.pubkey.size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (req.signature.size() != crypto_sign_BYTES) return false;
  // A function-local static, so sodium_init runs once; a failed result is kept, and every later
  // call throws.
  static const int init = sodium_init();
  if (init < 0) throw Error("libsodium failed to initialise");
  // The signed message covers both the token and the key, tying a redemption to this one key pair.
  std::string msg = proto::JoinChallenge(req.token, req.pubkey);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(req.signature.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(req.pubkey.data())) ==
         0;
}

}  // namespace

http::Handler Server::auth(DeviceHandler next) {
  return [this, next](http::Request& r, http::ResponseWriter& w) {
    std::optional<std::string_view> header = r.Header().Get("Authorization");
    // Using `<=` rejects a bare "Bearer ", so the token passed on is never empty.
    if (!header || header->size() <= kBearerPrefix.size() ||
        header->substr(0, kBearerPrefix.size()) != kBearerPrefix) {
      writeErr(w, 401, "missing bearer token");
      return;
    }
    std::string_view token = header->substr(kBearerPrefix.size());
    std::optional<std::string> device;
    try {
      device = db_->DeviceByBearer(hashBearer(token));
    } catch (const std::exception& e) {
      writeErr(w, 500, e.what());
      return;
    }
    if (!device) {
      writeErr(w, 401, "invalid bearer token");
      return;
    }
    // When the request carries a log slot, the device id is stored there before the wrapped
    // handler runs.
    if (r.log_slot != nullptr) *r.log_slot = *device;
    (this->*next)(r, w, *device);
  };
}

void Server::handleJoin(http::Request& r, http::ResponseWriter& w) {
  proto::JoinRequest req;
  if (!decode(r, w, req)) return;
  // One timestamp serves both the token's expiry check and the device's creation time.
  const int64_t now = NowUnix();
  // The signature is checked before the token so that a forged request never spends one.
  if (!validJoinSignature(req)) {
    writeErr(w, 401, "join signature invalid");
    return;
  }
  // The device id comes from the public key alone, so the same key always yields the same id.
  const std::string id = identity::FingerprintOf(req.pubkey);
  const std::string token_hash = identity::HashToken(req.token);
  std::string bearer;
  try {
    if (!db_->RedeemToken(token_hash, now)) {
      writeErr(w, 401, "invalid or expired join token");
      return;
    }
    db_->AddDevice(id, req.name, req.pubkey, now);
    bearer = randomBearer();
    db_->IssueBearer(id, hashBearer(bearer));
    // A token tied to an invite also binds the new device to the invite's principal and grants
    // that principal the share role.
    if (std::optional<meta::Invite> inv = db_->InviteBinding(token_hash)) {
      db_->SetDevicePrincipal(id, inv->principal);
      db_->SetMember(inv->share, inv->principal, inv->role, inv->can_reshare);
    }
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  // Reached only after every database step succeeded.
  dashboard::Event ev;
  ev.type = "join";
  ev.device = id;
  ev.device_name = req.name;
  dashboard::Emit(dash_, std::move(ev));
  writeJSON(w, 200, proto::JoinResponse{id, bearer});
}

}  // namespace tarvex::hub
