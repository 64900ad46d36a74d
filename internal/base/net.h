// Network address text helpers shared by the listeners and their console messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarvex {

// Splits "host:port", "[v6]:port" or ":port" into host and port. Throws tarvex::Error
// ("address 8080: missing port in address", "address a:b:c: too many colons in address", ...).
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);

// Joins host and port, putting IPv6 hosts (any host with a colon) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tarvex
