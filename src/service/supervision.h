// What the service tells its service manager while it serves: the watchdog
// pings (systemd WatchdogSec=) and the status line (STATUS=).
//
// The expiry loop reports what it does through LoopWatcher
// (store/loop_watcher.h): before each wait for a tick, and at the start and
// end of each pass.  The loop counts as alive while it waits for a tick that
// is not overdue by more than the watchdog interval, and during a pass
// younger than that interval.  The
// light timer (startTimer) checks this every half interval and pings only
// while the loop is alive, so a pass that hangs (a statement that never
// returns, a publishing run that never ends) stops the pings and the
// manager restarts the service one interval later.  The loop itself pings
// after each pass and then sends the status line: the figures of the last
// publishing run, or its error.
//
// Without WATCHDOG_USEC there is no timer and no ping; without NOTIFY_SOCKET
// nothing is sent at all (notify.h).  startTimer() and stopTimer() belong to
// the owner's thread; every other method is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/mutex.h"
#include "core/status.h"
#include "core/thread_util.h"
#include "store/loop_watcher.h"

namespace ferro {

// The watchdog interval that the service manager asks of this process
// (libsystemd's sd_watchdog_enabled): WATCHDOG_USEC as a positive whole
// number of microseconds, when WATCHDOG_PID is unset or names this process;
// nullopt otherwise.
std::optional<std::chrono::microseconds> watchdogFromEnvironment();

struct SupervisorOptions {
  std::optional<std::chrono::microseconds> watchdog;  // nullopt: no pings
};

// The loop's due points are on env's monotonic clock, which the timer also
// keeps to; the status line shows env's wall clock in local time.  The timer
// thread is started through env.  env must outlive the Supervisor.
class Supervisor final : public LoopWatcher {
 public:
  explicit Supervisor(SupervisorOptions options, Env& env = Env::real());
  ~Supervisor() override { stopTimer(); }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // A publishing run ended: with what it wrote, or with its error.
  void published(std::size_t addresses, std::size_t scopes);
  void publishFailed(std::string_view error);

  void waitingUntil(SteadyTime due) override;
  void passStarted() override;
  // Pings (when watched) and sends the status line.
  void passEnded() override;

  // Starts the light timer when there is a watchdog; does nothing otherwise.
  Status startTimer();
  void stopTimer();

  // One step of the timer: pings when the loop is alive.  Returns whether
  // it pinged.
  bool tick();

  // "STATUS=..." as passEnded sends it.
  std::string statusLine();

 private:
  int64_t wallNow() const;  // seconds since the epoch
  void aliveUntil(SteadyTime t);
  void runTimer();

  const SupervisorOptions options_;
  Env& env_;

  // Until when the loop counts as alive, in steady-clock nanoseconds.
  std::atomic<int64_t> aliveUntilNs_{0};

  Mutex mu_;
  bool ran_ GUARDED_BY(mu_) = false;     // a publishing run has ended
  bool failed_ GUARDED_BY(mu_) = false;  // the last run failed, with error_
  std::string error_ GUARDED_BY(mu_);
  int64_t failedAt_ GUARDED_BY(mu_) = 0;
  std::size_t addresses_ GUARDED_BY(mu_) = 0;
  std::size_t scopes_ GUARDED_BY(mu_) = 0;
  int64_t publishedAt_ GUARDED_BY(mu_) = 0;  // 0: never published

  Mutex timerMu_;
  std::condition_variable timerCv_;
  bool timerStop_ GUARDED_BY(timerMu_) = false;
  Thread timerThread_;
};

}  // namespace ferro
