// The stop signals of the service and the companion, taken through a
// signalfd so that the main loop can poll them beside its other descriptors.
#include "service/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace ferro {

int routeStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace ferro
