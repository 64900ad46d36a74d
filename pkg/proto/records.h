// The API's request and response records and their JSON forms.
//
// Encode gives the compact JSON of a record without a trailing line feed (the HTTP writer adds
// it). Every member is written, in the order of the struct, except Member.can_reshare when
// false; an empty HaveResponse.missing is written as null, an empty LogResponse.snapshots or
// MembersResponse.members as [].
//
// Decode reads the first JSON value of a body and ignores whatever follows it. Member names
// match regardless of letter case, the last duplicate wins, unknown members are ignored, missing
// members and members given as null keep their current value (a list given as null becomes
// empty), bytes members are read from padded standard base64. Faults throw tarvex::Error with
// the decoder's description. Decode does not reset the record first.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::proto {

struct Error {
  std::string error;
};

struct JoinRequest {
  std::string token;
  std::string name;
  std::string pubkey;     // raw bytes
  std::string signature;  // raw bytes
};

struct JoinResponse {
  std::string device_id;
  std::string bearer;
};

struct HaveRequest {
  std::vector<std::string> hashes;
};

struct HaveResponse {
  std::vector<std::string> missing;
};

struct Event {
  std::string share;
  std::string snapshot;
};

struct PublishRequest {
  std::string share;
};

struct ChunkRef {
  std::string hash;
  int64_t size = 0;
};

struct PushRequest {
  std::string share;
  std::string parent;
  std::string manifest_hash;
  std::vector<ChunkRef> chunks;
};

struct PushResponse {
  std::string snapshot;
  std::string head;
  bool conflict = false;
};

struct HeadResponse {
  std::string head;
};

struct SnapshotInfo {
  std::string id;
  std::string parent;
  std::string device;
  int64_t created_at = 0;
};

struct LogResponse {
  std::vector<SnapshotInfo> snapshots;
};

struct InviteRequest {
  std::string share;
  std::string principal;
  std::string role;
  bool reshare = false;
};

struct InviteResponse {
  std::string token;
};

struct InviteRevokeRequest {
  std::string token;
};

struct InviteRevokeResponse {
  bool revoked = false;
};

struct Member {
  std::string principal;
  std::string role;
  bool can_reshare = false;
};

struct MembersResponse {
  bool legacy = false;
  std::vector<Member> members;
};

std::string Encode(const Error& v);
std::string Encode(const JoinRequest& v);
std::string Encode(const JoinResponse& v);
std::string Encode(const HaveRequest& v);
std::string Encode(const HaveResponse& v);
std::string Encode(const Event& v);
std::string Encode(const PublishRequest& v);
std::string Encode(const ChunkRef& v);
std::string Encode(const PushRequest& v);
std::string Encode(const PushResponse& v);
std::string Encode(const HeadResponse& v);
std::string Encode(const SnapshotInfo& v);
std::string Encode(const LogResponse& v);
std::string Encode(const InviteRequest& v);
std::string Encode(const InviteResponse& v);
std::string Encode(const InviteRevokeRequest& v);
std::string Encode(const InviteRevokeResponse& v);
std::string Encode(const Member& v);
std::string Encode(const MembersResponse& v);

void Decode(std::string_view body, Error& v);
void Decode(std::string_view body, JoinRequest& v);
void Decode(std::string_view body, JoinResponse& v);
void Decode(std::string_view body, HaveRequest& v);
void Decode(std::string_view body, HaveResponse& v);
void Decode(std::string_view body, Event& v);
void Decode(std::string_view body, PublishRequest& v);
void Decode(std::string_view body, ChunkRef& v);
void Decode(std::string_view body, PushRequest& v);
void Decode(std::string_view body, PushResponse& v);
void Decode(std::string_view body, HeadResponse& v);
void Decode(std::string_view body, SnapshotInfo& v);
void Decode(std::string_view body, LogResponse& v);
void Decode(std::string_view body, InviteRequest& v);
void Decode(std::string_view body, InviteResponse& v);
void Decode(std::string_view body, InviteRevokeRequest& v);
void Decode(std::string_view body, InviteRevokeResponse& v);
void Decode(std::string_view body, Member& v);
void Decode(std::string_view body, MembersResponse& v);

// The bytes a device signs to enrol: "tarvex-join", a zero byte, the token exactly as given, a
// zero byte, the 32-byte public key.
std::string JoinChallenge(std::string_view token, std::string_view pubkey);

}  // namespace tarvex::proto
