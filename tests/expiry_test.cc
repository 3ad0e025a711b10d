// The expiry loop: cutoffs, what one pass decides, and the tick schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "expiry.h"
#include "store.h"
#include "store_impl.h"
#include "store_test_util.h"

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
      std::function<void()> hook;
      if (withHook) hook = [&] { ++hooks; };
      auto store = mustOpen(dir.file("p.db"), Duration{30 * kSecond.ns}, hook, clock.options());
      ASSERT_TRUE(store);
      RawDB raw(dir.file("p.db"));
      for (const Row& r : c.rows) {
        raw.exec(fmt::format("INSERT INTO known_ips VALUES ('{}', 's', {}, {})", r.ip, r.lastSeen,
                             r.firstSeen));
      }
      LogCapture log;
      store->evictAndWrite();
      EXPECT_EQ(hooks, withHook ? c.hooks : 0);
      EXPECT_EQ(log.lines(), c.log);
      std::vector<std::string> left;
      for (auto& row : raw.query("SELECT ip FROM known_ips ORDER BY ip")) left.push_back(row[0]);
      EXPECT_EQ(left, c.left);
    }
  }
}

// Failing statements are logged by the loop itself.  A table without
// first_seen makes the check fail, one without last_seen the deletion.
TEST(ExpiryPass, FailuresAreLogged) {
  struct Case {
    const char* name;
    const char* layout;
    const char* insert;
    int hooks;
    Lines log;
  } cases[] = {
      {"deletion made: no check",
       "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER)",
       "INSERT INTO known_ips VALUES ('a', 's', 1)", 1, {"[INFO] evicted 1 expired IP(s)"}},
      {"nothing deleted: the check fails, no hook",
       "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER)",
       "INSERT INTO known_ips VALUES ('a', 's', 2000)", 0,
       {"[ERROR] recent insert check failed: SQL logic error: no such column: first_seen (1)"}},
      {"deletion fails: the check still runs",
       "CREATE TABLE known_ips (ip TEXT, scope TEXT, first_seen INTEGER)",
       "INSERT INTO known_ips VALUES ('a', 's', 2000)", 1,
       {"[ERROR] eviction failed: SQL logic error: no such column: last_seen (1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RawDB raw(dir.file("f.db"));
    raw.exec(c.layout);
    raw.exec(c.insert);
    FakeClock clock;
    clock.set(2000);
    int hooks = 0;
    auto store = mustOpen(dir.file("f.db"), Duration{30 * kSecond.ns}, [&] { ++hooks; }, clock.options());
    ASSERT_TRUE(store);
    LogCapture log;
    store->evictAndWrite();
    EXPECT_EQ(hooks, c.hooks);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(ExpiryLoop, CloseWhileWaitingEndsAtOnceWithoutAPass) {
  TempDir dir;
  FakeClock clock;
  std::atomic<int> hooks{0};
  auto store = mustOpen(dir.file("w.db"), Duration{kSecond.ns}, [&] { ++hooks; }, clock.options(1h));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());  // a pass would call the hook
  LogCapture log;
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(store->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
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
  std::atomic<Store*> self{nullptr};
  auto store = mustOpen(dir.file("d.db"), Duration{kSecond.ns},
                        [&] {
                          // The real hook reads the whole table from here.
                          bool listed = self.load()->AllIPs().has_value();
                          std::unique_lock<std::mutex> lk(mu);
                          ++hooks;
                          inHook = true;
                          cv.notify_all();
                          cv.wait(lk, [&] { return release; });
                          hookDone = listed;
                        },
                        clock.options(10ms));
  ASSERT_TRUE(store);
  self = store.get();
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inHook; }));
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(store->Close().ok());
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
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

// Period 200 ms; the first pass's hook takes 420 ms.  Passes should start at
// about 200 (slow, ends 620), 620 (the tick that fell due at 400, delivered
// right after the pass; the one at 600 is dropped), 800 and 1000 ms: the due
// points stay where they were.  Load on the machine can only make passes
// late, so the bounds below are tight on the early side only.
TEST(ExpiryLoop, SlowPassDelaysOneTickWithoutBacklog) {
  TempDir dir;
  FakeClock clock;
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts, ends;
  auto hook = [&] {
    auto begin = Clock::now();
    if (starts.empty()) std::this_thread::sleep_for(420ms);
    std::lock_guard<std::mutex> lk(mu);
    starts.push_back(begin);
    ends.push_back(Clock::now());
    cv.notify_all();
  };
  const auto before = Clock::now();
  auto store = mustOpen(dir.file("s.db"), Duration{kSecond.ns}, hook, clock.options(200ms));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());  // every pass calls the hook
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return starts.size() >= 4; }));
  }
  EXPECT_TRUE(store->Close().ok());

  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_GE(ms(starts[0] - before), 195);  // no pass at start
  // The overdue tick comes at once, not at the next due point (180 ms later).
  EXPECT_LT(ms(starts[1] - ends[0]), 90);
  // Only one: the next pass waits for the next due point instead of piling up.
  EXPECT_GT(ms(starts[2] - starts[1]), 100);
  EXPECT_GE(ms(starts[2] - before), 795);
  EXPECT_LT(ms(starts[2] - before), 900);
  EXPECT_GE(ms(starts[3] - before), 995);
  EXPECT_LT(ms(starts[3] - before), 1100);
}

}  // namespace
}  // namespace ferro
