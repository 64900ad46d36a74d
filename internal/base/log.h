// The standard log: diagnostic lines on standard error, each prefixed with the local date and
// time as "2006/01/02 15:04:05 ". Safe from any thread; each line is written with one write call
// so lines from different threads never interleave.
#pragma once

#include <string_view>

namespace tarvex {

void LogLine(std::string_view message);

}  // namespace tarvex
