// A mutex and its scoped lock with Clang thread-safety annotations.
//
// Fields marked GUARDED_BY(mu) and functions marked REQUIRES(mu) state the
// locking contract in the code; a Clang build (-Wthread-safety, on wherever
// Clang compiles this tree) checks every access against it.  Other
// compilers see plain std::mutex code.  libstdc++'s std::mutex carries no
// annotations, hence this wrapper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FERRO_TSA(x) __attribute__((x))
#else
#define FERRO_TSA(x)
#endif

#define CAPABILITY(x) FERRO_TSA(capability(x))
#define SCOPED_CAPABILITY FERRO_TSA(scoped_lockable)
#define GUARDED_BY(x) FERRO_TSA(guarded_by(x))
#define REQUIRES(...) FERRO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FERRO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FERRO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FERRO_TSA(release_capability(__VA_ARGS__))

namespace ferro {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

  // Waits for `cv` to be notified (or a spurious wake-up): the mutex is let
  // go while waiting and held again on return.
  void wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    cv.wait(lk);
    lk.release();
  }
  // The same with a deadline; timeout once it has passed.
  template <class Clock, class Dur>
  std::cv_status waitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Dur>& deadline) REQUIRES(this) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    std::cv_status st = cv.wait_until(lk, deadline);
    lk.release();
    return st;
  }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace ferro
