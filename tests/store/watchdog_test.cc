// The service manager's view of the expiry loop: watchdog pings that stop
// when a pass hangs, and the status line after each pass, read from a fake
// notification socket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "output/output.h"
#include "service/startup_progress.h"
#include "service/stop_guard.h"
#include "service/supervision.h"
#include "store/store.h"
#include "store_test_util.h"

namespace ferro {
namespace {

using namespace ferro::testing;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A datagram socket standing in for the service manager's, named by
// NOTIFY_SOCKET while it lives.
class FakeManager {
 public:
  FakeManager() {
    path_ = dir_.file("notify.sock");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~FakeManager() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // Every message sent so far.  Sending is synchronous, so once the sender
  // has returned its message is here.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) out.emplace_back(buf, size_t(n));
    return out;
  }
  // The next message, waiting up to 10 s for it.
  std::optional<std::string> next() {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Local time is UTC while a test runs, so the status line's clock is known.
struct UtcZone {
  UtcZone() {
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved;
};

// The supervisor's clocks: the monotonic one from `steady` (the loop's, when
// the test drives a loop), the wall clock in whole seconds from `wall`.
// Everything else stays real.
class ClockEnv : public Env {
 public:
  ClockEnv(std::function<SteadyTime()> steady, std::function<int64_t()> wall)
      : steady_(std::move(steady)), wall_(std::move(wall)) {}
  SteadyTime steadyNow() override { return steady_ ? steady_() : Env::steadyNow(); }
  WallTime wallNow() override { return WallTime{wall_(), 0}; }

 private:
  std::function<SteadyTime()> steady_;
  std::function<int64_t()> wall_;
};

// 1700000000 is 22:13:20 UTC.
constexpr int64_t kWall = 1'700'000'000;

// A pass whose publishing run hangs (the hook blocks until the test lets it
// go) stops the timer's pings once it is one watchdog interval old; the loop
// pings again when the pass ends.  A timer that pinged regardless would keep
// a hung service alive for ever.
TEST(Watchdog, HungPassStopsThePingsUntilItEnds) {
  FakeManager manager;
  UtcZone utc;
  TempDir dir;
  // The wall clock of both, and the loop's monotonic clock, also the timer's.
  FakeLoopClock env;
  env.set(kWall);
  Supervisor supervisor({.watchdog = 10s}, env);

  std::mutex mu;
  std::condition_variable cv;
  bool inHook = false, release = false;
  StoreOptions options = env.options(60s);
  options.watcher = &supervisor;
  auto store = mustOpen(dir.file("w.db"), Duration{3600 * kSecond.ns},
                        [&](Store&) -> Status {
                          std::unique_lock<std::mutex> lk(mu);
                          inHook = true;
                          cv.notify_all();
                          cv.wait(lk, [&] { return release; });
                          supervisor.published(1, 1);
                          return Ok();
                        },
                        options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(env.waitsFor(60'000ms));
  ASSERT_TRUE(store->UpsertIP("192.0.2.7", "mail").ok());  // the first pass publishes

  struct Step {
    ms at;
    bool pings;
  };
  // Waiting for the tick due at 60 s.
  for (Step s : {Step{0ms, true}, Step{59'999ms, true}}) {
    env.advanceTo(s.at);
    EXPECT_EQ(supervisor.tick(), s.pings) << s.at.count();
  }
  EXPECT_EQ(manager.received(), std::vector<std::string>(2, "WATCHDOG=1"));

  // The pass starts at 60 s and hangs in its publishing run: alive until 70 s.
  env.advanceTo(60'000ms);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inHook; }));
  }
  for (Step s : {Step{65'000ms, true}, Step{70'000ms, true}, Step{70'001ms, false},
                 Step{200'000ms, false}}) {
    env.advanceTo(s.at);
    EXPECT_EQ(supervisor.tick(), s.pings) << s.at.count();
  }
  EXPECT_EQ(manager.received(), std::vector<std::string>(2, "WATCHDOG=1"));

  // The run ends: the loop pings with the status line.  The tick that fell
  // due during the pass brings a second pass at once (the entry is counted
  // again: one more rewrite), then the loop waits for the tick due at 240 s
  // and the timer pings again.
  env.set(kWall + 200);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  const std::string status = "WATCHDOG=1\nSTATUS=1 address in 1 scope; last published at 22:16:40";
  EXPECT_EQ(manager.next(), status);
  ASSERT_TRUE(env.waitsFor(240'000ms));
  EXPECT_TRUE(supervisor.tick());
  EXPECT_EQ(manager.received(), (std::vector<std::string>{status, "WATCHDOG=1"}));
  EXPECT_TRUE(store->Close().ok());
}

// The light timer keeps to the Env's clock in steps of half the interval and
// runs on a thread the Env starts.  Here the clock jumps to each due point
// at once; the fourth wait is a real one, which stopTimer ends.
class SteppingEnv : public Env {
 public:
  SteadyTime steadyNow() override { return SteadyTime(nowNs_.load()); }

  bool waitUntil(Mutex& mu, std::condition_variable& cv, SteadyTime due,
                 const std::function<bool()>& stopped) REQUIRES(mu) override {
    if (stopped()) return true;
    {
      std::lock_guard<std::mutex> lk(dueMu_);
      dues_.push_back(std::chrono::duration_cast<ms>(due.time_since_epoch()));
      dueCv_.notify_all();
      if (dues_.size() <= 3) {
        nowNs_.store(due.time_since_epoch());
        return false;
      }
    }
    return Env::waitUntil(mu, cv, Env::steadyNow() + 1h, stopped);
  }

  Result<Thread> startThread(std::function<void()> fn, std::size_t stackSize) override {
    ++threadsAsked;
    if (refuseThreads) return Error("no more threads");
    return Env::startThread(std::move(fn), stackSize);
  }

  // The due points of the first n waits, waiting up to 10 s for them.
  std::vector<ms> dues(std::size_t n) {
    std::unique_lock<std::mutex> lk(dueMu_);
    dueCv_.wait_for(lk, 10s, [&] { return dues_.size() >= n; });
    return dues_;
  }

  bool refuseThreads = false;
  std::atomic<int> threadsAsked{0};

 private:
  std::atomic<std::chrono::nanoseconds> nowNs_{std::chrono::nanoseconds(0)};
  std::mutex dueMu_;
  std::condition_variable dueCv_;
  std::vector<ms> dues_;
};

TEST(Watchdog, TimerStepsOnTheEnvClockAndThread) {
  FakeManager manager;
  SteppingEnv env;
  {
    // Alive until 10 s: the steps at 5 s and 10 s ping, the one at 15 s not.
    Supervisor supervisor({.watchdog = 10s}, env);
    ASSERT_TRUE(supervisor.startTimer().ok());
    EXPECT_EQ(env.dues(4), (std::vector<ms>{5'000ms, 10'000ms, 15'000ms, 20'000ms}));
    supervisor.stopTimer();
  }
  EXPECT_EQ(env.threadsAsked.load(), 1);
  EXPECT_EQ(manager.received(), std::vector<std::string>(2, "WATCHDOG=1"));

  env.refuseThreads = true;
  Supervisor refused({.watchdog = 10s}, env);
  Status st = refused.startTimer();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no more threads");
  Supervisor unwatched(SupervisorOptions{}, env);
  EXPECT_TRUE(unwatched.startTimer().ok());  // no watchdog: no thread asked for
  EXPECT_EQ(env.threadsAsked.load(), 2);
}

// The status line as `systemctl status` shows it.  A publishing error can
// carry a client's scope name: it must not split the message into lines of
// its own (MAINPID=, WATCHDOG=1).  Without a watchdog nothing pings.
TEST(Watchdog, StatusLineAfterEachPass) {
  UtcZone utc;
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> runs;  // addresses (or -1: failed with text)
    std::string want;
  } cases[] = {
      {"no run yet", {}, "STATUS=serving"},
      {"published", {{3, ""}}, "STATUS=3 addresses in 2 scopes; last published at 22:13:20"},
      {"one of each", {{1, ""}}, "STATUS=1 address in 2 scopes; last published at 22:13:20"},
      {"failed after a success",
       {{3, ""}, {-1, "open out/a.json: no space left on device"}},
       "STATUS=publishing failed at 22:13:21: open out/a.json: no space left on device "
       "(last published at 22:13:20)"},
      {"failed, a line feed in the scope",
       {{-1, "open out/x\nMAINPID=1.json: permission denied"}},
       "STATUS=publishing failed at 22:13:20: \"open out/x\\nMAINPID=1.json: permission denied\""},
      {"success after a failure", {{-1, "boom"}, {0, ""}},
       "STATUS=0 addresses in 2 scopes; last published at 22:13:21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager manager;
    int64_t wall = kWall;
    ClockEnv env(nullptr, [&wall] { return wall; });
    Supervisor supervisor(SupervisorOptions{}, env);
    for (const auto& [addresses, error] : c.runs) {
      if (addresses < 0) supervisor.publishFailed(error);
      else supervisor.published(size_t(addresses), 2);
      ++wall;
    }
    EXPECT_FALSE(supervisor.tick());
    supervisor.passEnded();
    EXPECT_EQ(manager.received(), std::vector<std::string>{c.want});
  }
}

// WATCHDOG_USEC asks for pings only when WATCHDOG_PID is unset or names this
// process: the variables pass on to children, which must not ping.
TEST(Watchdog, IntervalFromTheEnvironment) {
  const std::string self = std::to_string(getpid());
  struct Case {
    const char* usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"120000000", std::nullopt, 120s},
      {"120000000", self, 120s},
      {"120000000", std::to_string(getpid() + 1), std::nullopt},
      {"120000000", "", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"12s", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec) + " pid " + c.pid.value_or("unset"));
    setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid) setenv("WATCHDOG_PID", c.pid->c_str(), 1);
    else unsetenv("WATCHDOG_PID");
    EXPECT_EQ(watchdogFromEnvironment(), c.want);
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(watchdogFromEnvironment(), std::nullopt);
}

// The start-up publishing run against a manager that keeps its own start
// deadline: TimeoutStartSec= from the start, each EXTEND_TIMEOUT_USEC=N
// moving it to N after the moment it arrives (never earlier).  A run whose
// scopes keep being written, however many, is never killed; a run that
// hangs on one scope is, one extension after the last one.
TEST(StartupProgress, ExtensionsKeepAGoingRunAliveAndLetAHungOneDie) {
  using std::chrono::seconds;
  constexpr auto kStartTimeout = seconds(30);
  struct Case {
    const char* name;
    std::vector<seconds> scopeTimes;  // how long each scope file takes
    bool killed;
  } cases[] = {
      {"many quick scopes", std::vector<seconds>(3000, seconds(1)), false},
      {"slow scopes, each under half the extension", std::vector<seconds>(40, seconds(44)), false},
      {"one scope hangs", {seconds(1), seconds(1), seconds(1), seconds(91)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager manager;
    seconds now{5};  // the run starts after the database is open
    ClockEnv env([&now] { return SteadyTime(now); }, [] { return kWall; });
    StartupProgress progress(env);
    seconds deadline = kStartTimeout;
    int extensions = 0;
    std::string lastStatus;
    // What the manager makes of the messages sent at `now`.
    auto hear = [&] {
      for (const std::string& m : manager.received()) {
        if (m.starts_with("EXTEND_TIMEOUT_USEC=")) {
          ++extensions;
          const auto usec = std::chrono::microseconds(std::stoll(m.substr(20)));
          deadline = std::max(deadline, now + std::chrono::duration_cast<seconds>(usec));
        }
        if (const auto at = m.find("STATUS="); at != std::string::npos) lastStatus = m.substr(at);
      }
    };
    const std::size_t total = c.scopeTimes.size();
    progress.progress(0, total);
    hear();
    bool killed = false;
    for (std::size_t i = 0; i < total && !killed; ++i) {
      now += c.scopeTimes[i];
      killed = now >= deadline;
      if (!killed) {
        progress.progress(i + 1, total);
        hear();
      }
    }
    EXPECT_EQ(killed, c.killed) << "at " << now.count() << " s, deadline " << deadline.count();
    EXPECT_GE(extensions, 1);
    if (!c.killed) {
      EXPECT_EQ(lastStatus, fmt::format("STATUS=publishing at start-up: {} of {} scope files written",
                                        total, total));
    }
  }
}

// The real run reports each scope, and the status lines go out at most once
// a second whatever the number of scopes.
TEST(StartupProgress, PublishingRunReportsEveryScope) {
  FakeManager manager;
  TempDir dir;
  FakeClock clock;
  auto store = mustOpen(dir.file("s.db"), Duration{3600 * kSecond.ns}, nullptr, clock.options());
  ASSERT_TRUE(store);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store->UpsertIP("192.0.2.7", "s" + std::to_string(i)).ok());
  OutputWriter writer(dir.file("out"));
  // Each scope takes 50 s, or no time at all.
  for (const auto step : {std::chrono::seconds(50), std::chrono::seconds(0)}) {
    SCOPED_TRACE(step.count());
    std::chrono::seconds now{0};
    ClockEnv env([&] { return SteadyTime(now += step); }, [] { return kWall; });
    StartupProgress progress(env);
    std::vector<std::size_t> heard;
    ASSERT_TRUE(writer
                    .WriteAll(*store, nullptr,
                              [&](std::size_t done, std::size_t total) {
                                heard.push_back(done);
                                EXPECT_EQ(total, 6u);
                                progress.progress(done, total);
                              })
                    .ok());
    EXPECT_EQ(heard, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    std::vector<std::string> sent = manager.received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(),
              "EXTEND_TIMEOUT_USEC=90000000\nSTATUS=publishing at start-up: 0 of 6 scope files written");
    EXPECT_EQ(sent.back().substr(sent.back().find("STATUS=")),
              "STATUS=publishing at start-up: 6 of 6 scope files written");
    // 50 s a scope, more than half of the 90 s extension: an extension at
    // every report.  No time at all: the first extension, then only the
    // last status line.
    EXPECT_EQ(sent.size(), step.count() > 0 ? 7u : 2u);
  }
}

// The stop's guard, on a clock the test moves.  Before the deadline nothing
// happens, even with a log write blocked; after it, a write blocked for less
// than the patience is waited for, one blocked longer ends the process; a
// stop that finishes first is left alone.
TEST(StopGuard, EndsAStopHeldUpByALogWriteOnlyAfterTheDeadline) {
  std::atomic<int64_t> blockedSinceMs{-1};  // -1: no write blocked
  std::atomic<int> exits{0};
  StopGuardOptions options;
  options.patience = 1s;
  options.blockedSince = [&]() -> std::optional<SteadyTime> {
    if (blockedSinceMs.load() < 0) return std::nullopt;
    return SteadyTime(ms(blockedSinceMs.load()));
  };
  options.exit = [&] { exits.fetch_add(1); };
  {
    FakeLoopClock clock;
    StopGuard guard(options, clock);
    ASSERT_TRUE(guard.start().ok());
    blockedSinceMs = 500;  // "shutting down" blocks at once
    guard.stopBegan(SteadyTime(10s));
    ASSERT_TRUE(clock.waitsFor(10'000ms));
    clock.advanceTo(9'999ms);
    ASSERT_TRUE(clock.waitsFor(10'000ms));
    EXPECT_EQ(exits.load(), 0);
    clock.advanceTo(10'000ms);  // deadline: blocked for 9.5 s
    for (int i = 0; i < 1000 && exits.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exits.load(), 1);
  }
  exits = 0;
  {
    // The stop got past its lines; a later one blocks at 10.5 s.
    FakeLoopClock clock;
    StopGuard guard(options, clock);
    ASSERT_TRUE(guard.start().ok());
    blockedSinceMs = -1;
    guard.stopBegan(SteadyTime(10s));
    ASSERT_TRUE(clock.waitsFor(10'000ms));
    clock.advanceTo(10'000ms);
    ASSERT_TRUE(clock.waitsFor(11'000ms));  // nothing blocked: look again later
    blockedSinceMs = 10'500;
    clock.advanceTo(11'000ms);
    ASSERT_TRUE(clock.waitsFor(12'000ms));  // blocked for 0.5 s only
    EXPECT_EQ(exits.load(), 0);
    clock.advanceTo(12'000ms);
    for (int i = 0; i < 1000 && exits.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exits.load(), 1);
  }
  exits = 0;
  {
    // A stop that ends before the deadline; and a guard never told of a
    // stop at all.
    FakeLoopClock clock;
    StopGuard guard(options, clock);
    ASSERT_TRUE(guard.start().ok());
    guard.stopBegan(SteadyTime(10s));
    ASSERT_TRUE(clock.waitsFor(10'000ms));
    guard.finished();
    StopGuard idle(options, clock);
    ASSERT_TRUE(idle.start().ok());
  }
  EXPECT_EQ(exits.load(), 0);
}

}  // namespace
}  // namespace ferro
