// The loopback test behind the console warnings of `serve`.
//
// Thread safety: a pure function, safe from any thread.
#pragma once

#include <string>

namespace tarvex::cmd {

// Whether a listen address counts as loopback for the warnings: an empty host (every
// interface, as in ":8080"), exactly "localhost", an IPv4 address 127.x.x.x (also IPv4-mapped)
// or ::1. Any other host name is not loopback. Text that does not split into host and port is
// taken whole as the host.
bool isLoopback(const std::string& address);

}  // namespace tarvex::cmd
