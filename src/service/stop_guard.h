// The stop of the service, made independent of standard error.
//
// The stop logs ("shutting down", "shutdown: ..."), and every request and
// pass of the expiry loop logs too; a log line is one blocking write under
// its writer's lock, as the layout of the log requires.  When nobody reads
// standard error any more (a paused pager, a stuck log pipeline, a full
// pipe), those writes never return, and without this guard neither would
// the stop: SIGTERM would change nothing.
//
// The guard's thread is started with the service, so that nothing needs to
// be made when the signal comes.  stopBegan(deadline) is told at once by the
// main thread when the signal is taken, before the stop writes anything; the
// deadline is the graceful shutdown's (10 s after the signal).  Until the
// deadline the guard does nothing.  From then on, as long as the stop goes
// on, it looks every `patience`: when a log write has been blocked for at
// least `patience`, it ends the process with the stop's status (0) at once,
// whatever the write and the stop are doing.  A stop that logs and closes
// normally, however long the publishing run it waits for, is left alone.
//
// Ending the process there loses nothing stored: every report answered was
// committed, a write in progress is rolled back by SQLite, and a scope file
// being written is never half in place (its temporary file is left).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>

#include "core/env.h"
#include "core/mutex.h"
#include "core/status.h"
#include "core/thread_util.h"

namespace ferro {

struct StopGuardOptions {
  // How long a log write may stay blocked after the deadline.
  std::chrono::nanoseconds patience = std::chrono::seconds(1);
  // Since when a log write has been blocked (nullopt: none is), on env's
  // steady clock.  Default: the earlier of the logger's and the default
  // writer's writes in progress.
  std::function<std::optional<SteadyTime>()> blockedSince;
  // Ends the process.  Default: exitProcess(0), the status of a stop.
  std::function<void()> exit;
};

class StopGuard {
 public:
  explicit StopGuard(StopGuardOptions options = {}, Env& env = Env::real());
  ~StopGuard();
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

  // Starts the guard's thread, which waits for stopBegan.
  Status start();
  // The stop has begun; its graceful part ends at `deadline`.  Allocates
  // nothing and writes nothing.
  void stopBegan(SteadyTime deadline);
  // The stop has ended (or the guard is no longer wanted): the thread ends
  // without acting.
  void finished();

 private:
  void run();

  StopGuardOptions options_;
  Env& env_;
  Mutex mu_;
  std::condition_variable cv_;
  std::optional<SteadyTime> deadline_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  Thread thread_;
};

}  // namespace ferro
