// Helpers for the store and expiry-loop tests: a scratch directory, fake
// clocks (Env), log capture, raw SQLite access beside the store and the
// listing as a map.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/logger.h"
#include "log_capture.h"
#include "raw_db.h"
#include "scope_map.h"
#include "store/expiry.h"
#include "store/store.h"

namespace ferro::testing {

class TempDir {
 public:
  TempDir() {
    // Memory-backed when possible: commits then cost no disk flush, which
    // keeps the many-writer tests quick without changing what they test.
    std::filesystem::path base = access("/dev/shm", W_OK) == 0
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "storetest.XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The real Env but for a wall clock the test sets by hand, in whole seconds.
// options() gives the store this Env, which must outlive the store.
class FakeClock : public Env {
 public:
  WallTime wallNow() override { return WallTime{now_.load(), 0}; }
  void set(int64_t s) { now_.store(s); }

  StoreOptions options(std::chrono::nanoseconds period = std::chrono::hours(1)) {
    StoreOptions o;
    o.env = this;
    o.period = period;
    return o;
  }

 private:
  std::atomic<int64_t> now_{1000};
};

// A FakeClock whose monotonic clock, for the loop, stands still until the
// test moves it, and that tells which due point the loop waits for.  Times
// are offsets from the loop's start (the clock starts at zero).
class FakeLoopClock : public FakeClock {
 public:
  using ms = std::chrono::milliseconds;

  SteadyTime steadyNow() override { return SteadyTime(nowNs_.load()); }

  bool waitUntil(Mutex& loopMu, std::condition_variable& cv, SteadyTime due,
                 const std::function<bool()>& stopped) REQUIRES(loopMu) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      loopMu_ = &loopMu;
      loopCv_ = &cv;
      dues_.push_back(std::chrono::duration_cast<ms>(due.time_since_epoch()));
      waiting_ = true;
      changed_.notify_all();
    }
    while (!stopped() && steadyNow() < due) loopMu.wait(cv);
    std::lock_guard<std::mutex> g(mu_);
    waiting_ = false;
    return stopped();
  }

  // Moves the clock to `t` and wakes the loop if it waits.  The time changes
  // under the loop's own lock, so a wait cannot miss it.
  void advanceTo(ms t) {
    std::unique_lock<std::mutex> g(mu_);
    if (loopMu_ == nullptr) {  // the loop registers under mu_, and looks after
      nowNs_ = t;
      return;
    }
    Mutex* loopMu = loopMu_;
    std::condition_variable* loopCv = loopCv_;
    g.unlock();
    {
      MutexLock lg(*loopMu);
      nowNs_ = t;
    }
    loopCv->notify_all();
  }

  // Blocks until the loop waits for due point `due`; false after 10 s.
  bool waitsFor(ms due) {
    std::unique_lock<std::mutex> g(mu_);
    return changed_.wait_for(g, std::chrono::seconds(10),
                             [&] { return waiting_ && !dues_.empty() && dues_.back() == due; });
  }

  // Every due point the loop has waited for, in order.
  std::vector<ms> dues() {
    std::lock_guard<std::mutex> g(mu_);
    return dues_;
  }

 private:
  std::atomic<std::chrono::nanoseconds> nowNs_{std::chrono::nanoseconds::zero()};
  std::mutex mu_;
  std::condition_variable changed_;
  Mutex* loopMu_ = nullptr;                    // under mu_
  std::condition_variable* loopCv_ = nullptr;  // under mu_
  std::vector<ms> dues_;                       // under mu_
  bool waiting_ = false;                       // under mu_
};

// ThreadSanitizer starts a helper thread of its own at a moment of its
// choosing, so thread counts prove nothing in such a build.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadCountsReliable = false;
#else
inline constexpr bool kThreadCountsReliable = true;
#endif

// The number of threads of this process.
inline int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The thread count once it has come down to `want`, or after a second.  An
// ended thread may linger in /proc briefly after it has been joined.
inline int threadCountSettled(int want) {
  int n = threadCount();
  for (int i = 0; i < 100 && n > want; ++i) {
    usleep(10'000);
    n = threadCount();
  }
  return n;
}

inline std::unique_ptr<Store> mustOpen(const std::string& path, Duration ttl,
                                       EvictHook hook, StoreOptions options) {
  auto r = Store::openStore(path, ttl, std::move(hook), std::move(options));
  if (!r) {
    ADD_FAILURE() << "openStore: " << r.error().message();
    return nullptr;
  }
  return std::move(r).value();
}

}  // namespace ferro::testing
