// The wall clock of the store: entry times are whole seconds since the Unix
// epoch, rounded down.  Readings come from the store's Env (core/env.h).
#pragma once

#include <cstdint>

#include "core/duration.h"
#include "core/env.h"

namespace ferro {

// The moment `d` before `t`, in whole seconds rounded down.
int64_t secondsBefore(WallTime t, Duration d);

}  // namespace ferro
