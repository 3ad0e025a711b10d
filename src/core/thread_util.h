// Threads started with SIGINT and SIGTERM blocked, so that those signals are
// only ever taken by the main thread (the default action before start-up
// routes them, its signal queue afterwards).
//
// A Thread owns one joinable thread until it is joined or detached; one
// that still owns its thread when destroyed joins it.  Failures are values.
// Only the owner calls join() and detach().
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "core/status.h"

namespace ferro {

class Thread {
 public:
  Thread() = default;  // owns no thread
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn on a new thread; stackSize 0 keeps the system default.
  static Result<Thread> start(std::function<void()> fn, std::size_t stackSize = 0);

  bool joinable() const { return owned_; }
  // True when called on the owned thread itself.
  bool isCurrent() const;
  // Waits for the thread to end; afterwards this owns none.
  Status join();
  // Lets the thread end by itself, never joined; afterwards this owns none.
  void detach();

 private:
  pthread_t id_{};
  bool owned_ = false;
};

// Runs fn on a new thread that nobody joins; stackSize 0 keeps the default.
Status startDetachedThread(std::function<void()> fn, std::size_t stackSize = 0);

}  // namespace ferro
