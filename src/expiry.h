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

namespace ferro {

using SteadyTime = std::chrono::steady_clock::time_point;

// The first due point strictly after `t` of a timer started at `start` with
// `period` (> 0): start + k * period for the smallest k >= 1 that is later
// than t.
SteadyTime nextDuePoint(SteadyTime start, std::chrono::nanoseconds period, SteadyTime t);

}  // namespace ferro
