/*
 * Parses and formats signed nanosecond durations written as number-unit pairs such as "1h30m" or
 * "1.5s". ParseDuration sums the magnitude in an unsigned 64-bit total bounded by 2^63, so the
 * most negative value can still be reached. FormatDuration builds its text backwards from the end
 * of a fixed buffer, using FormatFrac and FormatInt.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarvex {
namespace {

// Each parse error starts with "time: " and quotes the whole original input.
Error InvalidDuration(std::string_view orig, std::string_view what = "invalid duration ") {
  return Error("time: " + std::string(what) + Quote(orig));
}

// Writes v/10^prec with its fraction trimmed of trailing zeros into the end of buf.
// Returns the new start index.
int FormatFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  // Digits are taken lowest first, and printing starts at the first nonzero one, so trailing zeros
  // vanish, e.g. v=1500 with prec=3 writes ".5" and leaves rest=1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Writes decimal digits right to left; zero still gets one digit.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Reads an optional sign, then one or more pairs of a decimal number (integer part, fraction or
// both) and a unit from ns up to h, summing them in nanoseconds.
Duration ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only "0", with or without a sign, may omit the unit; empty text or a lone sign fails.
  if (s == "0") return Duration(0);
  if (s.empty()) throw InvalidDuration(orig);
  uint64_t total = 0;
  // kMax is 2^63, one past INT64_MAX, so the magnitude of INT64_MIN can be held; the positive
  // range is checked at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) throw InvalidDuration(orig);
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Both checks are needed: the first catches a multiply that would wrap, the second a sum
      // just past 2^63.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) throw InvalidDuration(orig);
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fover = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Fraction digits that no longer fit in f are consumed but ignored, which only drops
        // precision below what a double keeps anyway.
        if (!fover) {
          if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
            fover = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A number needs a digit on at least one side of the dot, so "." is rejected while ".5s" and
    // "5.s" pass.
    if (!pre && !post) throw InvalidDuration(orig);
    // The unit is the run of characters up to the next digit or dot.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) throw Error("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1000000;
    else if (unit_text == "s")
      unit = 1000000000ULL;
    else if (unit_text == "m")
      unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h")
      unit = 3600ULL * 1000000000ULL;
    else
      throw Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    // The integer part is scaled first, with an overflow check; the fraction adds f*unit/scale,
    // truncated, e.g. "1.5h" gives 3600e9 plus 5*3600e9/10 = 1800e9.
    if (v > kMax / unit) throw InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) throw InvalidDuration(orig);
    }
    total += v;
    if (total > kMax) throw InvalidDuration(orig);
  }
  // Negating through total-1 keeps total=2^63 from overflowing int64 and yields INT64_MIN exactly.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  // A positive total of 2^63 does not fit int64 and is rejected.
  if (total > kMax - 1) throw InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

// Sub-second values use one unit (ns, µs or ms) with a trimmed fraction, e.g. 1500000ns gives
// "1.5ms"; larger values print hours, minutes and seconds, e.g. 90s gives "1m30s".
std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  // The magnitude is taken in unsigned arithmetic so the most negative duration negates without
  // overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the slot before 's' for the unit letter; µ takes one more slot.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest;
    w = FormatFrac(buf, w, u, prec, &rest);
    w = FormatInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest;
    w = FormatFrac(buf, w, u, 9, &rest);
    u = rest;
    // Seconds modulo 60 come first, then minutes and hours, each written only when a larger part
    // remains, e.g. 3600s gives "1h0m0s".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // The text runs from the last write position to the end of the buffer; 32 bytes hold the longest
  // result, "-2562047h47m16.854775808s".
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tarvex
