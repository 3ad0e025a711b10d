// The watchdog pings and the status line sent to the service manager, and
// the light timer that pings between passes of the expiry loop.
#include "service/supervision.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

#include "core/quote.h"
#include "core/unicode.h"
#include "service/notify.h"

namespace ferro {

namespace {

std::string clockText(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm local;
  localtime_r(&t, &local);
  return fmt::format("{:02d}:{:02d}:{:02d}", local.tm_hour, local.tm_min, local.tm_sec);
}

// The status is one line of a newline-separated message, and the manager
// drops one that is not UTF-8.  An error text can carry a scope name, which
// any client chooses: with a line feed in it, it could append assignments
// of its own (MAINPID=...) to the message.  Such a text goes out quoted.
std::string oneLine(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = unicode::decodeUTF8(text.substr(i), &len);
    const bool invalid = c == unicode::kReplacement && len == 1;
    if (invalid || c < 0x20 || c == 0x7f) return quote(text);
    i += len;
  }
  return std::string(text);
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::optional<std::chrono::microseconds> watchdogFromEnvironment() {
  // The library checks WATCHDOG_PID too: the variables pass on to children,
  // and a ping from a process the manager does not watch would be taken for
  // the service's.  It answers > 0 only for a positive interval meant for
  // this process.
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::nullopt;
  if (usec > static_cast<uint64_t>(INT64_MAX / 1000)) return std::nullopt;
  return std::chrono::microseconds(static_cast<int64_t>(usec));
}

Supervisor::Supervisor(SupervisorOptions options, Env& env) : options_(options), env_(env) {
  // Alive for one interval from now: the loop reports its first wait at once.
  if (options_.watchdog) aliveUntil(env_.steadyNow() + *options_.watchdog);
}

int64_t Supervisor::wallNow() const { return env_.wallNow().sec; }

void Supervisor::aliveUntil(SteadyTime t) {
  aliveUntilNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void Supervisor::published(std::size_t addresses, std::size_t scopes) {
  const int64_t now = wallNow();
  MutexLock lock(mu_);
  ran_ = true;
  failed_ = false;
  addresses_ = addresses;
  scopes_ = scopes;
  publishedAt_ = now;
}

void Supervisor::publishFailed(std::string_view error) {
  const int64_t now = wallNow();
  MutexLock lock(mu_);
  ran_ = true;
  failed_ = true;
  error_ = std::string(error);
  failedAt_ = now;
}

std::string Supervisor::statusLine() {
  MutexLock lock(mu_);
  if (!ran_) return "STATUS=serving";
  if (failed_) {
    std::string line =
        fmt::format("STATUS=publishing failed at {}: {}", clockText(failedAt_), oneLine(error_));
    if (publishedAt_ != 0) line += fmt::format(" (last published at {})", clockText(publishedAt_));
    return line;
  }
  return fmt::format("STATUS={} in {}; last published at {}",
                     counted(addresses_, "address", "addresses"),
                     counted(scopes_, "scope", "scopes"), clockText(publishedAt_));
}

void Supervisor::waitingUntil(SteadyTime due) {
  if (options_.watchdog) aliveUntil(due + *options_.watchdog);
}

void Supervisor::passStarted() {
  if (options_.watchdog) aliveUntil(env_.steadyNow() + *options_.watchdog);
}

void Supervisor::passEnded() {
  std::string message = statusLine();
  if (options_.watchdog) {
    aliveUntil(env_.steadyNow() + *options_.watchdog);
    message = "WATCHDOG=1\n" + message;
  }
  notify(message);
}

bool Supervisor::tick() {
  if (!options_.watchdog) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env_.steadyNow().time_since_epoch())
          .count();
  if (now > aliveUntilNs_.load()) return false;
  notify("WATCHDOG=1");
  return true;
}

Status Supervisor::startTimer() {
  if (!options_.watchdog || timerThread_.joinable()) return Ok();
  Result<Thread> thread = env_.startThread([this] { runTimer(); });
  if (!thread) return thread.error();
  timerThread_ = std::move(*thread);
  return Ok();
}

void Supervisor::stopTimer() {
  if (!timerThread_.joinable()) return;
  {
    MutexLock lock(timerMu_);
    timerStop_ = true;
  }
  timerCv_.notify_all();
  (void)timerThread_.join();
}

void Supervisor::runTimer() {
  // Half the interval, as the manager advises: one late ping is no restart.
  const auto step =
      std::max<std::chrono::microseconds>(*options_.watchdog / 2, std::chrono::milliseconds(1));
  MutexLock lock(timerMu_);
  SteadyTime next = env_.steadyNow() + step;
  while (!env_.waitUntil(timerMu_, timerCv_, next,
                         [this]() REQUIRES(timerMu_) { return timerStop_; })) {
    tick();
    next += step;
    const SteadyTime now = env_.steadyNow();
    if (next < now) next = now + step;  // slept through steps: no burst
  }
}

}  // namespace ferro
