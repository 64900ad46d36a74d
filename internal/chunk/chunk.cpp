/*
 * Computes BLAKE3 content addresses as 64 lowercase hex characters, either at once or
 * incrementally. Hasher keeps a blake3_hasher inside its own fixed, aligned buffer so the header
 * needs no BLAKE3 type; the static_asserts stop the build if the struct outgrows it.
 */
#include "internal/chunk/chunk.h"

#include <new>

#include "blake3.h"
#include "internal/base/text.h"

namespace tarvex::chunk {

static_assert(sizeof(blake3_hasher) <= 2048, "Hasher state buffer too small for blake3_hasher");
static_assert(alignof(blake3_hasher) <= 16, "Hasher state buffer under-aligned for blake3_hasher");

namespace {

blake3_hasher* state(unsigned char* buf) {
  // std::launder is needed to reach the object that the constructor placed in the byte buffer.
  return std::launder(reinterpret_cast<blake3_hasher*>(buf));
}
const blake3_hasher* state(const unsigned char* buf) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(buf));
}

}  // namespace

std::string Hash(std::string_view data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return Hex(out, sizeof out);
}

Hasher::Hasher() {
  // The hasher is constructed in place in state_ and must be initialised before any Update.
  auto* h = new (state_) blake3_hasher;
  blake3_hasher_init(h);
}

// blake3_hasher is a plain C struct; nothing to destroy.
Hasher::~Hasher() = default;

void Hasher::Update(const void* data, size_t n) { blake3_hasher_update(state(state_), data, n); }

std::string Hasher::HexDigest() const {
  // Finalising reads the state without changing it, so more data may follow.
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(state(state_), out, sizeof out);
  return Hex(out, sizeof out);
}

// Only lowercase is accepted, matching what Hex produces; an uppercase digest fails.
bool ValidHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tarvex::chunk
