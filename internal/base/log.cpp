/*
 * Writes one diagnostic line to standard error: the local-time prefix, message and a final newline
 * are built into one string so that a single write usually carries the whole line.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace tarvex {

void LogLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    // A failed or zero-byte write drops the rest of the line silently; a partial write resumes at
    // the first unwritten byte.
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace tarvex
