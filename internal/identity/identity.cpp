#include "internal/identity/identity.h"

#include <sodium.h>

#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarvex::identity {
namespace {

// sodium_init must run before the random source is used; a function-local static makes the
// first call thread-safe.
void ensureSodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw Error("libsodium could not be initialised");
}

std::string sha256(std::string_view data, size_t keep) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return Hex(digest, keep);
}

}  // namespace

std::string FingerprintOf(std::string_view pubkey) { return sha256(pubkey, 8); }

std::string HashToken(std::string_view token) { return sha256(token, crypto_hash_sha256_BYTES); }

std::string RandHex(size_t n) {
  ensureSodium();
  std::vector<unsigned char> buf(n);
  randombytes_buf(buf.data(), n);
  std::string out = Hex(buf.data(), n);
  sodium_memzero(buf.data(), n);
  return out;
}

}  // namespace tarvex::identity
