// Device keys, the join request, content addresses and manifests for tests.
#include <sodium.h>

#include "internal/base/error.h"
#include "internal/chunk/chunk.h"
#include "pkg/proto/json.h"
#include "tests/support/client.h"

namespace tarvex::testsupport {

namespace {

// The function-local static runs sodium_init once, on first use; later calls only check the saved
// result, so a failed initialisation throws on every call.
void initSodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw Error("libsodium failed to initialise");
}

}  // namespace

// A fresh random pair. Both strings are sized first (32 and 64 bytes) because libsodium writes
// straight into their buffers.
KeyPair KeyPair::Generate() {
  initSodium();
  KeyPair k;
  k.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  k.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                      reinterpret_cast<unsigned char*>(k.secret_key.data()));
  return k;
}

// Deterministic: the same 32-byte seed always gives the same pair and so the same DeviceID. Any
// other seed length throws before a key is made.
KeyPair KeyPair::FromSeed(std::string_view seed32) {
  initSodium();
  if (seed32.size() != crypto_sign_SEEDBYTES) throw Error("seed must be 32 bytes");
  KeyPair k;
  k.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  k.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                           reinterpret_cast<unsigned char*>(k.secret_key.data()),
                           reinterpret_cast<const unsigned char*>(seed32.data()));
  return k;
}

// The signature length pointer is null because a detached Ed25519 signature is always
// crypto_sign_BYTES (64) long.
std::string KeyPair::Sign(std::string_view message) const {
  initSodium();
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return sig;
}

// 16 hex digits, which are the first 8 of the 32 digest bytes.
std::string KeyPair::DeviceID() const { return Sha256Hex(public_key).substr(0, 16); }

// Layout for token "t1" and key K: the 11 bytes "tarvex-join", a NUL, "t1", a NUL, then the 32 raw
// key bytes.
std::string JoinChallenge(std::string_view token, std::string_view public_key) {
  std::string m = "tarvex-join";
  m.push_back('\0');
  m.append(token);
  m.push_back('\0');
  m.append(public_key);
  return m;
}

// The encoded length libsodium reports counts a terminating NUL: a 32-byte key gives len 45, of
// which 44 characters are kept.
std::string Base64(std::string_view data) {
  initSodium();
  const size_t len = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

// High nibble first, so byte 0xA7 becomes "a7" and the output is always twice the input length.
std::string HexOf(std::string_view data) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The 32-byte digest becomes 64 lowercase hex characters.
std::string Sha256Hex(std::string_view data) {
  initSodium();
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return HexOf(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string Blake3Hex(std::string_view data) { return chunk::Hash(data); }

std::string JsonString(std::string_view s) {
  std::string out;
  proto::AppendJsonString(out, s);
  return out;
}

// Token and name go through JsonString for escaping. Key and signature are raw bytes turned into
// base64, whose alphabet needs no escaping, so their quotes are written directly.
std::string JoinBody(std::string_view token, std::string_view name, std::string_view public_key,
                     std::string_view signature) {
  return "{\"token\":" + JsonString(token) + ",\"name\":" + JsonString(name) + ",\"pubkey\":\"" +
         Base64(public_key) + "\",\"signature\":\"" + Base64(signature) + "\"}";
}

// A parse failure reported as Error, a non-object body, or a missing or non-string "error" all
// give "", so callers can compare the result even for empty or non-JSON bodies.
std::string ErrorText(const Response& r) {
  try {
    proto::JsonValue v = proto::ParseJson(r.body, false);
    if (v.kind() != proto::JsonValue::Kind::kObject) return "";
    const proto::JsonValue* e = v.Find("error");
    if (e == nullptr || e->kind() != proto::JsonValue::Kind::kString) return "";
    return e->text();
  } catch (const Error&) {
    return "";
  }
}

// Signs the challenge built from the token and the key's own public key. device_id and bearer are
// read only on 200 and stay empty when absent; any other status fills error instead.
JoinResult Join(Client& client, const std::string& token, const KeyPair& key,
                const std::string& name) {
  std::string sig = key.Sign(JoinChallenge(token, key.public_key));
  Response r = client.Post("/v1/join", JoinBody(token, name, key.public_key, sig),
                           {{"Content-Type", "application/json"}});
  JoinResult out;
  out.status = r.status;
  out.body = r.body;
  if (r.status == 200) {
    proto::JsonValue v = proto::ParseJson(r.body, false);
    if (const auto* d = v.Find("device_id")) out.device_id = d->AsString("device_id");
    if (const auto* b = v.Find("bearer")) out.bearer = b->AsString("bearer");
  } else {
    out.error = ErrorText(r);
  }
  return out;
}

// Keys come out in the order Path, Mode, Size, Chunks. Mode is written as a plain number, so the
// default 0644 appears as 420. No entries gives {"Entries":[]}.
std::string BuildManifest(const std::vector<ManifestEntry>& entries) {
  proto::JsonWriter w;
  w.BeginObject();
  w.Key("Entries");
  w.BeginArray();
  for (const auto& e : entries) {
    w.BeginObject();
    w.Key("Path");
    w.String(e.path);
    w.Key("Mode");
    w.Int(e.mode);
    w.Key("Size");
    w.Int(e.size);
    w.Key("Chunks");
    w.BeginArray();
    for (const auto& c : e.chunks) w.String(c);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace tarvex::testsupport
