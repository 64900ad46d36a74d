// The manifest document: the JSON description of one snapshot (files and their chunks).
//
// Reading is lenient in the ways clients rely on: member names in any letter case, unknown
// members ignored, the last duplicate member winning, null arrays read as empty, invalid UTF-8
// in strings read as U+FFFD. It is strict where the content matters: exactly one JSON value with
// nothing but whitespace after it, Mode a whole number in 0..2^32-1, Size a whole number in the
// signed 64-bit range. Chunk ids are not checked for form here. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::manifest {

struct Entry {
  std::string path;
  uint32_t mode = 0;
  int64_t size = 0;
  std::vector<std::string> chunks;
};

struct Manifest {
  std::vector<Entry> entries;
};

// Throws tarvex::Error with the decoder's description of the fault.
Manifest Unmarshal(std::string_view data);

// The distinct chunk ids of a manifest document in first-seen order (entries in order, chunks in
// entry order). Throws as Unmarshal.
std::vector<std::string> DistinctChunks(std::string_view data);

}  // namespace tarvex::manifest
