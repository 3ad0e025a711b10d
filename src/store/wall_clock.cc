// The store's cutoff one TTL before a wall-clock reading, rounded down (also
// before the epoch).
#include "store/wall_clock.h"

#include <chrono>

namespace ferro {

int64_t secondsBefore(WallTime t, Duration d) {
  // In 128 bits: a reading in nanoseconds leaves int64 past the year 2262
  // (an Env may give any second), and so may a reading minus a TTL as long
  // as int64 nanoseconds allow.
  using Nanos128 = std::chrono::duration<__int128, std::nano>;
  using Seconds128 = std::chrono::duration<__int128>;
  const Nanos128 cutoff = Seconds128(t.sec) + Nanos128(t.nsec) - Nanos128(d.ns);
  return static_cast<int64_t>(std::chrono::floor<Seconds128>(cutoff).count());
}

}  // namespace ferro
