// What the expiry loop tells an observer about itself (StoreOptions::watcher):
// the service's supervisor (service/supervision.h) judges from it whether
// the loop is alive.
//
// All three calls come from the loop's own thread: waitingUntil before each
// wait for a tick, passStarted and passEnded around each pass.  They must
// return quickly; the loop does nothing else meanwhile.
#pragma once

#include <chrono>

namespace ferro {

using SteadyTime = std::chrono::steady_clock::time_point;

class LoopWatcher {
 public:
  virtual ~LoopWatcher() = default;
  // Before each wait, with the monotonic due point of the next tick.
  virtual void waitingUntil(SteadyTime due) = 0;
  virtual void passStarted() = 0;
  virtual void passEnded() = 0;
};

}  // namespace ferro
