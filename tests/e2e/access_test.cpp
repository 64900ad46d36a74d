// End-to-end tests of enrolment, the bearer check, invitations, members and the metrics token,
// through the real binary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/hub/meta/db.h"
#include "tests/support/client.h"

namespace tarvex::testsupport {
namespace {

// Device ids are 16 lower-case hex digits, and bearers are 64.
const std::regex kHex16("^[0-9a-f]{16}$");
const std::regex kHex64("^[0-9a-f]{64}$");

// One hub for the whole suite; every test works on its own shares and tokens.
class AccessTest : public ::testing::Test {
 protected:
  // One hub process is started for the whole suite and deleted in TearDownTestSuite; tests avoid
  // clashes by using distinct share names and fresh tokens.
  static void SetUpTestSuite() { hub_ = new HubProcess(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  // The hub's database, opened beside the running hub the way the admin commands open it.
  std::unique_ptr<meta::DB> db() { return meta::DB::Open(hub_->data_dir() + "/tarvex-hub.db"); }

  // A token that never expires, or that expires at `expires_at`.
  std::string tokenExpiring(int64_t expires_at) {
    // 32 hex characters cut from a fresh public key serve as an unpredictable token, and only its
    // SHA-256 hash is stored, as the hub would keep it.
    std::string token = HexOf(KeyPair::Generate().public_key).substr(0, 32);
    db()->CreateToken(Sha256Hex(token), expires_at);
    return token;
  }

  void createShare(const std::string& name, const std::string& device) {
    db()->CreateShare(name, device, NowUnix());
  }

  Response invite(Client& c, const std::string& share, const std::string& principal,
                  const std::string& role, bool reshare) {
    // The body uses JsonString for every string and a bare JSON boolean for reshare.
    return c.Post("/v1/invite", "{\"share\":" + JsonString(share) + ",\"principal\":" +
                                    JsonString(principal) + ",\"role\":" + JsonString(role) +
                                    ",\"reshare\":" + (reshare ? "true" : "false") + "}");
  }

  // The invitation token of a successful invite answer.
  static std::string tokenOf(const Response& r) {
    std::smatch m;
    // A successful invite answers exactly one member holding a 64-hex token, followed by a
    // newline.
    static const std::regex re("^\\{\"token\":\"([0-9a-f]{64})\"\\}\n$");
    EXPECT_TRUE(std::regex_match(r.body, m, re)) << r.status << " " << r.body;
    // If the body does not match, the expectation above has already failed and an empty token is
    // returned.
    return m.size() > 1 ? m[1].str() : "";
  }

  // A device enrolled with an invitation that `inviter` issues.
  HubProcess::Device invited(Client& inviter, const std::string& share,
                             const std::string& principal, const std::string& role, bool reshare) {
    // The invitation is issued through the API by inviter, and a new client then redeems it with a
    // fresh key under the name principal plus "-device".
    Response r = invite(inviter, share, principal, role, reshare);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string token = tokenOf(r);
    KeyPair key = KeyPair::Generate();
    Client c = hub_->NewClient();
    JoinResult j = Join(c, token, key, principal + "-device");
    EXPECT_EQ(j.status, 200) << j.body;
    c.SetBearer(j.bearer);
    // The returned client already carries the new bearer, so callers can act as the invited device
    // at once.
    return HubProcess::Device{key, j.device_id, j.bearer, std::move(c)};
  }

  Response revoke(Client& c, const std::string& token) {
    return c.Post("/v1/invite/revoke", "{\"token\":" + JsonString(token) + "}");
  }

  static HubProcess* hub_;
};

HubProcess* AccessTest::hub_ = nullptr;

TEST_F(AccessTest, JoinIssuesIdAndBearerOnceperToken) {
  Client c = hub_->NewClient();
  KeyPair key = KeyPair::Generate();
  std::string token = hub_->MintToken();
  JoinResult j = Join(c, token, key);
  ASSERT_EQ(j.status, 200) << j.body;
  EXPECT_TRUE(std::regex_match(j.device_id, kHex16)) << j.device_id;
  // The device id is derived from the public key: the first 16 hex digits of its SHA-256.
  EXPECT_EQ(j.device_id, Sha256Hex(key.public_key).substr(0, 16));
  EXPECT_TRUE(std::regex_match(j.bearer, kHex64)) << j.bearer;

  c.SetBearer(j.bearer);
  EXPECT_EQ(c.Get("/v1/members?share=any").status, 200);

  // A join token is spent by its first successful join, and reusing it, even with another key,
  // answers 401.
  JoinResult again = Join(c, token, KeyPair::Generate());
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.error, "invalid or expired join token");
}

TEST_F(AccessTest, RefusedSignaturesLeaveTheTokenUnspent) {
  Client c = hub_->NewClient();
  KeyPair key = KeyPair::Generate();
  KeyPair other = KeyPair::Generate();
  std::string token = hub_->MintToken();
  std::string good = key.Sign(JoinChallenge(token, key.public_key));
  // Signs the challenge without the separating zero bytes that JoinChallenge puts in, so only the
  // exact challenge layout is accepted.
  std::string no_zero_bytes = key.Sign("tarvex-join" + token + key.public_key);
  struct Case {
    std::string name;
    std::string pubkey;
    std::string signature;
  };
  // Each case breaks one thing: the public key's length, the challenge, the signing key or the
  // signature's length.
  const Case cases[] = {
      {"31-byte key", key.public_key.substr(0, 31), good},
      {"33-byte key", key.public_key + "x", good},
      {"challenge without the zero bytes", key.public_key, no_zero_bytes},
      {"signature over another token", key.public_key,
       key.Sign(JoinChallenge(token + "x", key.public_key))},
      {"signature by another key", key.public_key,
       other.Sign(JoinChallenge(token, key.public_key))},
      {"63-byte signature", key.public_key, good.substr(0, 63)},
      {"65-byte signature", key.public_key, good + "x"},
      {"no signature", key.public_key, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Response r = c.Post("/v1/join", JoinBody(token, "d", k.pubkey, k.signature));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ErrorText(r), "join signature invalid");
  }
  // None of the refused attempts spent the token, so the correct signature still enrols.
  EXPECT_EQ(Join(c, token, key).status, 200);
}

TEST_F(AccessTest, TokenExpiry) {
  Client c = hub_->NewClient();
  const int64_t now = NowUnix();
  // An expiry in the past or equal to the current second is refused.
  for (int64_t expiry : {now - 1, now}) {
    JoinResult j = Join(c, tokenExpiring(expiry), KeyPair::Generate());
    EXPECT_EQ(j.status, 401) << expiry;
    EXPECT_EQ(j.error, "invalid or expired join token");
  }
  // An expiry of 0 means the token never expires.
  EXPECT_EQ(Join(c, tokenExpiring(0), KeyPair::Generate()).status, 200);
  EXPECT_EQ(Join(c, tokenExpiring(now + 3600), KeyPair::Generate()).status, 200);
}

TEST_F(AccessTest, MalformedJoinBodies) {
  Client c = hub_->NewClient();
  // Malformed JSON and a public key of the wrong kind or type answer 400 with some error text,
  // before any token lookup.
  for (const std::string body :
       {"not json", "{\"token\":\"t\",\"pubkey\":\"***\"}", "{\"token\":\"t\",\"pubkey\":12}"}) {
    Response r = c.Post("/v1/join", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(ErrorText(r).empty()) << r.body;
  }
}

TEST_F(AccessTest, EnrollingAgainReplacesTheBearer) {
  Client c = hub_->NewClient();
  KeyPair key = KeyPair::Generate();
  JoinResult first = Join(c, hub_->MintToken(), key, "laptop");
  JoinResult second = Join(c, hub_->MintToken(), key, "laptop renamed");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  // The device id depends only on the key, so joining again with the same key updates the same
  // device and issues a new bearer.
  EXPECT_EQ(first.device_id, second.device_id);
  EXPECT_NE(first.bearer, second.bearer);

  Response old = c.Get("/v1/members?share=x", {{"Authorization", "Bearer " + first.bearer}});
  // Only the newest bearer works; the earlier one is invalid from then on.
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(ErrorText(old), "invalid bearer token");
  EXPECT_EQ(c.Get("/v1/members?share=x", {{"Authorization", "Bearer " + second.bearer}}).status,
            200);
  for (const meta::DeviceRow& d : db()->Devices()) {
    if (d.id == first.device_id) {
      // The second join's name replaces the stored device name.
      EXPECT_EQ(d.name, "laptop renamed");
    }
  }
}

TEST_F(AccessTest, RevokedDeviceStaysRefused) {
  HubProcess::Device dev = hub_->Enrol();
  ASSERT_EQ(dev.client.Get("/v1/members?share=x").status, 200);
  db()->Revoke(dev.id);
  Response r = dev.client.Get("/v1/members?share=x");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ErrorText(r), "invalid bearer token");

  // Re-enrolling a revoked key still answers 200, but the returned bearer is refused, so
  // revocation outlasts a new join.
  JoinResult again = Join(dev.client, hub_->MintToken(), dev.key);
  ASSERT_EQ(again.status, 200);
  Response after =
      dev.client.Get("/v1/members?share=x", {{"Authorization", "Bearer " + again.bearer}});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(ErrorText(after), "invalid bearer token");
}

TEST_F(AccessTest, BearerHeaderForms) {
  HubProcess::Device dev = hub_->Enrol();
  Client c = hub_->NewClient();
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string error;  // "" = accepted
  };
  // A header that does not begin with exactly "Bearer " counts as no token, while a well-formed
  // header with the wrong value is an invalid token. A second blank puts it in the second group.
  const Case cases[] = {
      {"right", "Bearer " + dev.bearer, ""},
      {"absent", std::nullopt, "missing bearer token"},
      {"lower-case scheme", "bearer " + dev.bearer, "missing bearer token"},
      {"scheme only", "Bearer ", "missing bearer token"},
      {"no blank", "Bearer" + dev.bearer, "missing bearer token"},
      {"two blanks", "Bearer  " + dev.bearer, "invalid bearer token"},
      {"unknown token", "Bearer 0000", "invalid bearer token"},
      {"token hash instead of token", "Bearer " + Sha256Hex(dev.bearer), "invalid bearer token"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HeaderList h;
    if (k.header) h.emplace_back("Authorization", *k.header);
    Response r = c.Get("/v1/members?share=x", h);
    if (k.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(ErrorText(r), k.error);
    }
  }
}

TEST_F(AccessTest, GrantRuleThroughTheAPI) {
  const std::string share = "grants";
  HubProcess::Device owner = hub_->Enrol("owner-device");
  createShare(share, owner.id);
  // The first invitation makes the owner's principal the share's explicit owner.
  ASSERT_EQ(invite(owner.client, share, "seed", "viewer", false).status, 200);

  struct Granter {
    std::string role;
    bool reshare;
    // For targets viewer, editor, admin, owner, each without then with the re-share right.
    std::string allowed;
  };
  // Each letter of allowed matches i from 0 to 7: the target is targets[i / 2] and i is odd for
  // the re-share right. For example, admin without re-share "YNYNYNNN" may grant viewer, editor
  // and admin only without re-share, and never owner.
  const Granter granters[] = {
      {"owner", true, "YYYYYYYY"},   {"admin", false, "YNYNYNNN"}, {"admin", true, "YYYYYYNN"},
      {"editor", false, "NNNNNNNN"}, {"editor", true, "YYYYNNNN"}, {"viewer", false, "NNNNNNNN"},
      {"viewer", true, "NNNNNNNN"},
  };
  const char* const targets[] = {"viewer", "editor", "admin", "owner"};
  int n = 0;
  for (const Granter& g : granters) {
    std::string who = g.role + (g.reshare ? "+reshare" : "");
    // Every granter is enrolled by the owner with its role and re-share flag on the same share.
    HubProcess::Device dev = invited(owner.client, share, "p-" + who, g.role, g.reshare);
    for (int i = 0; i < 8; i++) {
      bool reshare = i % 2 == 1;
      SCOPED_TRACE(who + " grants " + targets[i / 2] + (reshare ? "+reshare" : ""));
      // n gives every target a new principal (t0, t1, ...), so no grant meets a principal that
      // already holds a role.
      Response r = invite(dev.client, share, "t" + std::to_string(n++), targets[i / 2], reshare);
      if (g.allowed[i] == 'Y') {
        EXPECT_EQ(r.status, 200) << r.body;
        // tokenOf is called only to check that the accepted answer has the token form.
        tokenOf(r);
      } else {
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(ErrorText(r), "your role may not grant this");
      }
    }
  }

  // Nobody may re-grant a principal that already ranks above them, even a lower role.
  HubProcess::Device admin = invited(owner.client, share, "p-admin2", "admin", false);
  // "owner" is the owner's principal, which ranks above admin, so even a viewer grant to it is
  // refused.
  Response r = invite(admin.client, share, "owner", "viewer", false);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorText(r), "your role may not grant this");
}

TEST_F(AccessTest, InviteValidation) {
  HubProcess::Device dev = hub_->Enrol();
  struct Case {
    std::string principal, role, error;
  };
  // Role names are case-sensitive, and the role is checked before the principal: an empty
  // principal with an unknown role reports the role.
  const Case cases[] = {
      {"p", "Editor", "unknown role Editor"},
      {"", "boss", "unknown role boss"},
      {"p", "", "unknown role "},
      {"", "viewer", "missing principal"},
  };
  for (const Case& k : cases) {
    // The share is never created, so validation failures come before any share lookup.
    Response r = invite(dev.client, "validation", k.principal, k.role, false);
    EXPECT_EQ(r.status, 400) << k.role;
    EXPECT_EQ(ErrorText(r), k.error);
  }
}

TEST_F(AccessTest, FirstInvitationSwitchesALegacyShare) {
  const std::string share = "first-switch";
  HubProcess::Device owner = hub_->Enrol("owner-device");
  createShare(share, owner.id);
  // A device of another principal: an implicit owner while the share is legacy.
  HubProcess::Device other = invited(owner.client, "elsewhere", "other", "viewer", false);
  // While a share has no members, any enrolled device, even another principal's, may list it and
  // sees legacy true with no members.
  Response before = other.client.Get("/v1/members?share=" + share);
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "{\"legacy\":true,\"members\":[]}\n");

  Response r = invite(owner.client, share, "friend", "editor", false);
  ASSERT_EQ(r.status, 200);
  std::string token = tokenOf(r);

  Response after = owner.client.Get("/v1/members?share=" + share);
  EXPECT_EQ(after.status, 200);
  // The first invitation records the inviting principal as owner with re-share; the invitee
  // appears only after joining.
  EXPECT_EQ(after.body,
            "{\"legacy\":false,\"members\":[{\"principal\":\"owner\",\"role\":\"owner\","
            "\"can_reshare\":true}]}\n");
  Response shut_out = other.client.Get("/v1/members?share=" + share);
  // Once the share has explicit members, a principal with no membership is refused with 403.
  EXPECT_EQ(shut_out.status, 403);
  EXPECT_FALSE(ErrorText(shut_out).empty());

  // The invitation is stored only hashed, for 24 hours.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((hub_->data_dir() + "/tarvex-hub.db").c_str(), &raw,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Both the plain token and its hash are looked up, so exactly one returned row, the hash, shows
  // that the plain value is not stored.
  sqlite3_prepare_v2(raw, "SELECT hash, expires_at FROM tokens WHERE hash IN (?, ?)", -1, &st,
                     nullptr);
  sqlite3_bind_text(st, 1, token.c_str(), -1, SQLITE_TRANSIENT);
  std::string hashed = Sha256Hex(token);
  sqlite3_bind_text(st, 2, hashed.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), hashed);
  int64_t expires = sqlite3_column_int64(st, 1);
  // The expiry must be 24 hours (86400 s) from now, within a minute either way.
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(NowUnix() + 86400), 60.0);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(raw);

  // Enrolling with the invitation puts the device under the invited principal with its role.
  KeyPair key = KeyPair::Generate();
  Client fc = hub_->NewClient();
  JoinResult j = Join(fc, token, key, "friend-laptop");
  ASSERT_EQ(j.status, 200) << j.body;
  fc.SetBearer(j.bearer);
  Response listing = fc.Get("/v1/members?share=" + share);
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body,
            "{\"legacy\":false,\"members\":[{\"principal\":\"owner\",\"role\":\"owner\","
            "\"can_reshare\":true},{\"principal\":\"friend\",\"role\":\"editor\"}]}\n");
  // Like join tokens, an invitation is spent by its first join.
  EXPECT_EQ(Join(fc, token, KeyPair::Generate()).status, 401);
  for (const meta::DeviceRow& d : db()->Devices()) {
    if (d.id == j.device_id) {
      EXPECT_EQ(d.principal, "friend");
    }
  }
}

TEST_F(AccessTest, MembersListing) {
  HubProcess::Device dev = hub_->Enrol();
  Response none = dev.client.Get("/v1/members?share=never-seen");
  EXPECT_EQ(none.body, "{\"legacy\":true,\"members\":[]}\n");
  EXPECT_EQ(none.Header("Content-Type"), "application/json");

  const std::string share = "odd-levels";
  createShare(share, dev.id);
  // Levels are set directly in the database: 40 is the owner level, and 25 has no role name of its
  // own.
  db()->SetMember(share, "owner", 40, true);
  db()->SetMember(share, "zed", 25, false);
  db()->SetMember(share, "amy", 25, true);
  Response r = dev.client.Get("/v1/members?share=" + share);
  // The listing shows an unnamed level as "role" followed by its number, orders equal levels by
  // principal (amy before zed), and leaves out can_reshare when it is false.
  EXPECT_EQ(r.body,
            "{\"legacy\":false,\"members\":[{\"principal\":\"owner\",\"role\":\"owner\","
            "\"can_reshare\":true},{\"principal\":\"amy\",\"role\":\"role25\",\"can_reshare\":"
            "true},{\"principal\":\"zed\",\"role\":\"role25\"}]}\n");
}

TEST_F(AccessTest, RevokingInvitations) {
  const std::string share = "revocations";
  HubProcess::Device owner = hub_->Enrol("owner-device");
  createShare(share, owner.id);

  std::string open = tokenOf(invite(owner.client, share, "r-open", "viewer", false));
  Response r = revoke(owner.client, open);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"revoked\":true}\n");
  EXPECT_EQ(Join(owner.client, open, KeyPair::Generate()).status, 401);
  // A second revoke of the same token answers 404, while a redeemed invitation answers 409.
  r = revoke(owner.client, open);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorText(r), "no such invite");

  HubProcess::Device redeemed = invited(owner.client, share, "r-used", "viewer", false);
  std::string used = tokenOf(invite(owner.client, share, "r-x", "admin", false));
  ASSERT_EQ(Join(owner.client, used, KeyPair::Generate()).status, 200);
  r = revoke(owner.client, used);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorText(r), "invite already redeemed or revoked");

  // A viewer may not revoke what it could not have granted.
  std::string pending = tokenOf(invite(owner.client, share, "r-pending", "editor", false));
  // redeemed is a viewer, and a viewer cannot revoke an editor invitation, while the owner still
  // can.
  r = revoke(redeemed.client, pending);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorText(r), "your role may not revoke this invite");
  EXPECT_EQ(revoke(owner.client, pending).status, 200);
}

TEST(MetricsTokenTest, GuardsTheEndpointWhenSet) {
  HubOptions o;
  // The --metrics-token flag puts a token check on /metrics, which accepts it either in the query
  // or as a bearer.
  o.args = {"--metrics-token", "m-secret"};
  HubProcess hub(o);
  Client c = hub.NewClient();
  Response r = c.Get("/metrics");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "unauthorized\n");
  r = c.Get("/metrics?token=m-secret");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("tarvex_pushes_total 0\n"), std::string::npos);
  EXPECT_EQ(c.Get("/metrics", {{"Authorization", "Bearer m-secret"}}).status, 200);
}

// The value of one metric line of a /metrics answer, -1 when absent.
int64_t metric(const std::string& text, const std::string& name) {
  std::smatch m;
  // Matches the name only at the start of a line, followed by a blank, an integer and a newline,
  // so a longer metric name that begins the same way does not match.
  if (!std::regex_search(text, m, std::regex("(^|\n)" + name + " (-?[0-9]+)\n"))) return -1;
  return std::stoll(m[2]);
}

TEST(MetricsTest, CountersAfterAPushAndAConflict) {
  HubProcess hub;
  HubProcess::Device dev = hub.Enrol();
  Client anon = hub.NewClient();
  Response fresh = anon.Get("/metrics");
  EXPECT_EQ(metric(fresh.body, "tarvex_pushes_total"), 0);
  EXPECT_EQ(metric(fresh.body, "tarvex_conflicts_total"), 0);

  // Publishing creates the share "docs", which the push below needs.
  ASSERT_EQ(dev.client.Post("/v1/publish", "{\"share\":\"docs\"}").status, 200);
  const std::string chunk = "hello, hub";
  const std::string chunk_id = Blake3Hex(chunk);
  const std::string manifest = BuildManifest({{"a.txt", 0644, 10, {chunk_id}}});
  const std::string manifest_id = Blake3Hex(manifest);
  ASSERT_EQ(dev.client.Put("/v1/blob/" + chunk_id, chunk).status, 200);
  ASSERT_EQ(dev.client.Put("/v1/blob/" + manifest_id, manifest).status, 200);
  auto push = [&](const std::string& parent, const std::string& id) {
    return dev.client.Post("/v1/push", "{\"share\":\"docs\",\"parent\":" + JsonString(parent) +
                                           ",\"manifest_hash\":" + JsonString(id) +
                                           ",\"chunks\":[{\"hash\":" + JsonString(chunk_id) +
                                           ",\"size\":10}]}");
  };
  Response accepted = push("", manifest_id);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // A second push that also names no parent finds a head already set, so the hub answers 200 with
  // conflict true instead of an error.
  Response stale = push("", Blake3Hex("another manifest"));
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_NE(stale.body.find("\"conflict\":true"), std::string::npos) << stale.body;

  Response r = anon.Get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(metric(r.body, "tarvex_devices"), 1);
  EXPECT_EQ(metric(r.body, "tarvex_shares"), 1);
  // The conflicting push adds no snapshot, so one snapshot and one chunk remain.
  EXPECT_EQ(metric(r.body, "tarvex_snapshots"), 1);
  EXPECT_EQ(metric(r.body, "tarvex_chunks"), 1);
  // Incoming blob bytes count both uploads: the 10-byte chunk and the manifest.
  EXPECT_EQ(metric(r.body, "tarvex_blob_bytes_in_total"),
            static_cast<int64_t>(chunk.size() + manifest.size()));
  EXPECT_EQ(metric(r.body, "tarvex_pushes_total"), 1);
  EXPECT_EQ(metric(r.body, "tarvex_conflicts_total"), 1);
}

}  // namespace
}  // namespace tarvex::testsupport
