// The store's wall clock: readings in whole seconds and the cutoff one TTL
// before a reading, both rounded down (also before the epoch).
#include "store/wall_clock.h"

#include <chrono>

namespace ferro {

WallTime wallNow(const std::function<int64_t()>& testClock) {
  if (testClock) return WallTime{testClock(), 0};
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto sec = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return WallTime{sec.count(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - sec).count()};
}

int64_t secondsBefore(WallTime t, Duration d) {
  // In 128 bits: a reading in nanoseconds leaves int64 past the year 2262
  // (a test clock may give any second), and so may a reading minus a TTL
  // as long as int64 nanoseconds allow.
  using Nanos128 = std::chrono::duration<__int128, std::nano>;
  using Seconds128 = std::chrono::duration<__int128>;
  const Nanos128 cutoff = Seconds128(t.sec) + Nanos128(t.nsec) - Nanos128(d.ns);
  return static_cast<int64_t>(std::chrono::floor<Seconds128>(cutoff).count());
}

}  // namespace ferro
