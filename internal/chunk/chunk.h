// Content addresses: BLAKE3 (default mode, 256-bit output) as 64 lowercase hex characters.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::chunk {

std::string Hash(std::string_view data);

// Incremental form for streamed data.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const void* data, size_t n);
  std::string HexDigest() const;  // does not reset

 private:
  alignas(16) unsigned char state_[2048];  // holds a blake3_hasher (about 1.9 KiB)
};

// True when s is exactly 64 characters of 0-9a-f.
bool ValidHash(std::string_view s);

}  // namespace tarvex::chunk
