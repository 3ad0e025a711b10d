// Known-IP store: upsert throughput and latency under many request threads,
// against plain SQLite connections doing the same statement; the cost of the
// generation triggers and the revocation check against the earlier upsert
// on a bare table; and the cost of listing a large table.
//
// Files go to $FERRO_STORE_BENCH_DIR, else the system temporary directory
// (a disk, so commits pay for their flush as in production).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/layout.h"
#include "store/schema.h"
#include "store/sqlite_conn.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each mode runs kRounds windows, the modes taking turns, so that drift in
// the disk's flush latency (other load on the machine) hits them alike.
constexpr auto kWindow = std::chrono::milliseconds(500);
constexpr int kRounds = 5;
constexpr ferro::Duration kWeek{604'800'000'000'000};

std::string benchDir() {
  static const std::string dir = [] {
    const char* env = getenv("FERRO_STORE_BENCH_DIR");
    std::filesystem::path base = env != nullptr ? env : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "storebench.XXXXXX").string();
    return std::string(mkdtemp(tmpl.data()) != nullptr ? tmpl.c_str() : "/tmp");
  }();
  return dir;
}

void removeDB(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// The upsert of the releases before the generation record and revocations,
// on the bare table: the reference the current statement is held against.
constexpr char kEarlierUpsertSQL[] =
    "INSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES (?1, ?2, ?3, ?3)"
    " ON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen";

// Brings the file to the service's layout, as the service does at start.
void applyLayout(const std::string& path) {
  auto conn = ferro::sqlite::Conn::open(path);
  if (conn) (void)ferro::migrateForService(**conn, ferro::currentLayout(), 604'800);
}

// A plain connection set up as the store sets up its own, on a file of the
// service's layout.
sqlite3* openRaw(const std::string& path) {
  applyLayout(path);
  sqlite3* db = nullptr;
  sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_exec(db, "pragma busy_timeout(5000)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "pragma journal_mode(WAL)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, ferro::kCreateTableSQL, nullptr, nullptr, nullptr);
  return db;
}

bool rawUpsert(sqlite3_stmt* st, const std::string& ip, int64_t now) {
  sqlite3_bind_text(st, 1, ip.data(), static_cast<int>(ip.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, "bench", 5, SQLITE_STATIC);
  sqlite3_bind_int64(st, 3, now);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE;
}

int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accumulated over the windows of one mode.
struct RunStats {
  int64_t ops = 0;
  int64_t failed = 0;
  double seconds = 0;
  std::vector<float> latencies;  // ms

  double opsPerSec() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
  double p99ms() {
    if (latencies.empty()) return 0;
    auto k = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 99 / 100);
    std::nth_element(latencies.begin(), k, latencies.end());
    return *k;
  }
};

// Runs `threads` workers for one window; each first builds its operation
// (outside the timing), then calls it with a fresh index until time is up.
// An operation returns false on failure.
using Op = std::function<bool(int64_t)>;
void runWriters(int threads, const std::function<Op(int)>& makeOp, RunStats* stats) {
  static std::atomic<int64_t> serial{0};  // keeps addresses distinct across windows
  const int64_t base = serial.fetch_add(1) << 32;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int64_t> failed{0}, ops{0};
  std::vector<std::vector<float>> latencies(threads);
  Clock::time_point start;
  std::vector<Clock::time_point> ends(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Op op = makeOp(t);
      latencies[t].reserve(1 << 12);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const auto deadline = start + kWindow;
      for (int64_t i = base;; ++i) {
        auto t0 = Clock::now();
        if (t0 >= deadline) break;
        bool ok = op(i);
        auto t1 = Clock::now();
        latencies[t].push_back(std::chrono::duration<float, std::milli>(t1 - t0).count());
        if (!ok) ++failed;
        ++ops;
      }
      ends[t] = Clock::now();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  start = Clock::now();
  go = true;
  for (auto& th : pool) th.join();
  const auto end = *std::max_element(ends.begin(), ends.end());

  stats->ops += ops.load();
  stats->failed += failed.load();
  stats->seconds += std::chrono::duration<double>(end - start).count();
  for (auto& l : latencies) stats->latencies.insert(stats->latencies.end(), l.begin(), l.end());
}

std::string address(int thread, int64_t i) { return fmt::format("t{}-{}", thread, i); }

void runStore(int threads, RunStats* s) {
  const std::string path = benchDir() + "/store.db";
  auto store = std::move(ferro::Store::openStore(path, kWeek, nullptr).value());
  runWriters(
      threads,
      [&](int t) -> Op {
        return [&, t](int64_t i) { return store->UpsertIP(address(t, i), "bench").ok(); };
      },
      s);
  (void)store->Close();
}

void runRawPerThread(int threads, RunStats* s) {
  const std::string path = benchDir() + "/perthread.db";
  sqlite3_close(openRaw(path));
  std::vector<sqlite3*> conns(threads);
  std::vector<sqlite3_stmt*> stmts(threads);
  runWriters(
      threads,
      [&](int t) -> Op {
        conns[t] = openRaw(path);
        sqlite3_prepare_v2(conns[t], ferro::kUpsertSQL, -1, &stmts[t], nullptr);
        return [&, t](int64_t i) { return rawUpsert(stmts[t], address(t, i), wallSeconds()); };
      },
      s);
  for (int t = 0; t < threads; ++t) {
    sqlite3_finalize(stmts[t]);
    sqlite3_close(conns[t]);
  }
}

void runRawShared(int threads, RunStats* s) {
  const std::string path = benchDir() + "/shared.db";
  sqlite3* db = openRaw(path);
  std::vector<sqlite3_stmt*> stmts(threads);
  runWriters(
      threads,
      [&](int t) -> Op {
        sqlite3_prepare_v2(db, ferro::kUpsertSQL, -1, &stmts[t], nullptr);
        return [&, t](int64_t i) { return rawUpsert(stmts[t], address(t, i), wallSeconds()); };
      },
      s);
  for (auto* st : stmts) sqlite3_finalize(st);
  sqlite3_close(db);
}

// Distinct addresses from N request threads: the store against one plain
// connection per thread and one plain connection shared by all threads.
void BM_UpsertIP(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  RunStats store, perThread, shared;
  for (const char* name : {"/store.db", "/perthread.db", "/shared.db"}) removeDB(benchDir() + name);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      runStore(threads, &store);
      runRawPerThread(threads, &perThread);
      runRawShared(threads, &shared);
    }
    state.SetIterationTime(store.seconds);
  }
  state.counters["store/s"] = store.opsPerSec();
  state.counters["store_p99_ms"] = store.p99ms();
  state.counters["store_failed"] = static_cast<double>(store.failed);
  state.counters["raw_shared/s"] = shared.opsPerSec();
  state.counters["raw_shared_p99_ms"] = shared.p99ms();
  state.counters["raw_shared_failed"] = static_cast<double>(shared.failed);
  state.counters["raw_perthread/s"] = perThread.opsPerSec();
  state.counters["raw_perthread_p99_ms"] = perThread.p99ms();
  state.counters["raw_perthread_failed"] = static_cast<double>(perThread.failed);
  state.counters["ratio_vs_shared"] = store.opsPerSec() / shared.opsPerSec();
  state.counters["ratio_vs_perthread"] = store.opsPerSec() / perThread.opsPerSec();
}
BENCHMARK(BM_UpsertIP)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One plain connection, distinct addresses: the earlier statement on a bare
// table against the current one (triggers, revocation check, 1000
// revocation records of other addresses), windows taking turns.  Arg 1:
// commits flushed as the service's are; arg 0: synchronous=OFF, the
// statements' own cost with the disk taken out.
void BM_UpsertStatementCost(benchmark::State& state) {
  const bool flushed = state.range(0) != 0;
  const std::string earlierPath = benchDir() + "/earlier.db";
  const std::string currentPath = benchDir() + "/current.db";
  removeDB(earlierPath);
  removeDB(currentPath);
  auto open = [&](const std::string& path, bool current) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "pragma journal_mode(WAL)", nullptr, nullptr, nullptr);
    if (!flushed) sqlite3_exec(db, "pragma synchronous(OFF)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, ferro::kCreateTableSQL, nullptr, nullptr, nullptr);
    if (current) {
      applyLayout(path);
      sqlite3_exec(db,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
                   " INSERT INTO ferro_revocations SELECT 'r' || i, '', 1, NULL, NULL FROM n",
                   nullptr, nullptr, nullptr);
    }
    return db;
  };
  sqlite3* earlier = open(earlierPath, false);
  sqlite3* current = open(currentPath, true);
  sqlite3_stmt* earlierStmt = nullptr;
  sqlite3_stmt* currentStmt = nullptr;
  sqlite3_prepare_v2(earlier, kEarlierUpsertSQL, -1, &earlierStmt, nullptr);
  sqlite3_prepare_v2(current, ferro::kUpsertSQL, -1, &currentStmt, nullptr);
  RunStats e, c;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      runWriters(
          1,
          [&](int) -> Op {
            return [&](int64_t i) { return rawUpsert(earlierStmt, address(0, i), wallSeconds()); };
          },
          &e);
      runWriters(
          1,
          [&](int) -> Op {
            return [&](int64_t i) { return rawUpsert(currentStmt, address(0, i), wallSeconds()); };
          },
          &c);
    }
    state.SetIterationTime(e.seconds + c.seconds);
  }
  sqlite3_finalize(earlierStmt);
  sqlite3_finalize(currentStmt);
  sqlite3_close(earlier);
  sqlite3_close(current);
  state.counters["earlier/s"] = e.opsPerSec();
  state.counters["current/s"] = c.opsPerSec();
  state.counters["current_vs_earlier"] = c.opsPerSec() / e.opsPerSec();
  state.counters["failed"] = static_cast<double>(e.failed + c.failed);
}
BENCHMARK(BM_UpsertStatementCost)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int64_t statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return 0;
}

// AllIPs over 1,000,000 entries in 1,000 scopes: time and the peak memory
// the listing adds.
void BM_AllIPsMillion(benchmark::State& state) {
  const std::string path = benchDir() + "/million.db";
  removeDB(path);
  {
    sqlite3* db = openRaw(path);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO known_ips VALUES (?, ?, 1, 1)", -1, &st, nullptr);
    for (int i = 0; i < 1'000'000; ++i) {
      std::string ip = fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
      std::string scope = fmt::format("scope-{:03}", i % 1000);
      sqlite3_bind_text(st, 1, ip.data(), static_cast<int>(ip.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, scope.data(), static_cast<int>(scope.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  auto store = std::move(ferro::Store::openStore(path, kWeek, nullptr).value());
  int64_t peakAdded = 0;
  std::size_t scopes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak RSS
    const int64_t before = statusKB("VmRSS:");
    state.ResumeTiming();
    auto all = store->AllIPs();
    state.PauseTiming();
    if (!all) state.SkipWithError(all.error().message().c_str());
    scopes = all ? all->size() : 0;
    peakAdded = std::max(peakAdded, statusKB("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["scopes"] = static_cast<double>(scopes);
  state.counters["peak_rss_added_MB"] = static_cast<double>(peakAdded) / 1024.0;
  (void)store->Close();
  removeDB(path);
}
BENCHMARK(BM_AllIPsMillion)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
