// The ceiling for ingest through the service: SQLite's plain upsert on the
// bare table known_ips (no generation triggers, no revocation check: the
// raw one-connection rate the service is held against) on one plain
// connection, set up as the service sets up its own (busy_timeout 5000,
// WAL), autocommit, one committed transaction per row, every row a
// distinct address.  bench/ingest.sh runs it on the same disk,
// in the same run, as the service it compares against it.
//   raw_upsert DB_FILE SECONDS [RUN]
// RUN (0-65535, default 0) keeps the addresses of runs on one file apart, so
// that a file grown by earlier runs still gets inserts, not updates.
// Prints "raw_upsert rows=N seconds=S rows_per_s=R".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// The table exactly as the store creates it.
#include "store/schema.h"

using ferro::kCreateTableSQL;

namespace {

// The upsert without the layout's additions (the statement of the releases
// before them).
constexpr char kUpsertSQL[] =
    "INSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES (?1, ?2, ?3, ?3)"
    " ON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen";

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "raw_upsert: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(db, sql);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DB_FILE SECONDS [RUN]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  const unsigned run = argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) & 0xffff : 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(
          argv[1], &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
          nullptr) != SQLITE_OK) {
    die(db, "open");
  }
  sqlite3_extended_result_codes(db, 1);
  exec(db, "pragma busy_timeout(5000)");
  exec(db, "pragma journal_mode(WAL)");
  exec(db, kCreateTableSQL);

  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, kUpsertSQL, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    die(db, "prepare");
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long rows = 0;
  char ip[48];
  auto now = Clock::now();
  // The clock is read every 16 rows; one row costs a sync, far above that.
  while (now < end) {
    for (int i = 0; i < 16; ++i, ++rows) {
      // Distinct addresses in the service's canonical IPv6 text form.
      int n = std::snprintf(ip, sizeof ip, "fd00:%x::%lx:%lx", run, (rows >> 16) & 0xffff,
                            rows & 0xffff);
      const auto wall = static_cast<sqlite3_int64>(std::time(nullptr));
      sqlite3_bind_text(stmt, 1, ip, n, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, "bench", 5, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 3, wall);
      if (sqlite3_step(stmt) != SQLITE_DONE) die(db, "step");
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    now = Clock::now();
  }
  const double took = std::chrono::duration<double>(now - start).count();
  std::printf("raw_upsert rows=%ld seconds=%.2f rows_per_s=%.0f\n", rows, took,
              static_cast<double>(rows) / took);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}
