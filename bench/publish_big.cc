// A publishing run at a large provider's scale: WriteAll over 10,000,000
// entries in 10,000 scopes (IPv4 and IPv6 mixed) against the bare file-system
// sequence for the same files, measured side by side; the run's peak resident
// memory; and the upsert latency while a run is in progress against none.
//   publish_big [DIR] [ENTRIES] [SCOPES] [ROUNDS]
// DIR defaults to $TMPDIR (or /tmp)/publish_big; the database DIR/known.db is
// filled once (about a minute for 10M entries) and reused by later calls with
// the same DIR, ENTRIES and SCOPES.  The scope files go to DIR/out and
// DIR/bare (about 600 MB each at 10M): remove DIR when done.
//
// Each measurement runs in a child process forked from this small parent, so
// that the peak resident memory of the run (getrusage of the child) is the
// run's alone: the store opened, one WriteAll, nothing else.  The bare child
// reads the same rows with the same query, prepares every line in advance
// and times only its file-system calls: exclusive create, mode change, one
// write per line, fsync, close, rename, directory open, fsync and close.
// Rounds alternate which of the two goes first.  At the end the two output
// directories are compared byte for byte, and a checksum of the run's files
// is printed so that two builds can be compared for identical output.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "output/output.h"
#include "store/schema.h"
#include "store/store.h"

using ferro::bench::Latency;
using ferro::bench::latency;
using ferro::bench::Sample;

namespace {

// Rows as an earlier release left them (the store takes the file over when
// it opens it).
constexpr char kFillSQL[] =
    "INSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES (?1, ?2, ?3, ?4)";

using Clock = std::chrono::steady_clock;
constexpr int kUpsertThreads = 4;
constexpr const char* kLiveScope = "publish_big_live";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "publish_big: %s\n", what.c_str());
  std::_Exit(1);
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds (user and system) this process has spent so far.  On a machine
// shared with other work the CPU time of the two sides compares more steadily
// than their wall time.
double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Canonical address text of entry i: even entries IPv4, odd ones IPv6.
int addressOf(long i, char* out, size_t size) {
  const long k = i >> 1;
  if (i % 2 == 0) {
    return std::snprintf(out, size, "10.%ld.%ld.%ld", (k >> 16) & 255, (k >> 8) & 255, k & 255);
  }
  return std::snprintf(out, size, "2001:db8:%lx:%lx::%lx", (k >> 20) & 0xffff, (k >> 8) & 0xfff,
                       (k & 0xff) | 1);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}

// `entries` rows, scope i % scopes, inserted in entry order.
void fill(const std::string& path, long entries, long scopes) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  exec(db, "pragma journal_mode(OFF)");
  exec(db, "pragma synchronous(OFF)");
  exec(db, "pragma cache_size(-262144)");
  exec(db, ferro::kCreateTableSQL);
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kFillSQL, -1, &st, nullptr) != SQLITE_OK) die("prepare");
  char ip[64], scope[32];
  for (long i = 0; i < entries; ++i) {
    const int n = addressOf(i, ip, sizeof ip);
    const int m = std::snprintf(scope, sizeof scope, "scope%05ld", i % scopes);
    sqlite3_bind_text(st, 1, ip, n, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, scope, m, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, 1'800'000'000);
    sqlite3_bind_int64(st, 4, 1'800'000'000);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  exec(db, "pragma journal_mode(WAL)");
  sqlite3_close(db);
}

long countRows(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM known_ips", -1, &st, nullptr);
  long n = st != nullptr && sqlite3_step(st) == SQLITE_ROW
               ? static_cast<long>(sqlite3_column_int64(st, 0))
               : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// What a child sends back: up to four figures.
struct Figures {
  double a = 0, b = 0, c = 0, d = 0;
};

struct ChildResult {
  Figures fig;
  long maxRssKiB = 0;
};

// Runs `body` in a forked child; its figures come back through a pipe.
ChildResult inChild(const std::function<Figures()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    Figures f = body();
    if (::write(fds[1], &f, sizeof f) != sizeof f) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  if (::read(fds[0], &r.fig, sizeof r.fig) != sizeof r.fig) die("a child failed");
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("a child failed");
  }
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}

std::unique_ptr<ferro::Store> openStore(const std::string& db) {
  ferro::StoreOptions options;
  options.period = std::chrono::hours(24);  // the loop never fires by itself
  auto store =
      ferro::Store::openStore(db, ferro::Duration{7 * 24 * 3600 * ferro::kSecond.ns}, {}, options);
  if (!store) die(store.error().message());
  return std::move(store).value();
}

// One WriteAll through the store, timed.
Figures runOnce(const std::string& db, const std::string& out) {
  auto store = openStore(db);
  ferro::OutputWriter writer{out};
  const auto t0 = Clock::now();
  const double c0 = cpuSeconds();
  if (ferro::Status st = writer.WriteAll(*store); !st) die(st.error().message());
  return {secondsSince(t0), cpuSeconds() - c0};
}

// The store's listing alone, timed.
Figures listOnce(const std::string& db) {
  auto store = openStore(db);
  const auto t0 = Clock::now();
  auto all = store->AllIPs();
  if (!all) die(all.error().message());
  return {secondsSince(t0)};
}

// The bare sequence: rows read with the same query, grouped per scope in row
// order, every line prepared; only the file-system calls are timed.
Figures bareOnce(const std::string& dbPath, const std::string& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, ferro::kListSQL, -1, &st, nullptr) != SQLITE_OK) die("prepare");
  struct File {
    std::string text;            // every line, one after the other
    std::vector<uint32_t> ends;  // end offset of each line
  };
  std::map<std::string, File> files;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char* ip = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const int ipLen = sqlite3_column_bytes(st, 0);
    const char* scope = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const int scopeLen = sqlite3_column_bytes(st, 1);
    File& f = files[std::string(scope, scopeLen) + ".json"];
    f.text += ferro::whitelistLine(std::string_view(ip, ipLen));
    f.ends.push_back(static_cast<uint32_t>(f.text.size()));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);

  std::filesystem::create_directories(dir);
  Clock::duration spent{};
  double cpu = 0;
  unsigned n = 0;
  for (const auto& [name, f] : files) {
    const std::string tmp = dir + "/bare" + std::to_string(n++) + ".tmp";
    const std::string target = dir + "/" + name;
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0644) != 0) die("create " + tmp);
    uint32_t begin = 0;
    for (uint32_t end : f.ends) {
      if (::write(fd, f.text.data() + begin, end - begin) != static_cast<ssize_t>(end - begin))
        die("write");
      begin = end;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) die("sync " + tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) die("rename " + tmp);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) die("sync " + dir);
    ::close(dfd);
    ::unlink(tmp.c_str());
    spent += Clock::now() - t0;
    cpu += cpuSeconds() - c0;
  }
  return {std::chrono::duration<double>(spent).count(), cpu};
}

// Upserts from kUpsertThreads threads into kLiveScope, distinct addresses.
std::vector<Sample> upsertWhile(ferro::Store& store, int round,
                                const std::function<void()>& during) {
  std::atomic<bool> stop{false};
  std::vector<Sample> samples[kUpsertThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kUpsertThreads; ++t) {
    threads.emplace_back([&, t] {
      char ip[48];
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        std::snprintf(ip, sizeof ip, "fd00:%x:%x::%lx", round, t, i);
        const auto begin = Clock::now();
        const bool ok = static_cast<bool>(store.UpsertIP(ip, kLiveScope));
        samples[t].push_back(
            {begin, std::chrono::duration<double, std::milli>(Clock::now() - begin).count(), ok});
      }
    });
  }
  during();
  stop = true;
  for (auto& th : threads) th.join();
  std::vector<Sample> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return all;
}

// Upsert latency with no run (2 s), then during one WriteAll.
Figures latencyOnce(const std::string& db, const std::string& out) {
  auto store = openStore(db);
  auto idle = upsertWhile(*store, 1, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  Clock::time_point runStart, runEnd;
  auto busy = upsertWhile(*store, 2, [&] {
    ferro::OutputWriter writer{out};
    runStart = Clock::now();
    if (ferro::Status st = writer.WriteAll(*store); !st) die(st.error().message());
    runEnd = Clock::now();
  });
  const Latency base = latency(idle, Clock::time_point::min(), Clock::time_point::max());
  const Latency during = latency(busy, runStart, runEnd);
  std::printf(
      "  upserts, no run:     n=%-7ld failed=%-3ld p50=%7.2f ms  p99=%8.2f ms  max=%8.2f ms\n",
      base.n, base.failed, base.p50, base.p99, base.max);
  std::printf(
      "  upserts during run:  n=%-7ld failed=%-3ld p50=%7.2f ms  p99=%8.2f ms  max=%8.2f ms\n",
      during.n, during.failed, during.p50, during.p99, during.max);
  std::fflush(stdout);
  return {base.p99, during.p99, std::chrono::duration<double>(runEnd - runStart).count()};
}

// Removes what the latency measurement added, so that every call of the
// benchmark publishes the same files.
void dropLive(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open");
  const std::string sql = std::string("DELETE FROM known_ips WHERE scope = '") + kLiveScope + "'";
  exec(db, sql.c_str());
  exec(db, "pragma wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names and contents of the ".json" files of `a` and `b` equal; sets the
// FNV-1a checksum of a's names and contents, in name order.
bool sameFiles(const std::string& a, const std::string& b, uint64_t* sum, long* files,
               long* bytes) {
  auto names = [](const std::string& dir) {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.size() > 5 && n.ends_with(".json")) v.push_back(n);
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto na = names(a), nb = names(b);
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  *files = static_cast<long>(na.size());
  *bytes = 0;
  bool same = na == nb;
  for (const std::string& n : na) {
    const std::string ca = readAll(a + "/" + n);
    mix(n);
    mix(ca);
    *bytes += static_cast<long>(ca.size());
    if (same && ca != readAll(b + "/" + n)) same = false;
  }
  *sum = h;
  return same;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir =
      argc > 1 ? argv[1] : std::string(tmp != nullptr ? tmp : "/tmp") + "/publish_big";
  const long entries = argc > 2 ? std::atol(argv[2]) : 10'000'000;
  const long scopes = argc > 3 ? std::atol(argv[3]) : 10'000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (entries <= 0 || scopes <= 0 || rounds <= 0)
    die("usage: publish_big [DIR] [ENTRIES] [SCOPES] [ROUNDS]");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::filesystem::create_directories(dir);
  const std::string db = dir + "/known.db", out = dir + "/out", bare = dir + "/bare";
  const std::string shapeFile = dir + "/shape";
  const std::string shape = std::to_string(entries) + " " + std::to_string(scopes);
  if (readAll(shapeFile) != shape || countRows(db) != entries) {
    std::filesystem::remove_all(out);
    std::filesystem::remove_all(bare);
    const auto t0 = Clock::now();
    fill(db, entries, scopes);
    std::ofstream(shapeFile) << shape;
    std::printf("filled %s: %ld entries in %ld scopes, %.1f s\n", db.c_str(), entries, scopes,
                secondsSince(t0));
  }
  std::printf("== publishing %ld entries in %ld scopes, %d rounds\n", entries, scopes, rounds);

  // Warm-up on a first call: both directories full, as in steady service.
  if (!std::filesystem::exists(out)) inChild([&] { return runOnce(db, out); });
  if (!std::filesystem::exists(bare)) inChild([&] { return bareOnce(db, bare); });

  std::vector<double> ratios, runs, bares, rss, cpuRatios;
  for (int r = 0; r < rounds; ++r) {
    ChildResult run, bareRun;
    if (r % 2 == 0) {
      run = inChild([&] { return runOnce(db, out); });
      bareRun = inChild([&] { return bareOnce(db, bare); });
    } else {
      bareRun = inChild([&] { return bareOnce(db, bare); });
      run = inChild([&] { return runOnce(db, out); });
    }
    const double ratio = run.fig.a / bareRun.fig.a;
    const double cpuRatio = run.fig.b / bareRun.fig.b;
    std::printf(
        "  round %d: run %.2f s, bare %.2f s, run/bare %.3f; CPU run %.2f s, bare %.2f s, run/bare "
        "%.3f;"
        " run peak RSS %.1f MiB\n",
        r + 1, run.fig.a, bareRun.fig.a, ratio, run.fig.b, bareRun.fig.b, cpuRatio,
        static_cast<double>(run.maxRssKiB) / 1024.0);
    cpuRatios.push_back(cpuRatio);
    runs.push_back(run.fig.a);
    bares.push_back(bareRun.fig.a);
    ratios.push_back(ratio);
    rss.push_back(static_cast<double>(run.maxRssKiB) / 1024.0);
  }
  auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  std::printf(
      "  median: run %.2f s, bare %.2f s, run/bare %.3f (spread %.3f), CPU run/bare %.3f (spread "
      "%.3f),"
      " peak RSS %.1f MiB (spread %.1f)\n",
      median(runs), median(bares), median(ratios), spread(ratios), median(cpuRatios),
      spread(cpuRatios), median(rss), spread(rss));

  const ChildResult list = inChild([&] { return listOnce(db); });
  std::printf("  listing alone (AllIPs): %.2f s, peak RSS %.1f MiB\n", list.fig.a,
              static_cast<double>(list.maxRssKiB) / 1024.0);

  uint64_t sum = 0;
  long files = 0, bytes = 0;
  const bool same = sameFiles(out, bare, &sum, &files, &bytes);
  std::printf("  output: %ld files, %ld bytes, checksum %016llx, %s the bare sequence's\n", files,
              bytes, static_cast<unsigned long long>(sum),
              same ? "identical to" : "DIFFERENT FROM");

  const ChildResult lat = inChild([&] { return latencyOnce(db, out); });
  std::printf("  upsert p99 during a run / without: %.2f ms / %.2f ms (run %.2f s)\n", lat.fig.b,
              lat.fig.a, lat.fig.c);
  dropLive(db);
  std::filesystem::remove(out + "/" + kLiveScope + ".json");
  return same ? 0 : 1;
}
