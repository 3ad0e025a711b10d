// The server's listening socket.
//
// A listen address is "host:port", split at its last colon.  An IPv6 host is
// written in brackets ("[::1]:8080"); an empty host (":8080") means every
// address of the machine, over IPv6 and IPv4 together on one dual-stack
// socket, or over IPv4 alone where the machine has no IPv6.  Any other host
// is resolved, an IPv4 address of it preferred.  The port is decimal, 0 to
// 65535 (0 lets the system pick); no service names are looked up.  The
// socket is non-blocking and close-on-exec, and reuses a recently used
// address.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"

namespace ferro {

// Parses `address`, binds and listens: the listening descriptor, which the
// caller closes, or an error naming the address and what failed.
Result<int> listenOn(const std::string& address);

// The port the socket `fd` is bound to.
int boundPortOf(int fd);

// How many completed connections wait on the listening socket to be
// accepted; 0 when it cannot tell.
std::uint32_t queuedConnections(int listenFd);

}  // namespace ferro
