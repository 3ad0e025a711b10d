// Cost of a whitelist run against the bare file-system work it must do.
//
// Each iteration times one WriteAll over a store of 100,000 entries, then the
// bare sequence for the same files (exclusive create, one write per line,
// fsync, close, rename, directory open/fsync/close), lines prepared in
// advance.  Reported per run: writeall_s, bare_s and ratio = bare / writeall
// (1.0 means the run costs nothing beyond the file system), and allips_s, the
// time of the store's listing alone, which a run includes.  Everything lives
// in a scratch directory under /tmp, a disk file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output/output.h"
#include "store/store.h"

namespace {

using namespace ferro;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100000;

struct Shape {
  std::string root;
  std::unique_ptr<Store> store;
  std::map<std::string, std::vector<std::string>> lines;  // file name -> lines
};

bool check(bool ok, benchmark::State& state, const std::string& what) {
  if (!ok) state.SkipWithError(what.c_str());
  return ok;
}

// A store of kEntries addresses spread evenly over `scopes` scopes, filled in
// one transaction, with the lines its scope files will hold.
std::unique_ptr<Shape> makeShape(int scopes) {
  auto shape = std::make_unique<Shape>();
  char tmpl[] = "/tmp/ferro_output_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  shape->root = tmpl;
  const std::string db = shape->root + "/known.db";
  sqlite3* conn = nullptr;
  if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) return nullptr;
  sqlite3_exec(conn,
               "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER NOT NULL,"
               " first_seen INTEGER NOT NULL, PRIMARY KEY (ip, scope)); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(
      conn, "INSERT INTO known_ips VALUES (?, ?, strftime('%s','now'), strftime('%s','now'))", -1,
      &ins, nullptr);
  for (int i = 0; i < kEntries; ++i) {
    const std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                           "." + std::to_string(i & 255);
    const std::string scope = "scope" + std::to_string(i % scopes);
    sqlite3_bind_text(ins, 1, ip.data(), static_cast<int>(ip.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, scope.data(), static_cast<int>(scope.size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(conn);

  auto store = Store::openStore(db, Duration{7 * 24 * 3600 * kSecond.ns}, nullptr);
  if (!store) return nullptr;
  shape->store = std::move(store).value();
  auto all = shape->store->AllIPs();
  if (!all) return nullptr;
  for (std::size_t i = 0; i < all->size(); ++i) {
    auto& lines = shape->lines[std::string(all->name(i)) + ".json"];
    all->forEachAddress(i, [&lines](std::string_view ip) {
      lines.push_back(whitelistLine(ip));
      return true;
    });
  }
  return shape;
}

// The file-system work of a run and nothing else.
bool bareRun(const std::string& dir, const std::map<std::string, std::vector<std::string>>& files) {
  unsigned n = 0;
  for (const auto& [name, lines] : files) {
    const std::string tmp = dir + "/bare" + std::to_string(n++) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0644) != 0) return false;
    for (const std::string& line : lines) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return false;
    if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) return false;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) return false;
    ::close(dfd);
    ::unlink(tmp.c_str());
  }
  return true;
}

void BM_WriteAllVersusBare(benchmark::State& state) {
  const int scopes = static_cast<int>(state.range(0));
  std::unique_ptr<Shape> shape = makeShape(scopes);
  if (!check(shape != nullptr, state, "cannot set up the store")) return;
  const std::string outDir = shape->root + "/out", bareDir = shape->root + "/bare";
  ::mkdir(bareDir.c_str(), 0755);
  OutputWriter writer{outDir};
  // Warm-up: both directories start full, as in steady service.
  const bool warm = writer.WriteAll(*shape->store).ok() && bareRun(bareDir, shape->lines);
  if (!check(warm, state, "warm-up failed")) return;

  double writeAllSeconds = 0, bareSeconds = 0, readSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const bool ok = writer.WriteAll(*shape->store).ok();
    auto t1 = Clock::now();
    const bool bareOk = bareRun(bareDir, shape->lines);
    auto t2 = Clock::now();
    const bool readOk = shape->store->AllIPs().has_value();
    auto t3 = Clock::now();
    if (!check(ok && bareOk && readOk, state, "run failed")) break;
    readSeconds += std::chrono::duration<double>(t3 - t2).count();
    const double w = std::chrono::duration<double>(t1 - t0).count();
    writeAllSeconds += w;
    bareSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(w);
  }
  const double runs = static_cast<double>(state.iterations());
  if (runs > 0) {
    state.counters["writeall_s"] = writeAllSeconds / runs;
    state.counters["bare_s"] = bareSeconds / runs;
    state.counters["ratio"] = writeAllSeconds > 0 ? bareSeconds / writeAllSeconds : 0;
    // The store's share of a run (AllIPs alone), for reading the ratio.
    state.counters["allips_s"] = readSeconds / runs;
  }
  (void)shape->store->Close();
  std::error_code ec;
  std::filesystem::remove_all(shape->root, ec);
}

// 100,000 entries in 1,000 scopes, and in one scope.
BENCHMARK(BM_WriteAllVersusBare)
    ->ArgName("scopes")
    ->Arg(1000)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
