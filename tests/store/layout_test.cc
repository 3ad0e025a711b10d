// The file's layout: which files the service takes, takes over or refuses
// at open, and a migration step of a made-up later layout.
#include "store/layout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/schema.h"
#include "store/sqlite_conn.h"
#include "store/store.h"
#include "store_test_util.h"

namespace ferro {
namespace {

using namespace ferro::testing;

// A week, in nanoseconds; files the service takes over record it as ttl_seconds 604800, which the
// later tests check.
constexpr Duration kWeek{604'800 * kSecond.ns};

// Everything a refusal must leave as it was: the header's identity, the
// schema and the rows.
std::string fileState(const std::string& path) {
  RawDB raw(path);
  std::string state = raw.scalar("pragma application_id") + "/" + raw.scalar("pragma user_version");
  for (const auto& row : raw.query("SELECT type, name, sql FROM sqlite_schema ORDER BY name")) {
    state += "\n" + row[0] + " " + row[1] + ": " + row[2];
  }
  // The row count is added only when known_ips exists, since several refused files have no such
  // table.
  if (!raw.query("SELECT 1 FROM sqlite_schema WHERE name = 'known_ips'").empty()) {
    state += "\nrows " + raw.scalar("SELECT count(*) FROM known_ips");
  }
  return state;
}

// Each case writes a file through RawDB and opens it: the open must fail with the exact message,
// never call the hook, leave no extra thread behind, and leave identity, schema and row count as
// before.
TEST(Layout, RefusedFilesGetTheirErrorBeforeAnythingRunsAndStayAsTheyWere) {
  const std::string today =
      "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER NOT NULL, "
      "first_seen INTEGER NOT NULL, PRIMARY KEY (ip, scope));"
      "INSERT INTO known_ips VALUES ('192.0.2.1', 'mail', 1, 1);";
  struct Case {
    const char* name;
    std::string setup;
    std::string error;
  } cases[] = {
      {"another program's application_id", "pragma application_id = 1234; CREATE TABLE t (x)",
       "not a ferrowick_helper database: its application_id is 0x000004d2"},
      {"another program's id on a table of ours", "pragma application_id = 7;" + today,
       "not a ferrowick_helper database: its application_id is 0x00000007"},
      {"a newer layout of this system",
       fmt::format("pragma application_id = 1179801417; pragma user_version = {};",
                   kLayoutVersion + 1) +
           today,
       fmt::format("the database has layout version {}, newer than this program knows ({}); a "
                   "later release of ferrowick_helper wrote it",
                   kLayoutVersion + 1, kLayoutVersion)},
      {"known_ips without first_seen",
       "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER NOT NULL, "
       "PRIMARY KEY (ip, scope))",
       "table known_ips has the columns (ip TEXT (key 1), scope TEXT (key 2), last_seen INTEGER "
       "NOT NULL) instead of (ip TEXT (key 1), scope TEXT (key 2), last_seen INTEGER NOT NULL, "
       "first_seen INTEGER NOT NULL)"},
      {"known_ips with another key",
       "CREATE TABLE known_ips (ip TEXT PRIMARY KEY, scope TEXT, last_seen INTEGER NOT NULL, "
       "first_seen INTEGER NOT NULL)",
       "table known_ips has the columns (ip TEXT (key 1), scope TEXT, last_seen INTEGER NOT NULL, "
       "first_seen INTEGER NOT NULL) instead of (ip TEXT (key 1), scope TEXT (key 2), last_seen "
       "INTEGER NOT NULL, first_seen INTEGER NOT NULL)"},
      {"known_ips of this system at version 1 with a column more",
       "pragma application_id = 1179801417; pragma user_version = 1;"
       "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER NOT NULL, "
       "first_seen INTEGER NOT NULL, note TEXT, PRIMARY KEY (ip, scope))",
       "table known_ips has the columns (ip TEXT (key 1), scope TEXT (key 2), last_seen INTEGER "
       "NOT NULL, first_seen INTEGER NOT NULL, note TEXT) instead of (ip TEXT (key 1), scope TEXT "
       "(key 2), last_seen INTEGER NOT NULL, first_seen INTEGER NOT NULL)"},
      {"version 1 claimed but its tables missing",
       "pragma application_id = 1179801417;"
       "pragma user_version = 1;" +
           today,
       "table ferro_generation is missing"},
      {"a step that cannot run: a name of ours taken", today + "CREATE TABLE ferro_settings (x)",
       "layout step from version 0 failed: SQL logic error: table ferro_settings already exists "
       "(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("r.db");
    RawDB(path).exec(c.setup);
    const std::string before = fileState(path);
    // Counted before the open so that any thread the failed open started must be gone once counts
    // settle; compared only where kThreadCountsReliable holds.
    const int threads = threadCount();
    bool called = false;
    FakeClock clock;
    auto r = Store::openStore(
        path, kWeek,
        [&](Store&) {
          called = true;
          return Ok();
        },
        clock.options());
    // The hook would run only after a successful open, so called must stay false.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(called);
    if (kThreadCountsReliable) {
      EXPECT_EQ(threadCountSettled(threads), threads);
    }
    EXPECT_EQ(fileState(path), before);
  }
}

// Files the service takes: what it claims, what it keeps, and that a second
// start changes nothing more.
TEST(Layout, EmptyAndEarlierFilesAreTakenOverSharedFilesAreUsedUnclaimed) {
  // The identity a claimed file carries afterwards: the application_id used throughout these tests
  // and the current layout version.
  const std::string kOurs = fmt::format("1179801417/{}", kLayoutVersion);
  const std::string kVersion = std::to_string(kLayoutVersion);
  struct Case {
    const char* name;
    std::string setup;
    std::string identity;  // application_id/user_version afterwards
    // The layout_version row of ferro_settings: claimed files expect "" here and hold the version
    // in user_version, while shared files keep their header and get the version as this row
    // instead.
    std::string recordedVersion;
    std::string rows;
  } cases[] = {
      {"new file", "", kOurs, "", "0"},
      {"empty database", "pragma journal_mode = WAL", kOurs, "", "0"},
      {"earlier release's file",
       std::string(kCreateTableSQL) + ";INSERT INTO known_ips VALUES ('192.0.2.1', 'a', 5, 4)",
       kOurs, "", "1"},
      {"another program's tables, no known_ips", "CREATE TABLE notes (x); pragma user_version = 9",
       "0/9", kVersion, "0"},
      {"another program's tables beside known_ips",
       std::string(kCreateTableSQL) +
           ";CREATE TABLE notes (x); INSERT INTO known_ips VALUES ('192.0.2.1', 'a', 5, 4)",
       "0/0", kVersion, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("t.db");
    if (!c.setup.empty()) RawDB(path).exec(c.setup);
    FakeClock clock;
    // Two starts per case: the second must find nothing left to change, so every expectation is
    // checked after each one.
    for (int start = 0; start < 2; ++start) {
      auto store = mustOpen(path, kWeek, nullptr, clock.options());
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->Close());
      RawDB raw(path);
      EXPECT_EQ(raw.scalar("pragma application_id") + "/" + raw.scalar("pragma user_version"),
                c.identity);
      EXPECT_EQ(raw.scalar("SELECT value FROM ferro_settings WHERE key = 'layout_version'"),
                c.recordedVersion);
      EXPECT_EQ(raw.scalar("SELECT count(*) FROM known_ips"), c.rows);
      // Three triggers in every case, files shared with another program included.
      EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), "3");
      EXPECT_EQ(raw.scalar("SELECT value FROM ferro_settings WHERE key = 'ttl_seconds'"), "604800");
    }
    // What the other programs check on open holds.
    auto conn = sqlite::Conn::open(path, sqlite::OpenMode::kReadOnly);
    // Read-only, as another program would open it; checkForProgram must accept claimed and shared
    // files alike.
    ASSERT_TRUE(conn);
    EXPECT_TRUE(checkForProgram(**conn, currentLayout()).ok());
  }
}

// A made-up next version: its step runs once, in the service's one
// transaction, and every row is kept; a step that fails leaves the file at
// the current version.
TEST(Layout, MigrationStepRunsOnceKeepsEveryRowAndFailsWhole) {
  // The step stores the row count at the moment it runs, so a second run would add a second row
  // and group_concat would no longer read "50".
  constexpr char kTwoSQL[] =
      "CREATE TABLE test_extra (n INTEGER);"
      "INSERT INTO test_extra SELECT count(*) FROM known_ips;";
  // Its first statement succeeds and its second fails; test_extra must then be absent, showing
  // that nothing of the step is kept.
  constexpr char kBrokenSQL[] =
      "CREATE TABLE test_extra (n INTEGER);"
      "INSERT INTO no_such_table VALUES (1);";
  const Layout& v1 = currentLayout();
  const int64_t next = kLayoutVersion + 1;
  // Copies of the current layout's steps and tables, extended below by one step and the test_extra
  // table shape.
  std::vector<MigrationStep> steps(v1.steps.begin(), v1.steps.end());
  std::vector<TableShape> tables(v1.tables.begin(), v1.tables.end());
  static constexpr ColumnShape kExtra[] = {{"n", "INTEGER", false, 0}};
  tables.push_back({"test_extra", kExtra});

  for (const char* sql : {kTwoSQL, kBrokenSQL}) {
    const bool broken = sql == kBrokenSQL;
    SCOPED_TRACE(broken ? "broken step" : "step");
    TempDir dir;
    const std::string path = dir.file("m.db");
    FakeClock clock;
    {
      auto store = mustOpen(path, kWeek, nullptr, clock.options());
      ASSERT_TRUE(store);
      // Fifty rows, odd i in scope "a" and even i in scope "b", so the step has rows to count.
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(store->UpsertIP(fmt::format("192.0.2.{}", i), i % 2 ? "a" : "b"));
      }
      ASSERT_TRUE(store->Close());
    }
    // The ip, scope and first_seen of every row as one text, compared after each migration attempt
    // to show that no row was lost or altered.
    const std::string rowsBefore =
        RawDB(path).scalar("SELECT group_concat(ip || scope || first_seen, ',') FROM known_ips");

    std::vector<MigrationStep> twoSteps = steps;
    // The step starts from kLayoutVersion, so a file at the current version runs exactly this one
    // step to reach next.
    twoSteps.push_back({kLayoutVersion, sql});
    const Layout v2{next, twoSteps, tables, v1.triggers};
    // For the working step the second start finds the file already at next and must not run it
    // again; for the broken one both starts fail the same way.
    for (int start = 0; start < 2; ++start) {
      auto conn = sqlite::Conn::open(path);
      ASSERT_TRUE(conn);
      // The good step records ttl_seconds 60 from this call, while the broken one leaves 604800
      // from the first open.
      Status st = migrateForService(**conn, v2, 60);
      RawDB raw(path);
      EXPECT_EQ(raw.scalar("SELECT group_concat(ip || scope || first_seen, ',') FROM known_ips"),
                rowsBefore);
      if (broken) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(),
                  fmt::format("layout step from version {} failed: SQL logic error: no such "
                              "table: no_such_table (1)",
                              kLayoutVersion));
        EXPECT_EQ(raw.scalar("pragma user_version"), std::to_string(kLayoutVersion));
        EXPECT_TRUE(raw.query("SELECT 1 FROM sqlite_schema WHERE name = 'test_extra'").empty());
        EXPECT_EQ(raw.scalar("SELECT value FROM ferro_settings WHERE key = 'ttl_seconds'"),
                  "604800");
      } else {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(raw.scalar("pragma user_version"), std::to_string(next));
        // One row: the step ran once, over the 50 entries.
        EXPECT_EQ(raw.scalar("SELECT group_concat(n) FROM test_extra"), "50");
        EXPECT_EQ(raw.scalar("SELECT value FROM ferro_settings WHERE key = 'ttl_seconds'"), "60");
      }
    }
    auto conn = sqlite::Conn::open(path, sqlite::OpenMode::kReadOnly);
    ASSERT_TRUE(conn);
    // A program of the current version refuses the newer file; one of the
    // next refuses the file the broken step left at the current version.
    Status older = checkForProgram(**conn, broken ? v2 : v1);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().message(),
              broken ? fmt::format("layout version {}, older than {}: starting ferrowick_helper "
                                   "brings it up to date",
                                   kLayoutVersion, next)
                     : fmt::format("the database has layout version {}, newer than this program "
                                   "knows ({}); a later release of ferrowick_helper wrote it",
                                   next, kLayoutVersion));
  }
}

}  // namespace
}  // namespace ferro
