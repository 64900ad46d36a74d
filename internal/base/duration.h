// Durations as the command line writes them: decimal numbers with unit suffixes (ns, us, µs,
// ms, s, m, h) that may be combined ("1h30m", "1.5s", "-2m"); a bare "0" is zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex {

using Duration = std::chrono::nanoseconds;

// ParseDuration throws tarvex::Error ("time: invalid duration \"x\"" and similar) on bad input.
Duration ParseDuration(std::string_view text);

// FormatDuration writes d the way the access log shows elapsed time: "0s", "350ns", "1.5µs",
// "2.003ms", "2.003s", "1m2.5s", "1h0m0s".
std::string FormatDuration(Duration d);

}  // namespace tarvex
