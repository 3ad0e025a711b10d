// The expiry loop: cutoffs, what one pass decides, and the tick schedule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "store/expiry.h"
#include "store/store.h"
#include "store/wall_clock.h"
#include "store_test_peer.h"
#include "store_test_util.h"
#include "thread_wait.h"

namespace ferro {
namespace {

using namespace ferro::testing;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(ExpirySchedule, NextDuePointKeepsFixedPoints) {
  const SteadyTime s{};  // the timer's start
  struct Case {
    std::chrono::milliseconds t, want;
  } cases[] = {
      {0ms, 100ms},   {99ms, 100ms},  {100ms, 200ms}, {101ms, 200ms},
      {350ms, 400ms},  // a pass that overran two due points: no backlog
      {400ms, 500ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextDuePoint(s, 100ms, s + c.t), s + c.want) << c.t.count();
  }
}

TEST(ExpiryCutoff, OneTTLBeforeNowRoundedDown) {
  struct Case {
    WallTime now;
    int64_t ttlNs, want;
  } cases[] = {
      {{1000, 0}, 30'000'000'000, 970},
      {{1000, 999'999'999}, 30'000'000'000, 970},
      {{1000, 0}, 30'500'000'000, 969},
      {{1000, 600'000'000}, 500'000'000, 1000},
      {{1000, 400'000'000}, 500'000'000, 999},
      {{10, 0}, 604'800'000'000'000, 10 - 604'800},
      {{0, 0}, 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secondsBefore(c.now, Duration{c.ttlNs}), c.want) << c.now.sec << "." << c.now.nsec;
  }
}

// One pass at wall-clock second 2000 with a TTL of 30 seconds, so the
// deletion cutoff is 1970 and the recent-insert cutoff 1940.
TEST(ExpiryPass, DecidesFromDeletionsAndNewEntries) {
  struct Row {
    const char* ip;
    int64_t lastSeen, firstSeen;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int hooks;
    Lines log;
    std::vector<std::string> left;
  } cases[] = {
      {"empty table", {}, 0, {}, {}},
      {"at the cutoff stays, one older goes",
       {{"keep", 1970, 1000}, {"gone", 1969, 1000}},
       1,
       {"[INFO] evicted 1 expired IP(s)"},
       {"keep"}},
      {"three deleted, hook once",
       {{"a", 1, 1}, {"b", 2, 2}, {"c", 3, 3}, {"new", 2000, 2000}},
       1,
       {"[INFO] evicted 3 expired IP(s)"},
       {"new"}},
      {"new entry", {{"new", 2000, 1941}, {"old", 2000, 1000}}, 1, {}, {"new", "old"}},
      {"first seen at the check cutoff is not new", {{"edge", 2000, 1940}}, 0, {}, {"edge"}},
      {"refresh only", {{"old", 2000, 1000}}, 0, {}, {"old"}},
      {"clock set back: future entry is new", {{"future", 2500, 2500}}, 1, {}, {"future"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool withHook : {true, false}) {
      TempDir dir;
      FakeClock clock;
      clock.set(2000);
      int hooks = 0;
      EvictHook hook;
      if (withHook) hook = [&](Store&) {
        ++hooks;
        return Ok();
      };
      // The rows are there before the store opens: its start-up write has
      // them, and the generation record gives no cause to rewrite.
      ASSERT_TRUE(mustOpen(dir.file("p.db"), kSecond, nullptr, clock.options())->Close());
      RawDB raw(dir.file("p.db"));
      for (const Row& r : c.rows) {
        raw.exec(fmt::format("INSERT INTO known_ips VALUES ('{}', 's', {}, {})", r.ip, r.lastSeen,
                             r.firstSeen));
      }
      auto store = mustOpen(dir.file("p.db"), Duration{30 * kSecond.ns}, hook, clock.options());
      ASSERT_TRUE(store);
      LogCapture log;
      StorePeer::runExpiryPass(*store);
      EXPECT_EQ(hooks, withHook ? c.hooks : 0);
      EXPECT_EQ(log.lines(), c.log);
      std::vector<std::string> left;
      for (auto& row : raw.query("SELECT ip FROM known_ips ORDER BY ip")) left.push_back(row[0]);
      EXPECT_EQ(left, c.left);
    }
  }
}

// Failing statements are logged by the loop itself.  Renaming first_seen
// (by another program, after the store opened and a first pass settled the
// generation) makes the check fail, renaming last_seen the deletion.
TEST(ExpiryPass, FailuresAreLogged) {
  struct Case {
    const char* name;
    const char* insert;
    const char* rename;
    int hooks;
    Lines log;
  } cases[] = {
      {"deletion made: no check", "INSERT INTO known_ips VALUES ('a', 's', 1, 1)",
       "ALTER TABLE known_ips RENAME COLUMN first_seen TO first", 1,
       {"[INFO] evicted 1 expired IP(s)"}},
      {"nothing deleted: the check fails, no hook",
       "INSERT INTO known_ips VALUES ('a', 's', 2000, 1000)",
       "ALTER TABLE known_ips RENAME COLUMN first_seen TO first", 0,
       {"[ERROR] recent insert check failed: SQL logic error: no such column: first_seen (1)"}},
      {"deletion fails: the check still runs", "INSERT INTO known_ips VALUES ('a', 's', 2000, 2000)",
       "ALTER TABLE known_ips RENAME COLUMN last_seen TO last", 1,
       {"[ERROR] eviction failed: SQL logic error: no such column: last_seen (1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    clock.set(2000);
    int hooks = 0;
    auto store = mustOpen(dir.file("f.db"), Duration{30 * kSecond.ns},
                          [&](Store&) {
                            ++hooks;
                            return Ok();
                          },
                          clock.options());
    ASSERT_TRUE(store);
    RawDB raw(dir.file("f.db"));
    raw.exec(c.insert);
    clock.set(0);  // no entry has expired yet
    StorePeer::runExpiryPass(*store);
    ASSERT_EQ(hooks, 1);  // the inserted row is published; the generation is settled
    hooks = 0;
    raw.exec(c.rename);
    clock.set(2000);
    LogCapture log;
    StorePeer::runExpiryPass(*store);
    EXPECT_EQ(hooks, c.hooks);
    EXPECT_EQ(log.lines(), c.log);
  }
}

constexpr Duration kDay{86'400 * kSecond.ns};

// A hook that rewrites nothing but notes which addresses a rewrite would
// publish, with results taken in turn from `results` (success once they
// run out).
struct RecordingHook {
  std::mutex mu;
  std::set<std::string> published;
  std::vector<int> perPass;  // calls, one slot per pass (the test adds them)
  std::vector<bool> results;
  std::size_t calls = 0;

  EvictHook hook() {
    return [this](Store& store) -> Status {
      auto all = allIPsMap(store);
      std::lock_guard<std::mutex> lk(mu);
      if (!perPass.empty()) ++perPass.back();
      if (!all) return all.error();
      for (const auto& [scope, ips] : *all) published.insert(ips.begin(), ips.end());
      const std::size_t call = calls++;
      if (call < results.size() && !results[call]) return Error("disk full");
      return Ok();
    };
  }
  void newPass() {
    std::lock_guard<std::mutex> lk(mu);
    perPass.push_back(0);
  }
};

// Reports and passes in wall-clock order on a store opened at second 1000:
// every reported address reaches a rewrite, and quiet passes rewrite nothing.
TEST(ExpiryPass, EveryNewEntryIsCountedByALaterCheck) {
  struct Step {
    char what;  // 'u': report a new address, 'p': run a pass
    int64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> hooksPerPass;
  } cases[] = {
      {"first pass, report in the second the store opened", {{'u', 1000}, {'p', 1060}}, {1}},
      {"report in the second of a check, after it",
       {{'p', 1000}, {'u', 1000}, {'p', 1060}, {'p', 1120}},
       {0, 1, 0}},
      {"next check three seconds late",
       {{'p', 1000}, {'u', 1001}, {'p', 1063}, {'p', 1123}},
       {0, 1, 0}},
      {"counted by two passes at most",
       {{'u', 1000}, {'p', 1000}, {'p', 1060}, {'p', 1120}},
       {1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    clock.set(1000);
    RecordingHook rec;
    auto store = mustOpen(dir.file("n.db"), kDay, rec.hook(), clock.options());
    ASSERT_TRUE(store);
    std::vector<std::string> reported;
    for (const Step& step : c.steps) {
      clock.set(step.at);
      if (step.what == 'u') {
        reported.push_back(fmt::format("192.0.2.{}", reported.size() + 1));
        ASSERT_TRUE(store->UpsertIP(reported.back(), "s").ok());
      } else {
        rec.newPass();
        StorePeer::runExpiryPass(*store);
      }
    }
    EXPECT_EQ(rec.perPass, c.hooksPerPass);
    for (const std::string& ip : reported) EXPECT_TRUE(rec.published.count(ip)) << ip;
  }
}

// A report reads the clock (second 999) and stalls there; meanwhile the clock
// reaches 1000 and a pass runs.  Whatever order the two then take, the report
// must reach a rewrite by the pass after.
TEST(ExpiryPass, ReportStalledAfterReadingTheClockIsPublished) {
  struct Gate {
    std::atomic<int64_t> now{999};
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, holding = false, release = false, passDone = false;
  };
  // The wall clock, stalling its reader when armed.
  struct GatedClock : Env {
    Gate gate;
    WallTime wallNow() override {
      const int64_t now = gate.now.load();
      std::unique_lock<std::mutex> lk(gate.mu);
      if (gate.armed) {
        gate.armed = false;
        gate.holding = true;
        gate.cv.notify_all();
        gate.cv.wait(lk, [&] { return gate.release; });
      }
      return WallTime{now, 0};
    }
  } clock;
  Gate* gate = &clock.gate;
  StoreOptions options;
  options.env = &clock;
  options.period = 1h;
  TempDir dir;
  RecordingHook rec;
  auto store = mustOpen(dir.file("g.db"), kDay, rec.hook(), options);
  ASSERT_TRUE(store);

  {
    std::lock_guard<std::mutex> lk(gate->mu);
    gate->armed = true;  // the next reading of the clock is the report's
  }
  std::thread report([&] { EXPECT_TRUE(store->UpsertIP("192.0.2.7", "s").ok()); });
  {
    std::unique_lock<std::mutex> lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->holding; });
  }
  gate->now = 1000;
  rec.newPass();
  std::thread pass([&] {
    StorePeer::runExpiryPass(*store);
    std::lock_guard<std::mutex> lk(gate->mu);
    gate->passDone = true;
    gate->cv.notify_all();
  });
  {
    // A pass that can run to its end before the report commits gets the
    // time to do so; here it waits for the report's write turn instead.
    std::unique_lock<std::mutex> lk(gate->mu);
    gate->cv.wait_for(lk, 300ms, [&] { return gate->passDone; });
    gate->release = true;
    gate->cv.notify_all();
  }
  report.join();
  pass.join();

  gate->now = 1060;
  rec.newPass();
  StorePeer::runExpiryPass(*store);
  EXPECT_TRUE(rec.published.count("192.0.2.7"));
}

// After a failed rewrite, a failed check, or a deletion that failed once it
// ran, the files may lag behind the table: quiet passes call the hook until
// a rewrite succeeds, then stop.  Passes at 1000, 1060, 1120 and 1180 with
// a TTL of 30 seconds; `fix` runs after the first pass.
TEST(ExpiryPass, OwedRewriteIsRetriedUntilOneSucceeds) {
  struct Case {
    const char* name;
    const char* setup;
    const char* fix;
    std::vector<bool> results;  // the hook's, in turn
    std::vector<int> hooksPerPass;
    Lines log;
  } cases[] = {
      {"rewrite fails twice", "INSERT INTO known_ips VALUES ('192.0.2.1', 's', 5000, 990)", "",
       {false, false}, {1, 1, 1, 0}, {}},
      {"check fails", "ALTER TABLE known_ips RENAME COLUMN first_seen TO first",
       "ALTER TABLE known_ips RENAME COLUMN first TO first_seen", {}, {0, 1, 0, 0},
       {"[ERROR] recent insert check failed: SQL logic error: no such column: first_seen (1)"}},
      {"deletion fails once it ran",
       "INSERT INTO known_ips VALUES ('192.0.2.1', 's', 900, 900);"
       "CREATE TRIGGER hold BEFORE DELETE ON known_ips BEGIN SELECT RAISE(ABORT, 'held'); END",
       "DROP TRIGGER hold; UPDATE known_ips SET last_seen = 5000", {}, {0, 1, 0, 0},
       {"[ERROR] eviction failed: constraint failed: held (1811)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    clock.set(1000);
    RecordingHook rec;
    rec.results = c.results;
    auto store = mustOpen(dir.file("o.db"), Duration{30 * kSecond.ns}, rec.hook(), clock.options());
    ASSERT_TRUE(store);
    RawDB raw(dir.file("o.db"));
    raw.exec(c.setup);
    LogCapture log;
    for (int64_t at : {1000, 1060, 1120, 1180}) {
      clock.set(at);
      rec.newPass();
      StorePeer::runExpiryPass(*store);
      if (at == 1000 && *c.fix != '\0') raw.exec(c.fix);
    }
    EXPECT_EQ(rec.perPass, c.hooksPerPass);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(ExpiryLoop, CloseWhileWaitingEndsTheWaitWithoutAPass) {
  TempDir dir;
  FakeLoopClock loopClock;
  StoreOptions options = loopClock.options(1h);
  std::atomic<int> hooks{0};
  auto store = mustOpen(dir.file("w.db"), Duration{kSecond.ns},
                        [&](Store&) {
                          ++hooks;
                          return Ok();
                        },
                        options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());  // a pass would call the hook
  LogCapture log;
  // The loop waits for its first tick, which this clock never brings: only
  // the stop can end the wait.
  ASSERT_TRUE(loopClock.waitsFor(1h));
  EXPECT_TRUE(store->Close().ok());
  EXPECT_EQ(hooks.load(), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ExpiryLoop, CloseDuringAPassWaitsForItsHook) {
  TempDir dir;
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool inHook = false, release = false, hookDone = false;
  int hooks = 0;
  auto store = mustOpen(dir.file("d.db"), Duration{kSecond.ns},
                        [&](Store& self) {
                          // The real hook reads the whole table from here.
                          bool listed = self.AllIPs().has_value();
                          std::unique_lock<std::mutex> lk(mu);
                          ++hooks;
                          inHook = true;
                          cv.notify_all();
                          cv.wait(lk, [&] { return release; });
                          hookDone = listed;
                          return Ok();
                        },
                        clock.options(10ms));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inHook; }));
  }
  std::atomic<bool> closed{false};
  std::atomic<pid_t> closerId{0};
  std::thread closer([&] {
    closerId = thisThreadId();
    EXPECT_TRUE(store->Close().ok());
    closed = true;
  });
  while (closerId.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(waitUntilBlocked(closerId.load()));  // inside Close, waiting for the hook
  EXPECT_FALSE(closed.load());
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(hookDone);
  EXPECT_EQ(hooks, 1);  // stop wins over a tick that is ready at the same time
}

// Period 200 ms; the first pass takes 420 ms.  Passes start at 200 (ends at
// 620), at 620 (the tick that fell due at 400, delivered right after the pass;
// the one at 600 is dropped), then at 800 and 1000: the due points stay where
// they were.
TEST(ExpiryLoop, SlowPassDelaysOneTickWithoutBacklog) {
  using ms = std::chrono::milliseconds;
  TempDir dir;
  FakeLoopClock loopClock;
  StoreOptions options = loopClock.options(200ms);
  std::mutex mu;
  std::vector<ms> starts;  // under mu
  auto hook = [&](Store&) {
    const auto begin = std::chrono::duration_cast<ms>(loopClock.steadyNow().time_since_epoch());
    {
      std::lock_guard<std::mutex> lk(mu);
      starts.push_back(begin);
    }
    if (begin == 200ms) loopClock.advanceTo(620ms);  // the slow pass
    return Ok();
  };
  auto store = mustOpen(dir.file("s.db"), Duration{kSecond.ns}, hook, options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());  // every pass calls the hook

  ASSERT_TRUE(loopClock.waitsFor(200ms));  // no pass at start
  loopClock.advanceTo(200ms);
  ASSERT_TRUE(loopClock.waitsFor(800ms));
  loopClock.advanceTo(800ms);
  ASSERT_TRUE(loopClock.waitsFor(1000ms));
  loopClock.advanceTo(1000ms);
  ASSERT_TRUE(loopClock.waitsFor(1200ms));
  EXPECT_TRUE(store->Close().ok());

  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(starts, (std::vector<ms>{200ms, 620ms, 800ms, 1000ms}));
  // The wait for 400 found it passed and returned at once.
  EXPECT_EQ(loopClock.dues(), (std::vector<ms>{200ms, 400ms, 800ms, 1000ms, 1200ms}));
}

// The system's monotonic clock, with a record of the loop's start and of
// every due point the loop waits for, so that the schedule the loop keeps on
// the real clock can be checked without any bound on how late it runs.
class RecordingLoopClock : public FakeClock {
 public:
  SteadyTime steadyNow() override {
    const SteadyTime t = Env::steadyNow();
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) start_ = t, started_ = true;  // the loop's first reading is its start
    return t;
  }
  bool waitUntil(Mutex& loopMu, std::condition_variable& cv, SteadyTime due,
                 const std::function<bool()>& stopped) REQUIRES(loopMu) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      dues_.push_back(due);
    }
    return Env::waitUntil(loopMu, cv, due, stopped);
  }
  SteadyTime start() {
    std::lock_guard<std::mutex> g(mu_);
    return start_;
  }
  std::vector<SteadyTime> dues() {
    std::lock_guard<std::mutex> g(mu_);
    return dues_;
  }

 private:
  std::mutex mu_;
  bool started_ = false;
  SteadyTime start_;
  std::vector<SteadyTime> dues_;
};

// The same schedule on the real monotonic clock.  A loaded machine can only
// make passes late, so nothing is bounded from above; what the loop decides
// (which due point it waits for) is checked exactly, and every pass against
// the due point it waited for.  The first pass lasts over two periods, so at
// least one due point falls within it and must be dropped.
TEST(ExpiryLoop, RealClockPassesNeverComeEarlyNorCatchUp) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(200);
  TempDir dir;
  RecordingLoopClock loopClock;
  StoreOptions options = loopClock.options(kPeriod);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;  // under mu
  Clock::time_point slowEnd;              // under mu
  auto hook = [&](Store&) {
    const auto begin = Clock::now();
    const bool first = [&] {
      std::lock_guard<std::mutex> lk(mu);
      return starts.empty();
    }();
    if (first) std::this_thread::sleep_until(begin + 2 * kPeriod + kPeriod / 10);  // the slow pass
    std::lock_guard<std::mutex> lk(mu);
    if (first) slowEnd = Clock::now();
    starts.push_back(begin);
    cv.notify_all();
    return Ok();
  };
  auto store = mustOpen(dir.file("s.db"), Duration{kSecond.ns}, hook, options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());  // every pass calls the hook
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return starts.size() >= 4; }));
  }
  EXPECT_TRUE(store->Close().ok());

  std::lock_guard<std::mutex> lk(mu);
  const SteadyTime start = loopClock.start();
  const std::vector<SteadyTime> dues = loopClock.dues();
  ASSERT_GT(dues.size(), starts.size());  // the loop waits again after every pass
  EXPECT_EQ(dues[0] - start, kPeriod) << "no pass at start";
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    // Fixed points one period apart from the start, whatever the lateness.
    EXPECT_EQ((dues[i] - start) % kPeriod, Clock::duration::zero());
    // The real wait never returns before its due point.
    EXPECT_GE(starts[i], dues[i]);
    // The next due point is the first one after the pass began: no backlog
    // of the points that passed meanwhile, and none skipped beyond them.
    EXPECT_GT(dues[i + 1], starts[i]);
    EXPECT_LE(dues[i + 1] - starts[i], kPeriod);
  }
  // The slow pass overran the next due point, which was taken once it
  // ended, and at least one more, which delivered nothing.
  ASSERT_LT(dues[1], slowEnd);
  EXPECT_GE(dues[2] - dues[1], 2 * kPeriod);
}

}  // namespace
}  // namespace ferro
