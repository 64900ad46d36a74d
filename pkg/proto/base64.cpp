/*
 * Encodes and decodes standard padded base64 with a 64-symbol alphabet and a 256-entry reverse
 * table built at compile time. Encoding packs each three input bytes into a 24-bit value and emits
 * four 6-bit symbols. Decoding reads four-symbol quanta, skips CR and LF anywhere, and stops at
 * padding. After padding only line breaks may follow, and every fault throws with a byte offset.
 */
#include "pkg/proto/base64.h"

#include <array>
#include <cstdint>

#include "internal/base/error.h"

namespace tarvex::proto {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  // Every byte starts invalid, so any byte outside the alphabet, including '=', maps to kInvalid.
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

[[noreturn]] void corrupt(size_t at) {
  throw Error("illegal base64 data at input byte " + std::to_string(at));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one or two bytes is padded to four symbols, e.g. "M" (77) gives v=77<<16, symbols 19
  // and 16, "TQ==".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  const size_t n = src.size();
  // One quantum of four symbols per round; padding ends the input.
  while (si < n) {
    uint8_t buf[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        // Input may end only at a quantum boundary, so unpadded trailing data is rejected.
        if (j == 0) return out;
        corrupt(si - j);
      }
      char in = src[si++];
      uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        buf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Undoing the increment means a line break takes no symbol slot.
        --j;
        continue;
      }
      if (in != '=') corrupt(si - 1);
      if (j < 2) corrupt(si - 1);  // padding where data must be
      if (j == 2) {
        // "==" is needed; the first '=' is read already.
        while (si < n && isNewline(src[si])) ++si;
        if (si == n) corrupt(n);
        if (src[si] != '=') corrupt(si - 1);
        ++si;
      }
      while (si < n && isNewline(src[si])) ++si;
      if (si < n) corrupt(si);  // data after the padding
      // j counts the symbols before padding: two give one byte, three give two.
      len = j;
      end = true;
      break;
    }
    uint32_t v =
        (uint32_t(buf[0]) << 18) | (uint32_t(buf[1]) << 12) | (uint32_t(buf[2]) << 6) | buf[3];
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (len == 4) out += static_cast<char>(v & 0xFF);
    if (end) break;
  }
  return out;
}

}  // namespace tarvex::proto
