// Two hosts' companions on one shared PostgreSQL, driven exchange by
// exchange: entries and revocations reach the other host, the local merge
// rules, rows that fail the checks, the LISTEN before the catch-up pull, a
// connection lost between the shared upsert and its commit, and the TTL the
// fleet must share.
#include "sync/companion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "log_capture.h"
#include "admin/entries.h"
#include "admin/metrics.h"
#include "admin/report.h"
#include "raw_db.h"
#include "store/known_ip_table.h"
#include "store/layout.h"
#include "store/sqlite_conn.h"
#include "sync/local_file.h"
#include "sync/pg_test_util.h"

namespace ferro::sync {
namespace {

using ferro::testing::LogCapture;
using ferro::testing::RawDB;
using testing::TestDatabase;

constexpr int64_t kTTL = 7 * 86400;

int64_t wallNow() { return Env::real().wallNow().sec; }

// One host: its local file and its companion.
struct Host {
  Host(const TestDatabase& db, const std::string& name, StepHook hook = {}, int64_t ttl = kTTL)
      : path(std::filesystem::temp_directory_path() /
             ("ferro_sync_" + std::to_string(::getpid()) + "_" + db.name() + "_" + name + ".db")) {
    testing::makeLocalFile(path, ttl);
    CompanionOptions o;
    o.dbPath = path;
    o.conninfo = db.conninfo();
    o.interval = std::chrono::seconds(30);
    o.host = name;
    o.hook = std::move(hook);
    auto c = Companion::open(std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) companion = std::move(*c);
  }
  ~Host() {
    companion.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
  ExchangeOutcome exchange() {
    auto out = companion->exchange();
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? *out : ExchangeOutcome{};
  }
  // The service's upsert of one report at `when`.
  void report(const std::string& ip, const std::string& scope, int64_t when) {
    RawDB(path).exec("INSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES ('" + ip +
                     "', '" + scope + "', " + std::to_string(when) + ", " + std::to_string(when) +
                     ") ON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen");
  }
  // "ip scope" -> {last_seen, first_seen}
  std::map<std::string, std::pair<int64_t, int64_t>> entries() {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (auto& r : RawDB(path).query("SELECT ip, scope, last_seen, first_seen FROM known_ips")) {
      out[r[0] + " " + r[1]] = {std::stoll(r[2]), std::stoll(r[3])};
    }
    return out;
  }
  std::string path;
  std::unique_ptr<Companion> companion;
};

#define FERRO_HOSTS_OR_SKIP(db) FERRO_NEED_DATABASE(db)

TEST(CompanionTest, ReportsOnEachHostReachBothAndMergeTheirTimes) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  Host a(db, "hostA");
  Host b(db, "hostB");
  ASSERT_TRUE(a.companion && b.companion);
  const int64_t now = wallNow();
  a.report("192.0.2.1", "mail", now - 100);
  a.report("192.0.2.2", "mail", now - 50);
  b.report("192.0.2.2", "mail", now - 500);  // known on B earlier, refreshed on A later
  b.report("2001:db8::1", "web", now - 10);

  a.exchange();
  b.exchange();
  a.exchange();
  const auto onA = a.entries();
  const auto onB = b.entries();
  EXPECT_EQ(onA.size(), 3u);
  auto keys = [](const auto& m) {
    std::vector<std::string> k;
    for (const auto& [key, times] : m) k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys(onA), keys(onB));
  // B, present already, takes only the later last_seen; A keeps its own
  // first report (a present row's first_seen is never moved by a pull).
  EXPECT_EQ(onB.at("192.0.2.2 mail"), std::make_pair(now - 50, now - 500));
  EXPECT_EQ(onA.at("192.0.2.2 mail"), std::make_pair(now - 50, now - 50));
  EXPECT_EQ(onA.at("2001:db8::1 web"), std::make_pair(now - 10, now - 10));

  // Nothing changed: an exchange sends and takes nothing.
  const ExchangeOutcome quiet = a.exchange();
  EXPECT_EQ(quiet.pushed, 0);
  EXPECT_EQ(quiet.pulled, 0);
  auto figures = a.companion->local().figures();
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->pendingRows, 0);
  EXPECT_EQ(figures->rowsPushed, 2);
  EXPECT_GT(figures->lastExchange, 0);

  // The admin tool's stats and metrics show the companion's figures.
  a.report("192.0.2.9", "mail", now - 30);
  auto table = KnownIPTable::open(a.path, KnownIPTable::Access::kReadOnly);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  auto stats = admin::readStats(**table);
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_TRUE(stats->syncShown());
  EXPECT_EQ(stats->sync.pendingRows, 1);
  EXPECT_GE(stats->sync.lagSeconds, 30);
  const std::string metrics = admin::prometheusText(*stats);
  EXPECT_NE(metrics.find("ferrowick_sync_rows_pushed 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("ferrowick_sync_lag_seconds "), std::string::npos) << metrics;
  EXPECT_NE(admin::statsText(*stats).find("companion: last exchange"), std::string::npos);
}

// Rows another program put in the shared table: checked like the
// endpoint's items, logged and skipped; rows past the TTL here not written.
TEST(CompanionTest, PulledRowsFailingTheChecksAreSkipped) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  Host b(db, "hostB");
  ASSERT_TRUE(b.companion);
  b.exchange();
  auto probe = db.connect();
  const int64_t now = wallNow();
  struct Case {
    const char* ip;
    const char* scope;
    int64_t lastSeen;
    bool written;
  };
  const Case cases[] = {
      {"192.0.2.1", "", now, false},                  // empty scope
      {"192.0.2.010", "mail", now, false},            // invalid address
      {"2001:DB8::1", "mail", now, false},            // not the canonical text
      {"192.0.2.3", "mail", now - kTTL - 10, false},  // expired here already
      {"192.0.2.4", "mail", now, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        probe->query("INSERT INTO ferro_known_ips (ip, scope, last_seen, first_seen) "
                     "VALUES ($1, $2, $3, $3)",
                     {c.ip, c.scope, std::to_string(c.lastSeen)}));
  }
  LogCapture log;
  const ExchangeOutcome out = b.exchange();
  EXPECT_EQ(out.skipped, 3);
  const auto onB = b.entries();
  for (const Case& c : cases) {
    EXPECT_EQ(onB.count(std::string(c.ip) + " " + c.scope), c.written ? 1u : 0u) << c.ip;
  }
  EXPECT_NE(log.text().find("skipping pulled entry \"192.0.2.1\" in scope \"\": empty scope"),
            std::string::npos)
      << log.text();
}

// A row pulled here gets first_seen = the lesser of the shared value and
// local now; a present row only a later last_seen.
TEST(CompanionTest, PullKeepsLocalTimesWhereTheyWin) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  Host b(db, "hostB");
  ASSERT_TRUE(b.companion);
  b.exchange();
  const int64_t now = wallNow();
  b.report("192.0.2.2", "mail", now - 10);
  auto probe = db.connect();
  // A clock ahead on another host: first_seen in the future (within the cap).
  ASSERT_TRUE(
      probe->query("INSERT INTO ferro_known_ips (ip, scope, last_seen, first_seen) "
                   "VALUES ('192.0.2.1', 'mail', $1, $1), ('192.0.2.2', 'mail', $2, $2)",
                   {std::to_string(now + 200), std::to_string(now - 1000)}));
  b.exchange();
  const auto onB = b.entries();
  EXPECT_EQ(onB.at("192.0.2.1 mail").first, now + 200);
  EXPECT_LE(onB.at("192.0.2.1 mail").second, wallNow());
  EXPECT_EQ(onB.at("192.0.2.2 mail").first, now - 10);  // the later local last_seen stays
}

TEST(CompanionTest, RevocationOnOneHostLeavesBothAndSticks) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  Host a(db, "hostA");
  Host b(db, "hostB");
  ASSERT_TRUE(a.companion && b.companion);
  const int64_t now = wallNow();
  a.report("192.0.2.7", "mail", now);
  a.report("192.0.2.7", "web", now);
  a.report("192.0.2.8", "mail", now);
  a.exchange();
  b.exchange();
  ASSERT_EQ(b.entries().size(), 3u);

  // The admin tool's revoke on A: the record and the deletion, one transaction.
  RawDB(a.path).exec(
      "BEGIN; INSERT INTO ferro_revocations (ip, scope, issued) VALUES "
      "('192.0.2.7', '', " +
      std::to_string(now) +
      "); "
      "DELETE FROM known_ips WHERE ip = '192.0.2.7'; COMMIT");
  // B refreshes the address meanwhile.
  b.report("192.0.2.7", "mail", now + 1);
  a.exchange();
  b.exchange();
  a.exchange();
  EXPECT_EQ(a.entries().size(), 1u);
  EXPECT_EQ(b.entries().size(), 1u);
  EXPECT_EQ(b.entries().count("192.0.2.8 mail"), 1u);
  auto rec = RawDB(b.path).query("SELECT scope, lifted FROM ferro_revocations");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0][1], "NULL");

  // Lifted on B: the lifting reaches A.
  RawDB(b.path).exec("UPDATE ferro_revocations SET lifted = " + std::to_string(now + 5));
  b.exchange();
  a.exchange();
  auto onA = RawDB(a.path).query("SELECT lifted FROM ferro_revocations");
  ASSERT_EQ(onA.size(), 1u);
  EXPECT_EQ(onA[0][0], std::to_string(now + 5));
}

// LISTEN comes before the catch-up pull: a push committed after the pull's
// snapshot wakes this session, and a push committed before LISTEN is in the
// catch-up pull itself.
TEST(CompanionTest, ListenBeforeCatchUpMissesNothing) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  Host a(db, "hostA");
  ASSERT_TRUE(a.companion);
  a.exchange();
  const int64_t now = wallNow();
  std::string armedAt;
  std::unique_ptr<SharedDb> other;
  Host b(db, "hostB", [&](const char* step) {
    if (armedAt != step) return;
    armedAt.clear();
    const Row rows[] = {
        {step == std::string("connected") ? "192.0.2.1" : "192.0.2.2", "mail", now, now}};
    auto out = other->push(rows);
    EXPECT_TRUE(out.has_value() && out->written == 1);
  });
  ASSERT_TRUE(b.companion);
  auto shared = SharedDb::connect(db.conninfo(), kTTL, {});
  ASSERT_TRUE(shared.has_value());
  other = std::move(*shared);

  armedAt = "connected";  // between the connection and its LISTEN
  b.exchange();
  EXPECT_EQ(b.entries().count("192.0.2.1 mail"), 1u);

  b.companion->disconnect();
  armedAt = "pull-snapshot";  // after LISTEN, inside the catch-up pull
  b.exchange();
  EXPECT_EQ(b.entries().count("192.0.2.2 mail"), 0u);
  // The wake-up is waiting on B's session; the next pull takes the row.
  auto woke = b.companion->waitWakeUp(10000);
  ASSERT_TRUE(woke.has_value()) << woke.error().message();
  EXPECT_TRUE(*woke) << "a push after the catch-up pull's snapshot woke nobody";
  b.exchange();
  EXPECT_EQ(b.entries().count("192.0.2.2 mail"), 1u);
}

// The shared connection dies between the upsert and its COMMIT: nothing
// counts as pushed, the next exchange sends it again.  Only this test's
// database is touched: other tests run beside it on the same cluster.
TEST(CompanionTest, ConnectionLostBeforeCommitLosesNothing) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  auto probe = db.connect();
  bool kill = false;
  Host a(db, "hostA", [&](const char* step) {
    if (!kill || std::string_view(step) != "push-sent") return;
    kill = false;
    EXPECT_TRUE(
        probe->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    "WHERE application_name = 'ferrowick_sync' "
                    "AND datname = current_database()"));
  });
  ASSERT_TRUE(a.companion);
  a.exchange();
  a.report("192.0.2.1", "mail", wallNow());
  kill = true;
  auto failed = a.companion->exchange();
  EXPECT_FALSE(failed.has_value());
  auto figures = a.companion->local().figures();
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->pendingRows, 1);
  const ExchangeOutcome out = a.exchange();
  EXPECT_EQ(out.pushed, 1);
  auto n = probe->query("SELECT count(*) FROM ferro_known_ips");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->int64At(0, 0), 1);
}

TEST(CompanionTest, ServiceWithAnotherTTLIsRefused) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  Host a(db, "hostA");
  ASSERT_TRUE(a.companion);
  a.exchange();
  Host b(db, "hostB", {}, 3600);
  ASSERT_TRUE(b.companion);
  bool refused = false;
  auto out = b.companion->exchange(&refused);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(refused);
}

// The local file held locked longer than the busy timeout: the exchange
// fails as the local database's, moves no position, and the next one
// applies everything.
TEST(CompanionTest, LockedLocalDatabaseIsRetriedNotSkipped) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  Host b(db, "hostB");
  ASSERT_TRUE(b.companion);
  b.exchange();
  auto probe = db.connect();
  ASSERT_TRUE(probe->query("INSERT INTO ferro_known_ips (ip, scope, last_seen, first_seen) "
                           "VALUES ('192.0.2.1', 'mail', $1, $1)",
                           {std::to_string(wallNow())}));
  auto before = b.companion->local().position();
  ASSERT_TRUE(before.has_value());
  {
    RawDB holder(b.path);
    holder.exec("BEGIN IMMEDIATE");
    auto failed = b.companion->exchange();
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("local database: database is locked"),
              std::string::npos)
        << failed.error().message();
    holder.exec("ROLLBACK");
  }
  auto after = b.companion->local().position();
  ASSERT_TRUE(after.has_value() && *before && *after);
  EXPECT_EQ((*after)->snapshot, (*before)->snapshot);
  b.exchange();
  EXPECT_EQ(b.entries().count("192.0.2.1 mail"), 1u);
}

// The shared database restored from an older backup into a new server:
// the stored position belongs to another server, so the pull reads
// everything and this host sends everything again, revocations included.
TEST(CompanionTest, RestoredSharedDatabaseGetsEverythingBack) {
  TestDatabase db;
  FERRO_HOSTS_OR_SKIP(db);
  Host a(db, "hostA");
  ASSERT_TRUE(a.companion);
  const int64_t now = wallNow();
  a.report("192.0.2.1", "mail", now);
  a.report("192.0.2.2", "web", now);
  RawDB(a.path).exec("INSERT INTO ferro_revocations (ip, scope, issued) VALUES ('192.0.2.66', '', " +
                     std::to_string(now) + ")");
  a.exchange();
  auto probe = db.connect();
  // The restore: an empty copy, on a server with another identifier.
  ASSERT_TRUE(probe->exec("DELETE FROM ferro_known_ips; DELETE FROM ferro_revocations"));
  RawDB(a.path).exec("UPDATE ferro_sync_state SET value = '1' WHERE key = 'pull_system_id'");
  a.companion->disconnect();
  a.exchange();
  auto rows = probe->query("SELECT count(*) FROM ferro_known_ips");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->int64At(0, 0), 2);
  auto revs = probe->query("SELECT count(*) FROM ferro_revocations WHERE lifted IS NULL");
  ASSERT_TRUE(revs);
  EXPECT_EQ(revs->int64At(0, 0), 1);
  EXPECT_EQ(RawDB(a.path).query("SELECT count(*) FROM ferro_revocations")[0][0], "1");
}

// A file the service of the previous release left (layout 1) is refused
// with a message saying how to bring it up to date; the companion migrates
// nothing itself.
TEST(CompanionTest, FileNotYetMigratedIsRefused) {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("ferro_sync_v1_" + std::to_string(::getpid()) + ".db");
  {
    auto conn = sqlite::Conn::open(path, sqlite::OpenMode::kCreate);
    ASSERT_TRUE(conn.has_value());
    const Layout& now = currentLayout();
    const Layout v1{1, now.steps.first(1), now.tables.first(4), now.triggers};
    ASSERT_TRUE(migrateForService(**conn, v1, 3600).ok());
  }
  CompanionOptions o;
  o.dbPath = path;
  o.conninfo = "host=/nonexistent";
  auto c = Companion::open(std::move(o));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find("starting ferrowick_helper"), std::string::npos)
      << c.error().message();
  EXPECT_EQ(RawDB(path).query("pragma user_version")[0][0], "1");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

}  // namespace
}  // namespace ferro::sync
