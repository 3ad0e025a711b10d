// The wall clock of the store: entry times are whole seconds since the Unix
// epoch, rounded down.
#pragma once

#include <cstdint>
#include <functional>

#include "core/duration.h"

namespace ferro {

// A wall-clock reading split into whole seconds since the Unix epoch
// (rounded down) and the nanoseconds past that second.
struct WallTime {
  int64_t sec = 0;
  int64_t nsec = 0;  // 0 <= nsec < 1e9
};

// The system wall clock now, or `testClock()` (whole seconds) when set.
WallTime wallNow(const std::function<int64_t()>& testClock);

// The moment `d` before `t`, in whole seconds rounded down.
int64_t secondsBefore(WallTime t, Duration d);

}  // namespace ferro
