// How a daemon of this system takes its stop signals: SIGINT and SIGTERM are
// blocked on the calling thread (threads started afterwards inherit the mask)
// and delivered through one descriptor that the main loop polls.
#pragma once

namespace ferro {

// Blocks SIGINT and SIGTERM on the calling thread and returns a signalfd
// (close-on-exec) that becomes readable when one is pending, or -1 with
// errno set.  A pending signal is kept once; repeats are absorbed.
int routeStopSignals();

}  // namespace ferro
