/*
 * Parses and builds "host:port" text. SplitHostPort takes the last colon as the port separator; a
 * bracketed host must end right before it, and an unbracketed host may hold no colon, so a bare
 * IPv6 host needs brackets. JoinHostPort brackets any host with a colon.
 */
#include "internal/base/net.h"

#include "internal/base/error.h"

namespace tarvex {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

std::pair<std::string, std::string> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) throw addrError(hostport, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) throw addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) throw addrError(hostport, kMissingPort);
    // Text between ']' and the last colon: "[a]:b:c" reports too many colons, "[a]x:1" a missing
    // port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') throw addrError(hostport, kTooManyColons);
      throw addrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) throw addrError(hostport, kTooManyColons);
  }
  // j and k skip the brackets around the host, so only extra ones are caught; for "[::1]:80" the
  // searches start at indexes 1 and 5.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    throw addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    throw addrError(hostport, "unexpected ']' in address");
  }
  // The port is not checked here; "host:" yields an empty port.
  return {std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ":";
  out += port;
  return out;
}

}  // namespace tarvex
