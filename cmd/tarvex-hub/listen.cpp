/*
 * Decides whether a listen address is loopback. It takes the host part of the address and parses
 * it as IPv4 or IPv6; any name other than "localhost" fails both parses and counts as not
 * loopback.
 */
#include "cmd/tarvex-hub/listen.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace tarvex::cmd {

bool isLoopback(const std::string& address) {
  std::string host;
  try {
    host = SplitHostPort(address).first;
  } catch (const Error&) {
    host = address;
  }
  if (host.empty() || host == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0) return v6[12] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(v6, kLoopback6, sizeof kLoopback6) == 0;
}

}  // namespace tarvex::cmd
