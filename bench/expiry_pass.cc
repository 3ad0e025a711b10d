// One pass of the expiry loop over 1,000,000 entries in 1,000 scopes, through
// the store itself, and the latency that upserts from other threads see while
// it runs, against the same upserts with no pass running (same run, same
// store).  Two cases, each on a fresh database: a pass that deletes half of
// the entries and a pass that deletes none.
//   expiry_pass [DIR] [ENTRIES]
// DIR defaults to a new directory under $TMPDIR (or /tmp); put it on the disk
// the service will use.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "store/schema.h"
#include "store/store.h"
#include "store_test_peer.h"

using ferro::bench::Latency;
using ferro::bench::latency;
using ferro::bench::Sample;

namespace {

// Rows as an earlier release left them (the store takes the file over when
// it opens it).
constexpr char kFillSQL[] =
    "INSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES (?1, ?2, ?3, ?4)";

using Clock = std::chrono::steady_clock;

constexpr int64_t kNow = 1'800'000'000;  // the store's wall clock, fixed

// The real Env but for a wall clock that stands at kNow.
class FixedWallClock : public ferro::Env {
 public:
  ferro::WallTime wallNow() override { return {kNow, 0}; }
};
constexpr int64_t kTTLSeconds = 7 * 24 * 3600;
constexpr int kUpsertThreads = 4;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "expiry_pass: %s\n", what.c_str());
  std::exit(1);
}

// Fills `path` with `entries` rows in one transaction; every second row
// (when `halfExpired`) last seen past the TTL, the others an hour ago.
void fill(const std::string& path, long entries, bool halfExpired) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open");
  auto exec = [db](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  };
  exec("pragma journal_mode(WAL)");
  exec(ferro::kCreateTableSQL);
  exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kFillSQL, -1, &st, nullptr) != SQLITE_OK) die("prepare");
  char ip[32], scope[16];
  for (long i = 0; i < entries; ++i) {
    int n =
        std::snprintf(ip, sizeof ip, "10.%ld.%ld.%ld", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    int m = std::snprintf(scope, sizeof scope, "scope%03ld", i % 1000);
    const int64_t seen = (halfExpired && i % 2 == 0) ? kNow - kTTLSeconds - 3600 : kNow - 3600;
    sqlite3_bind_text(st, 1, ip, n, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, scope, m, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, seen);
    sqlite3_bind_int64(st, 4, seen);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec("COMMIT");
  exec("pragma wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

long countRows(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM known_ips", -1, &st, nullptr);
  long n = sqlite3_step(st) == SQLITE_ROW ? static_cast<long>(sqlite3_column_int64(st, 0)) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Upserts from kUpsertThreads threads, distinct addresses, until `stop`.
class Upserters {
 public:
  Upserters(ferro::Store& store, int round) {
    for (int t = 0; t < kUpsertThreads; ++t) {
      threads_.emplace_back([this, &store, round, t] {
        std::vector<Sample>& out = samples_[t];
        char ip[48];
        for (long i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
          std::snprintf(ip, sizeof ip, "fd00:%x:%x::%lx", round, t, i);
          auto begin = Clock::now();
          bool ok = static_cast<bool>(store.UpsertIP(ip, "live"));
          out.push_back(
              {begin, std::chrono::duration<double, std::milli>(Clock::now() - begin).count(), ok});
        }
      });
    }
  }
  std::vector<Sample> stop() {
    stop_ = true;
    for (auto& th : threads_) th.join();
    std::vector<Sample> all;
    for (auto& s : samples_) all.insert(all.end(), s.begin(), s.end());
    return all;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<Sample> samples_[kUpsertThreads];
  std::vector<std::thread> threads_;
};

void printLatency(const char* label, const Latency& s) {
  std::printf("  %-28s upserts=%-7ld failed=%-3ld p50=%7.2f ms  p99=%8.2f ms  max=%8.2f ms\n",
              label, s.n, s.failed, s.p50, s.p99, s.max);
}

void runCase(const std::string& dir, long entries, bool halfExpired, int round) {
  const std::string path = dir + (halfExpired ? "/half.db" : "/none.db");
  auto t0 = Clock::now();
  fill(path, entries, halfExpired);
  double fillSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  FixedWallClock env;
  ferro::StoreOptions options;
  options.env = &env;
  options.period = std::chrono::hours(24);  // the loop never fires by itself
  auto opened =
      ferro::Store::openStore(path, ferro::Duration{kTTLSeconds * ferro::kSecond.ns}, {}, options);
  if (!opened) die(opened.error().message());
  ferro::Store& store = **opened;

  std::printf("== pass over %ld entries, %s (filled in %.1f s)\n", entries,
              halfExpired ? "deleting half" : "deleting none", fillSecs);

  // Reference: the same upserters with no pass running.
  Upserters idle(store, round * 2);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto idleSamples = idle.stop();
  Latency base = latency(idleSamples, Clock::time_point::min(), Clock::time_point::max());

  Upserters busy(store, round * 2 + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto passStart = Clock::now();
  ferro::StorePeer::runExpiryPass(store);
  const auto passEnd = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto busySamples = busy.stop();
  Latency during = latency(busySamples, passStart, passEnd);

  const double passSecs = std::chrono::duration<double>(passEnd - passStart).count();
  if (ferro::Status st = store.Close(); !st) die(st.error().message());
  const long left = countRows(path);
  std::printf("  pass: %.3f s; rows before %ld + upserts, after %ld\n", passSecs, entries, left);
  printLatency("upserts, no pass running:", base);
  printLatency("upserts during the pass:", during);
  if (base.p99 > 0) std::printf("  p99 during / p99 without: %.1f\n", during.p99 / base.p99);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool ownDir = false;
  if (argc > 1) {
    dir = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/expiry_pass.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    dir = tmpl;
    ownDir = true;
  }
  const long entries = argc > 2 ? std::atol(argv[2]) : 1'000'000;
  runCase(dir, entries, true, 1);
  runCase(dir, entries, false, 2);
  if (ownDir) std::filesystem::remove_all(dir);
  return 0;
}
