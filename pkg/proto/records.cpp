/*
 * Maps each wire record type to JSON and back. Decode calls decodeTop, which opens a Decoder on
 * the body and calls record; Decoder::Object hands each member name to that type's member()
 * overload. The overload reads the value into the matching field and returns true, or returns
 * false for a name it does not know. List fields decode each element through record again, with
 * the list's path and element type for messages. Encode writes fields in a fixed order, using
 * textObject for records that hold only strings and writeList to choose null or [] for an empty
 * list. JoinChallenge builds the byte string for a join.
 */
#include "pkg/proto/records.h"

#include "internal/base/error.h"
#include "pkg/proto/base64.h"
#include "pkg/proto/decoder.h"
#include "pkg/proto/json.h"
#include "pkg/proto/json_reader.h"

namespace tarvex::proto {
namespace {

// Per record: its members, read by name. `what` is the path shown in type errors.
bool member(Decoder& d, std::string_view n, Error& v) {
  // The comma expression performs the read and then returns true, meaning the name was consumed.
  if (NameMatches(n, "error")) return d.Str(v.error, "Error.error"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, JoinRequest& v) {
  // Names go through NameMatches, so "Token" or "TOKEN" in the input also fills token.
  if (NameMatches(n, "token")) return d.Str(v.token, "JoinRequest.token"), true;
  if (NameMatches(n, "name")) return d.Str(v.name, "JoinRequest.name"), true;
  // These are the fields Encode writes as Base64Encode text.
  if (NameMatches(n, "pubkey")) return d.Bytes(v.pubkey, "JoinRequest.pubkey"), true;
  if (NameMatches(n, "signature")) return d.Bytes(v.signature, "JoinRequest.signature"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, JoinResponse& v) {
  // The underscore is not a letter, so it must match exactly; "device-id" is not accepted.
  if (NameMatches(n, "device_id")) return d.Str(v.device_id, "JoinResponse.device_id"), true;
  if (NameMatches(n, "bearer")) return d.Str(v.bearer, "JoinResponse.bearer"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, HaveRequest& v) {
  if (NameMatches(n, "hashes")) return d.Strs(v.hashes, "HaveRequest.hashes"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, HaveResponse& v) {
  if (NameMatches(n, "missing")) return d.Strs(v.missing, "HaveResponse.missing"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, Event& v) {
  if (NameMatches(n, "share")) return d.Str(v.share, "Event.share"), true;
  if (NameMatches(n, "snapshot")) return d.Str(v.snapshot, "Event.snapshot"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, PublishRequest& v) {
  if (NameMatches(n, "share")) return d.Str(v.share, "PublishRequest.share"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, ChunkRef& v) {
  if (NameMatches(n, "hash")) return d.Str(v.hash, "ChunkRef.hash"), true;
  // size is read with the Decoder's Int; Encode writes it with JsonWriter::Int.
  if (NameMatches(n, "size")) return d.Int(v.size, "ChunkRef.size"), true;
  return false;
}

// Declared here so the list lambdas below can call it before its definition further down.
template <class T>
void record(Decoder& d, T& v, std::string_view what, std::string_view type);

bool member(Decoder& d, std::string_view n, PushRequest& v) {
  if (NameMatches(n, "share")) return d.Str(v.share, "PushRequest.share"), true;
  if (NameMatches(n, "parent")) return d.Str(v.parent, "PushRequest.parent"), true;
  if (NameMatches(n, "manifest_hash")) {
    return d.Str(v.manifest_hash, "PushRequest.manifest_hash"), true;
  }
  if (NameMatches(n, "chunks")) {
    // "[]ChunkRef" names the list for type messages, and each element is decoded as a ChunkRef
    // record under the path "PushRequest.chunks".
    d.List(v.chunks, "PushRequest.chunks", "[]ChunkRef",
           [&](ChunkRef& c) { record(d, c, "PushRequest.chunks", "ChunkRef"); });
    return true;
  }
  return false;
}

bool member(Decoder& d, std::string_view n, PushResponse& v) {
  if (NameMatches(n, "snapshot")) return d.Str(v.snapshot, "PushResponse.snapshot"), true;
  if (NameMatches(n, "head")) return d.Str(v.head, "PushResponse.head"), true;
  if (NameMatches(n, "conflict")) return d.Bool(v.conflict, "PushResponse.conflict"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, HeadResponse& v) {
  if (NameMatches(n, "head")) return d.Str(v.head, "HeadResponse.head"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, SnapshotInfo& v) {
  if (NameMatches(n, "id")) return d.Str(v.id, "SnapshotInfo.id"), true;
  if (NameMatches(n, "parent")) return d.Str(v.parent, "SnapshotInfo.parent"), true;
  if (NameMatches(n, "device")) return d.Str(v.device, "SnapshotInfo.device"), true;
  if (NameMatches(n, "created_at")) return d.Int(v.created_at, "SnapshotInfo.created_at"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, LogResponse& v) {
  if (NameMatches(n, "snapshots")) {
    d.List(v.snapshots, "LogResponse.snapshots", "[]SnapshotInfo",
           [&](SnapshotInfo& s) { record(d, s, "LogResponse.snapshots", "SnapshotInfo"); });
    return true;
  }
  return false;
}

bool member(Decoder& d, std::string_view n, InviteRequest& v) {
  if (NameMatches(n, "share")) return d.Str(v.share, "InviteRequest.share"), true;
  if (NameMatches(n, "principal")) return d.Str(v.principal, "InviteRequest.principal"), true;
  if (NameMatches(n, "role")) return d.Str(v.role, "InviteRequest.role"), true;
  if (NameMatches(n, "reshare")) return d.Bool(v.reshare, "InviteRequest.reshare"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, InviteResponse& v) {
  if (NameMatches(n, "token")) return d.Str(v.token, "InviteResponse.token"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, InviteRevokeRequest& v) {
  if (NameMatches(n, "token")) return d.Str(v.token, "InviteRevokeRequest.token"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, InviteRevokeResponse& v) {
  // The only member of this record; any other name returns false.
  if (NameMatches(n, "revoked")) return d.Bool(v.revoked, "InviteRevokeResponse.revoked"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, Member& v) {
  if (NameMatches(n, "principal")) return d.Str(v.principal, "Member.principal"), true;
  if (NameMatches(n, "role")) return d.Str(v.role, "Member.role"), true;
  if (NameMatches(n, "can_reshare")) return d.Bool(v.can_reshare, "Member.can_reshare"), true;
  return false;
}

bool member(Decoder& d, std::string_view n, MembersResponse& v) {
  if (NameMatches(n, "legacy")) return d.Bool(v.legacy, "MembersResponse.legacy"), true;
  if (NameMatches(n, "members")) {
    d.List(v.members, "MembersResponse.members", "[]Member",
           [&](Member& m) { record(d, m, "MembersResponse.members", "Member"); });
    return true;
  }
  return false;
}

// Defined after every member() so that all of them are visible to it.
template <class T>
void record(Decoder& d, T& v, std::string_view what, std::string_view type) {
  // The callback's result tells Object whether the member's value was consumed.
  d.Object(what, type, [&](std::string_view n) { return member(d, n, v); });
}

template <class T>
void decodeTop(std::string_view body, T& v, std::string_view type) {
  Decoder d(body);
  record(d, v, "", type);
  // Runs only after the single top-level record has been read.
  d.Finish(true);
}

// Writers. Lists named "nullable" are written as null when empty.
void write(JsonWriter& w, const ChunkRef& v) {
  // Both members are always written, in this order, even when hash is empty or size is zero.
  w.BeginObject();
  w.Key("hash");
  w.String(v.hash);
  w.Key("size");
  w.Int(v.size);
  w.EndObject();
}

void write(JsonWriter& w, const SnapshotInfo& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("parent");
  w.String(v.parent);
  w.Key("device");
  w.String(v.device);
  w.Key("created_at");
  w.Int(v.created_at);
  w.EndObject();
}

void write(JsonWriter& w, const Member& v) {
  w.BeginObject();
  w.Key("principal");
  w.String(v.principal);
  w.Key("role");
  w.String(v.role);
  // can_reshare is left out when false, so a false value never appears in the output.
  if (v.can_reshare) {
    w.Key("can_reshare");
    w.Bool(true);
  }
  w.EndObject();
}

// Lets writeList handle lists of plain strings through the same write() overload set.
void write(JsonWriter& w, const std::string& s) { w.String(s); }

template <class T>
void writeList(JsonWriter& w, const std::vector<T>& list, bool null_when_empty) {
  // With null_when_empty an empty list is written as null, otherwise as []; for example empty
  // hashes give "hashes":null, and empty snapshots give "snapshots":[].
  if (list.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : list) write(w, e);
  w.EndArray();
}

// Builds a flat object of text members.
std::string textObject(std::initializer_list<std::pair<std::string_view, std::string_view>> m) {
  // Compact output; members appear in the order given, and each value is escaped by
  // JsonWriter::String.
  JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string Encode(const Error& v) { return textObject({{"error", v.error}}); }

std::string Encode(const JoinRequest& v) {
  // Only pubkey and signature are Base64-encoded; token and name go out as they are.
  return textObject({{"token", v.token},
                     {"name", v.name},
                     {"pubkey", Base64Encode(v.pubkey)},
                     {"signature", Base64Encode(v.signature)}});
}

std::string Encode(const JoinResponse& v) {
  return textObject({{"device_id", v.device_id}, {"bearer", v.bearer}});
}

std::string Encode(const HaveRequest& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("hashes");
  writeList(w, v.hashes, true);
  w.EndObject();
  return w.Take();
}

std::string Encode(const HaveResponse& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("missing");
  writeList(w, v.missing, true);
  w.EndObject();
  return w.Take();
}

std::string Encode(const Event& v) {
  return textObject({{"share", v.share}, {"snapshot", v.snapshot}});
}

std::string Encode(const PublishRequest& v) { return textObject({{"share", v.share}}); }

std::string Encode(const ChunkRef& v) {
  JsonWriter w;
  write(w, v);
  return w.Take();
}

// Fields are written in a fixed order; an empty chunks list is written as null.
std::string Encode(const PushRequest& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("share");
  w.String(v.share);
  w.Key("parent");
  w.String(v.parent);
  w.Key("manifest_hash");
  w.String(v.manifest_hash);
  w.Key("chunks");
  writeList(w, v.chunks, true);
  w.EndObject();
  return w.Take();
}

std::string Encode(const PushResponse& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("snapshot");
  w.String(v.snapshot);
  w.Key("head");
  w.String(v.head);
  w.Key("conflict");
  w.Bool(v.conflict);
  w.EndObject();
  return w.Take();
}

std::string Encode(const HeadResponse& v) { return textObject({{"head", v.head}}); }

std::string Encode(const SnapshotInfo& v) {
  JsonWriter w;
  write(w, v);
  return w.Take();
}

std::string Encode(const LogResponse& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("snapshots");
  writeList(w, v.snapshots, false);
  w.EndObject();
  return w.Take();
}

std::string Encode(const InviteRequest& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("share");
  w.String(v.share);
  w.Key("principal");
  w.String(v.principal);
  w.Key("role");
  w.String(v.role);
  w.Key("reshare");
  w.Bool(v.reshare);
  w.EndObject();
  return w.Take();
}

std::string Encode(const InviteResponse& v) { return textObject({{"token", v.token}}); }

std::string Encode(const InviteRevokeRequest& v) { return textObject({{"token", v.token}}); }

std::string Encode(const InviteRevokeResponse& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("revoked");
  w.Bool(v.revoked);
  w.EndObject();
  return w.Take();
}

std::string Encode(const Member& v) {
  JsonWriter w;
  write(w, v);
  return w.Take();
}

// legacy is always written; an empty members list is written as [], not null.
std::string Encode(const MembersResponse& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("legacy");
  w.Bool(v.legacy);
  w.Key("members");
  writeList(w, v.members, false);
  w.EndObject();
  return w.Take();
}

// The type name passed here is the one type-error messages show for the top-level record.
void Decode(std::string_view body, Error& v) { decodeTop(body, v, "Error"); }
void Decode(std::string_view body, JoinRequest& v) { decodeTop(body, v, "JoinRequest"); }
void Decode(std::string_view body, JoinResponse& v) { decodeTop(body, v, "JoinResponse"); }
void Decode(std::string_view body, HaveRequest& v) { decodeTop(body, v, "HaveRequest"); }
void Decode(std::string_view body, HaveResponse& v) { decodeTop(body, v, "HaveResponse"); }
void Decode(std::string_view body, Event& v) { decodeTop(body, v, "Event"); }
void Decode(std::string_view body, PublishRequest& v) { decodeTop(body, v, "PublishRequest"); }
void Decode(std::string_view body, ChunkRef& v) { decodeTop(body, v, "ChunkRef"); }
void Decode(std::string_view body, PushRequest& v) { decodeTop(body, v, "PushRequest"); }
void Decode(std::string_view body, PushResponse& v) { decodeTop(body, v, "PushResponse"); }
void Decode(std::string_view body, HeadResponse& v) { decodeTop(body, v, "HeadResponse"); }
void Decode(std::string_view body, SnapshotInfo& v) { decodeTop(body, v, "SnapshotInfo"); }
void Decode(std::string_view body, LogResponse& v) { decodeTop(body, v, "LogResponse"); }
void Decode(std::string_view body, InviteRequest& v) { decodeTop(body, v, "InviteRequest"); }
void Decode(std::string_view body, InviteResponse& v) { decodeTop(body, v, "InviteResponse"); }
void Decode(std::string_view body, InviteRevokeRequest& v) {
  decodeTop(body, v, "InviteRevokeRequest");
}
void Decode(std::string_view body, InviteRevokeResponse& v) {
  decodeTop(body, v, "InviteRevokeResponse");
}
void Decode(std::string_view body, Member& v) { decodeTop(body, v, "Member"); }
void Decode(std::string_view body, MembersResponse& v) { decodeTop(body, v, "MembersResponse"); }

std::string JoinChallenge(std::string_view token, std::string_view pubkey) {
  std::string out;
  // 13 is the 11 bytes of "tarvex-join" plus the two separators. For example token "ab" and pubkey
  // "xyz" give 11+1+2+1+3 = 18 bytes.
  out.reserve(13 + token.size() + pubkey.size());
  out += "tarvex-join";
  // Appends one zero byte as a char. A "\0" string literal appended here would add nothing,
  // because it would be read as an empty C string.
  out += '\0';
  out += token;
  out += '\0';
  out += pubkey;
  return out;
}

}  // namespace tarvex::proto
