// The guard that ends a stop held up by a log write that never returns.
#include "service/stop_guard.h"

#include <algorithm>
#include <utility>

#include "core/logger.h"
#include "core/process_exit.h"

namespace ferro {

namespace {

// The earlier of the two writers' write start times when both are writing, else whichever one is
// writing, else nullopt.
std::optional<SteadyTime> logBlockedSince() {
  std::optional<SteadyTime> a = logger().writer.writingSince();
  std::optional<SteadyTime> b = defaultWriter().writingSince();
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

StopGuard::StopGuard(StopGuardOptions options, Env& env) : options_(std::move(options)), env_(env) {
  if (!options_.blockedSince) options_.blockedSince = logBlockedSince;
  if (!options_.exit) options_.exit = [] { exitProcess(0); };
}

// finished() comes first so that run() wakes and returns; otherwise the join would wait for a
// stopBegan that may never come.
StopGuard::~StopGuard() {
  finished();
  if (thread_.joinable()) (void)thread_.join();
}

Status StopGuard::start() {
  Result<Thread> thread = env_.startThread([this] { run(); });
  if (!thread) return thread.error();
  thread_ = std::move(*thread);
  return Ok();
}

void StopGuard::stopBegan(SteadyTime deadline) {
  {
    MutexLock lock(mu_);
    deadline_ = deadline;
  }
  // Notifying after the lock is released lets run() take mu_ at once.
  cv_.notify_all();
}

void StopGuard::finished() {
  {
    MutexLock lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void StopGuard::run() {
  MutexLock lock(mu_);
  // No time limit before the signal: this wait is not on the clock.
  while (!finished_ && !deadline_) mu_.wait(cv_);
  if (finished_) return;
  // First check at the deadline. For example, with patience 1 s and a write blocked since 0.4 s
  // before it, the next check is a second later; the block is then 1.4 s old, so the process
  // exits.
  SteadyTime next = *deadline_;
  const auto isFinished = [this]() REQUIRES(mu_) { return finished_; };
  while (!finished_) {
    // True once finished_ is set, so a finished stop is never ended.
    if (env_.waitUntil(mu_, cv_, next, isFinished)) return;
    const SteadyTime now = env_.steadyNow();
    if (std::optional<SteadyTime> since = options_.blockedSince();
        since && now - *since >= options_.patience) {
      options_.exit();
      return;
    }
    next = now + options_.patience;
  }
}

}  // namespace ferro
