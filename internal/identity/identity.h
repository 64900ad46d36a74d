// Device identity and token digests: device ids from public keys, SHA-256 digests of tokens,
// and random hex from the system's secure source. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::identity {

// First 8 bytes of SHA-256(public key) as 16 lowercase hex characters.
std::string FingerprintOf(std::string_view pubkey);

// SHA-256 of the token's bytes as 64 lowercase hex characters. Join, invite and bearer tokens
// are stored only in this form.
std::string HashToken(std::string_view token);

// n bytes of the secure random source as 2n lowercase hex characters; throws on failure.
std::string RandHex(size_t n);

}  // namespace tarvex::identity
