// The expiry loop's schedule.
//
// The loop (Store::evictionLoop, on the thread openStore starts) runs one pass
// per period on a monotonic clock.  Ticks fall due at fixed points one period
// apart counted from the loop's start, with no pass at start.  A tick is only
// taken between passes: one that falls due during a pass is taken as soon as
// the pass ends, further due points during the same pass deliver nothing, and
// later ticks keep to the same fixed points.  Close() ends a wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ferro {

using SteadyTime = std::chrono::steady_clock::time_point;

// The monotonic clock the loop keeps its schedule on, and the loop's wait on
// it.  steadyLoopClock() is the system's; tests pass their own (StoreOptions)
// to drive the schedule step by step.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual SteadyTime now() = 0;
  // Blocks on `cv`, whose mutex `lk` holds, until stopped() is true or `due`
  // has passed on this clock.  Returns stopped().
  virtual bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         SteadyTime due, const std::function<bool()>& stopped) = 0;
};

std::shared_ptr<LoopClock> steadyLoopClock();

// The first due point strictly after `t` of a timer started at `start` with
// `period` (> 0): start + k * period for the smallest k >= 1 that is later
// than t.
SteadyTime nextDuePoint(SteadyTime start, std::chrono::nanoseconds period, SteadyTime t);

}  // namespace ferro
