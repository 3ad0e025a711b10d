// The store's wall clock: readings in whole seconds and the cutoff one TTL
// before a reading, both rounded down (also before the epoch).
#include "store/wall_clock.h"

#include <chrono>

namespace ferro {

namespace {

// Floor division for a positive divisor.
__int128 floorDiv(__int128 a, int64_t b) {
  __int128 q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

}  // namespace

WallTime wallNow(const std::function<int64_t()>& testClock) {
  if (testClock) return WallTime{testClock(), 0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t sec = static_cast<int64_t>(floorDiv(ns, 1'000'000'000));
  return WallTime{sec, ns - sec * 1'000'000'000};
}

int64_t secondsBefore(WallTime t, Duration d) {
  __int128 ns = static_cast<__int128>(t.sec) * 1'000'000'000 + t.nsec - d.ns;
  return static_cast<int64_t>(floorDiv(ns, 1'000'000'000));
}

}  // namespace ferro
