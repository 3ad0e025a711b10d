// What the system takes from its surroundings: the wall clock, the monotonic
// clock and timed waits on it, the file system, and new threads.
//
// Every layer that reads the time, touches files or starts threads takes an
// Env where it is made, and reaches these only through it.  Env::real() is
// the operating system's and lives for the whole process.  Each operation is
// virtual with the real behaviour as its default, so a replacement overrides
// only what it changes (a clock that stands still, a file system that fails
// one call, thread starts that are refused) and keeps the rest real.  Every
// method is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/file_system.h"
#include "core/mutex.h"
#include "core/status.h"
#include "core/thread_util.h"

namespace ferro {

using SteadyTime = std::chrono::steady_clock::time_point;

// A wall-clock reading split into whole seconds since the Unix epoch
// (rounded down, also before the epoch) and the nanoseconds past that
// second.
struct WallTime {
  int64_t sec = 0;
  int64_t nsec = 0;  // 0 <= nsec < 1e9
};

class Env {
 public:
  virtual ~Env() = default;

  // The operating system's.
  static Env& real();

  virtual WallTime wallNow();
  virtual SteadyTime steadyNow();
  // Blocks on `cv`, notified under `mu`, which the caller holds, until
  // stopped() is true or `due` has passed on steadyNow()'s clock.  Returns
  // stopped().
  virtual bool waitUntil(Mutex& mu, std::condition_variable& cv, SteadyTime due,
                         const std::function<bool()>& stopped) REQUIRES(mu);

  virtual FileSystem& fileSystem();

  // Runs fn on a new thread, which the result owns (Thread); stackSize 0
  // keeps the system default.
  virtual Result<Thread> startThread(std::function<void()> fn, std::size_t stackSize = 0);
  // Runs fn on a new thread that nobody joins.
  virtual Status startDetachedThread(std::function<void()> fn, std::size_t stackSize = 0);
};

}  // namespace ferro
