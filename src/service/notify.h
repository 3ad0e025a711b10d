// Readiness notification for service managers (systemd Type=notify).
//
// When NOTIFY_SOCKET names a datagram socket, notify() sends it one state
// line such as "READY=1" or "STOPPING=1" (through libsystemd's sd_notify);
// without the variable it does nothing.  Failures are ignored: the service works the same
// unsupervised.
#pragma once

#include <string_view>

namespace ferro {

void notify(std::string_view state);

}  // namespace ferro
