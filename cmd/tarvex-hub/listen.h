// The plain TCP API listener of `serve` and the loopback test behind its console warnings.
//
// Thread safety: pure functions apart from opening the socket; safe from any thread.
#pragma once

#include <string>

#include "cmd/tarvex-hub/tailnet.h"

namespace tarvex::cmd {

// Whether a listen address counts as loopback for the warnings: an empty host (every
// interface, as in ":8080"), exactly "localhost", an IPv4 address 127.x.x.x (also IPv4-mapped)
// or ::1. Any other host name is not loopback. Text that does not split into host and port is
// taken whole as the host.
bool isLoopback(const std::string& address);

// Listens on `listen` over plain TCP. The cleanup does nothing and the address shown is the
// --listen text itself. A listen failure is thrown unchanged.
HubListener listenPlain(const std::string& listen);

}  // namespace tarvex::cmd
