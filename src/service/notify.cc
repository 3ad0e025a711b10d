// Readiness notification through libsystemd's sd_notify: one datagram to
// the socket that NOTIFY_SOCKET names, when it names one.
#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace ferro {

void notify(std::string_view state) {
  // The library sends nothing without NOTIFY_SOCKET; its errors are ignored
  // as the header says.
  const std::string text(state);
  (void)sd_notify(0, text.c_str());
}

}  // namespace ferro
