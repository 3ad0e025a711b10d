// The wall clock of the store: entry times are whole seconds since the Unix
// epoch, rounded down.
#pragma once

#include <cstdint>
#include <functional>

#include "core/duration.h"
#include "core/env.h"

namespace ferro {

// The system wall clock now, or `testClock()` (whole seconds) when set.
WallTime wallNow(const std::function<int64_t()>& testClock);

// The moment `d` before `t`, in whole seconds rounded down.
int64_t secondsBefore(WallTime t, Duration d);

}  // namespace ferro
