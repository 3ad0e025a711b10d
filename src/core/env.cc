// The operating system's Env: the system clocks, the POSIX file system and
// threads started with SIGINT and SIGTERM blocked (thread_util.h).
#include "core/env.h"

namespace ferro {

Env& Env::real() {
  static Env env;
  return env;
}

WallTime Env::wallNow() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto sec = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return WallTime{sec.count(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - sec).count()};
}

SteadyTime Env::steadyNow() { return std::chrono::steady_clock::now(); }

bool Env::waitUntil(Mutex& mu, std::condition_variable& cv, SteadyTime due,
                    const std::function<bool()>& stopped) {
  while (!stopped()) {
    if (mu.waitUntil(cv, due) == std::cv_status::timeout) break;
  }
  return stopped();
}

FileSystem& Env::fileSystem() { return FileSystem::real(); }

Result<Thread> Env::startThread(std::function<void()> fn, std::size_t stackSize) {
  return Thread::start(std::move(fn), stackSize);
}

Status Env::startDetachedThread(std::function<void()> fn, std::size_t stackSize) {
  return ferro::startDetachedThread(std::move(fn), stackSize);
}

}  // namespace ferro
