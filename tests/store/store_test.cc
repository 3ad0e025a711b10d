// The known-IP store: file set-up, recording, listing, closing, errors and
// many writers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "store/layout.h"
#include "store/schema.h"
#include "store/sqlite_pool.h"
#include "store/store.h"
#include "store_test_peer.h"
#include "store_test_util.h"
#include "thread_wait.h"

namespace ferro {
namespace {

using namespace ferro::testing;
using Rows = std::vector<std::vector<std::string>>;

// The TTL in nanoseconds: 7 × 24 × 3600 = 604800 seconds, times 10^9. The open test checks that
// ttl_seconds holds 604800, the same value divided back down to seconds.
constexpr Duration kWeek{604'800'000'000'000};

// The table as the store creates it, from its name on.  Files made by earlier
// releases carry this text in their schema, so it must not drift.
constexpr char kTableText[] =
    "known_ips (\n"
    "\t\t\tip         TEXT,\n"
    "\t\t\tscope      TEXT,\n"
    "\t\t\tlast_seen  INTEGER NOT NULL,\n"
    "\t\t\tfirst_seen INTEGER NOT NULL,\n"
    "\t\t\tPRIMARY KEY (ip, scope)\n"
    "\t\t)";

TEST(StoreSQL, TextsAreExact) {
  // The constant starts with a newline and two tabs before CREATE. Only the part from the table
  // name on matches what sqlite_schema keeps, so that part is split off into kTableText and shared
  // with the open test.
  EXPECT_EQ(std::string(kCreateTableSQL), std::string("\n\t\tCREATE TABLE IF NOT EXISTS ") + kTableText);
  // The upsert stamps both times with ?3. It inserts nothing while a revocation is in force for
  // the address, either in the report's scope or in the every-scope record ''. On conflict it
  // rewrites only last_seen, so first_seen keeps the first report's time.
  EXPECT_EQ(std::string(kUpsertSQL),
            "INSERT INTO known_ips (ip, scope, last_seen, first_seen) SELECT ?1, ?2, ?3, ?3"
            " WHERE NOT EXISTS (SELECT 1 FROM ferro_revocations WHERE ip = ?1 AND scope IN (?2, '')"
            " AND lifted IS NULL AND (until IS NULL OR until > ?3))"
            " ON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen");
}

TEST(StoreOpen, CreatesWalDatabaseWithTable) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  FakeClock clock;
  // No rewrite hook is passed. The test only inspects the file the open leaves behind.
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  // The -wal and -shm files exist only while a connection holds the file in WAL mode. The close
  // test checks that they are gone afterwards.
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(exists(path + "-wal"));
  EXPECT_TRUE(exists(path + "-shm"));
  RawDB raw(path);
  EXPECT_EQ(raw.scalar("pragma journal_mode"), "wal");
  // SQLite records the statement as written, less its "IF NOT EXISTS".
  EXPECT_EQ(raw.scalar("SELECT sql FROM sqlite_schema WHERE name = 'known_ips'"),
            std::string("CREATE TABLE ") + kTableText);
  // Only the primary key's automatic index.
  EXPECT_EQ(raw.scalar("SELECT group_concat(name) FROM sqlite_schema WHERE type = 'index' AND "
                       "tbl_name = 'known_ips'"),
            "sqlite_autoindex_known_ips_1");
  // This system's file, of the current layout, knowing the service's TTL.
  EXPECT_EQ(raw.scalar("pragma application_id"), std::to_string(kApplicationId));
  EXPECT_EQ(raw.scalar("pragma user_version"), std::to_string(kLayoutVersion));
  // The stored TTL is in whole seconds, not nanoseconds.
  EXPECT_EQ(raw.scalar("SELECT value FROM ferro_settings WHERE key = 'ttl_seconds'"), "604800");
  EXPECT_TRUE(store->Close().ok());
}

TEST(StoreOpen, FailuresReturnSQLiteTextAndStartNoThread) {
  TempDir dir;
  const std::string junk = dir.file("junk.db");
  // 4096 bytes of 'x' carry no SQLite header, so opening the file fails with "file is not a
  // database". The file is read back at the end to show that the failed open did not write to it.
  std::ofstream(junk) << std::string(4096, 'x');
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing/dir/x.db"), "unable to open database file (14)"},
      {junk, "file is not a database (26)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Taken before the open, so a failed open can be shown to leave no background thread behind.
    // The comparison is made only where kThreadCountsReliable says thread counts can be trusted.
    const int before = threadCount();
    bool called = false;
    FakeClock clock;
    // The hook only sets the flag. A failed open must never reach the point of calling it.
    auto r = Store::openStore(c.path, kWeek, [&](Store&) {
      called = true;
      return Ok();
    }, clock.options());
    ASSERT_FALSE(r);
    // The message is SQLite's error text with its numeric result code in parentheses, such as 14
    // for a file that cannot be opened.
    EXPECT_EQ(r.error().message(), c.error);
    if (kThreadCountsReliable) {
      EXPECT_EQ(threadCountSettled(before), before);
    }
    EXPECT_FALSE(called);
  }
  // The junk file is left as it was.
  std::ifstream in(junk);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string(4096, 'x'));
}

TEST(StoreOpen, FileNameEndsAtFirstQuestionMark) {
  TempDir dir;
  for (std::string suffix : {"?mode=ro&cache=shared", "?", "?vfs=nosuch"}) {
    for (bool uri : {false, true}) {
      SCOPED_TRACE(suffix + (uri ? " uri" : ""));
      const std::string file = dir.file(uri ? "u.db" : "p.db");
      // For example "file:" + dir/u.db + "?mode=ro&cache=shared". If that query were honoured, the
      // store would be read-only, or would fail on the unknown VFS.
      const std::string path = (uri ? "file:" : "") + file + suffix;
      FakeClock clock;
      auto store = mustOpen(path, kWeek, nullptr, clock.options());
      ASSERT_TRUE(store);
      // Read-write and on the default VFS whatever the rest of the path says.
      EXPECT_TRUE(store->UpsertIP("10.0.0.1", suffix).ok());
      EXPECT_TRUE(store->Close().ok());
      // This reads the plain file named before the '?'. A row there shows the store wrote to that
      // file and not to some file whose name includes the suffix.
      EXPECT_EQ(RawDB(file).scalar("SELECT count(*) FROM known_ips WHERE scope = '" + suffix + "'"),
                "1");
    }
  }
}

TEST(StoreOpen, ReopenKeepsEntriesAndForeignLayoutIsRefused) {
  TempDir dir;
  const std::string path = dir.file("keep.db");
  FakeClock clock;
  {
    auto store = mustOpen(path, kWeek, nullptr, clock.options());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());
    ASSERT_TRUE(store->UpsertIP("10.0.0.2", "b").ok());
    ASSERT_TRUE(store->Close().ok());
  }
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  // Both entries written before the close come back after reopening, each in its own scope.
  auto all = allIPsMap(*store);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (ScopeMap{{"a", {"10.0.0.1"}}, {"b", {"10.0.0.2"}}}));
  ASSERT_TRUE(store->Close().ok());

  // Another program's table of the same name is refused at open (layout
  // tests), and kept as it was.
  const std::string foreign = dir.file("foreign.db");
  const std::string layout =
      "CREATE TABLE known_ips (ip TEXT PRIMARY KEY, scope TEXT, last_seen INTEGER, note TEXT)";
  RawDB(foreign).exec(layout);
  // The table has the store's name but a different layout, so the open is refused.
  auto other = Store::openStore(foreign, kWeek, nullptr, clock.options());
  ASSERT_FALSE(other);
  // The schema text is unchanged, so the refused open neither migrated nor dropped the other
  // program's table.
  EXPECT_EQ(RawDB(foreign).scalar("SELECT sql FROM sqlite_schema WHERE name = 'known_ips'"), layout);
}

// Each step sets the fake clock before its upsert. The rows carry those seconds even when a later
// step goes back in time.
TEST(StoreUpsert, TimesFollowTheWallClock) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  FakeClock clock;
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  struct Step {
    int64_t now;
    std::string ip, scope;
  } steps[] = {
      {1000, "192.0.2.1", "mail"},  {1030, "192.0.2.1", "mail"},  // refresh
      {1010, "192.0.2.1", "web"},                                 // second scope
      {1040, "192.0.2.1", "Mail"},                                // case matters
      {990, "192.0.2.1", "web"},                                  // clock set back
  };
  for (const Step& s : steps) {
    clock.set(s.now);
    ASSERT_TRUE(store->UpsertIP(s.ip, s.scope).ok());
  }
  RawDB raw(path);
  EXPECT_EQ(raw.query("SELECT ip, scope, first_seen, last_seen FROM known_ips ORDER BY scope"),
            (Rows{{"192.0.2.1", "Mail", "1040", "1040"},
                  {"192.0.2.1", "mail", "1000", "1030"},
                  {"192.0.2.1", "web", "1010", "990"}}));
  auto all = allIPsMap(*store);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (ScopeMap{{"Mail", {"192.0.2.1"}}, {"mail", {"192.0.2.1"}}, {"web", {"192.0.2.1"}}}));
}

TEST(StoreUpsert, TextsAreStoredUnchangedNeverAsNull) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  FakeClock clock;
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  const std::string withNul("a\0b", 3);
  // Empty views, with no data behind them, are still bound as empty text. typeof reports text, not
  // null.
  ASSERT_TRUE(store->UpsertIP(std::string_view(), std::string_view()).ok());
  ASSERT_TRUE(store->UpsertIP(withNul, "é ü").ok());
  RawDB raw(path);
  // length() on the text would stop at the NUL in "a\0b". Casting to a blob counts all 3 bytes.
  EXPECT_EQ(raw.query("SELECT typeof(ip), length(CAST(ip AS BLOB)), typeof(scope), scope "
                      "FROM known_ips ORDER BY rowid"),
            (Rows{{"text", "0", "text", ""}, {"text", "3", "text", "é ü"}}));
  auto all = allIPsMap(*store);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (ScopeMap{{"", {""}}, {"é ü", {withNul}}}));
}

TEST(StoreAllIPs, GroupsRowsInRowOrder) {
  TempDir dir;
  const std::string path = dir.file("l.db");
  FakeClock clock;
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  auto empty = allIPsMap(*store);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The address's last octet is i, so all 50 addresses are distinct. They are spread over the
  // scopes s0, s1 and s2 by i % 3.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store->UpsertIP(fmt::format("10.0.{}.{}", i % 7, i), fmt::format("s{}", i % 3)).ok());
  }
  ScopeMap expected;
  // The expected map is built from a plain SELECT with no ORDER BY. allIPsMap must therefore list
  // each scope's addresses in the same order SQLite returns the rows.
  for (auto& row : RawDB(path).query("SELECT ip, scope FROM known_ips")) {
    expected[row[1]].push_back(row[0]);
  }
  auto all = allIPsMap(*store);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, expected);
}

TEST(StoreAllIPs, ForeignValues) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  // Blobs, and numbers (stored as their text by the TEXT columns), as
  // another program could write them.
  FakeClock clock;
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  RawDB raw(path);
  // Blob values come back as text holding the same bytes, and the empty blob comes back as an
  // empty string.
  raw.exec("INSERT INTO known_ips VALUES (x'31302e302e302e31', x'626c6f62', 1, 1), (x'', 'b', 1, 1)");
  // The TEXT columns turn these numbers into text when they are stored. The test pins the exact
  // text for only four of them and compares the rest with what CAST gives.
  raw.exec("INSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES "
           "(42, 'n', 1, 1), (-9223372036854775808, 'n', 1, 1), (2.5, 'n', 1, 1), "
           "(1e20, 'n', 1, 1), (123456.0, 'n', 1, 1), (1234567.0, 'n', 1, 1), "
           "(0.0001, 'n', 1, 1), (0.00001, 'n', 1, 1), (-2.0, 'n', 1, 1), (1e999, 'n', 1, 1)");
  auto all = allIPsMap(*store);
  ASSERT_TRUE(all);
  // Numbers read as SQLite's own text for them, the same as CAST gives.
  std::vector<std::string> numbers;
  for (auto& row : raw.query("SELECT CAST(ip AS TEXT) FROM known_ips WHERE scope = 'n'")) {
    numbers.push_back(row[0]);
  }
  ASSERT_EQ(numbers.size(), 10u);
  for (const char* exact : {"42", "-9223372036854775808", "2.5", "-2.0"}) {
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), exact), numbers.end()) << exact;
  }
  // Both sides are sorted, so only the set of texts is compared, not their order.
  std::sort(numbers.begin(), numbers.end());
  std::sort((*all)["n"].begin(), (*all)["n"].end());
  EXPECT_EQ(*all, (ScopeMap{{"blob", {"10.0.0.1"}}, {"b", {""}}, {"n", numbers}}));

  struct Case {
    std::string insert, error;
  } cases[] = {
      {"INSERT INTO known_ips VALUES (NULL, 's', 1, 1)",
       "sql: Scan error on column index 0, name \"ip\": converting NULL to string is unsupported"},
      {"INSERT INTO known_ips VALUES ('1.2.3.4', NULL, 1, 1)",
       "sql: Scan error on column index 1, name \"scope\": converting NULL to string is unsupported"},
  };
  for (const Case& c : cases) {
    // Clearing first leaves exactly one NULL row per case. Without it, the second case would still
    // hold the NULL ip row from the first case, and the listing would report column 0 instead of
    // column 1.
    raw.exec("DELETE FROM known_ips WHERE ip IS NULL OR scope IS NULL");
    raw.exec(c.insert);
    auto r = store->AllIPs();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The failed listing gave its connection back in a usable state.
  raw.exec("DELETE FROM known_ips WHERE ip IS NULL OR scope IS NULL");
  // After the two failed listings, a listing on the same store succeeds again.
  EXPECT_TRUE(store->AllIPs());
}

// The writer's compact listing: the same groups as the rows, scopes in byte
// order, addresses in row order, also where a scope's addresses span many
// chunks and where one address is longer than a chunk or its length needs
// more than one byte.
TEST(StoreAllIPs, CompactListingMatchesTheRows) {
  TempDir dir;
  const std::string path = dir.file("k.db");
  FakeClock clock;
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  // The lengths sit on both sides of 128 and of 2048, and reach past 16384. The number appended to
  // each address keeps all 36 of them distinct.
  const size_t lengths[] = {0, 1, 127, 128, 2047, 2048, 2049, 16384, 20000};
  int n = 0;
  for (size_t len : lengths) {
    for (const char* scope : {"b", "B", "long", "ab"}) {
      ASSERT_TRUE(store->UpsertIP(std::string(len, 'x') + std::to_string(n++), scope).ok());
    }
  }
  // This adds 3000 distinct addresses, with i / 256 and i % 256 giving the middle octets and i
  // ending at 10.11.183.1. They alternate between "a" and "many", so each of those scopes holds
  // 1500 addresses.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(store->UpsertIP(fmt::format("10.{}.{}.1", i / 256, i % 256), i % 2 ? "a" : "many").ok());
  }
  std::map<std::string, std::vector<std::string>> rows;
  for (auto& row : RawDB(path).query("SELECT ip, scope FROM known_ips")) rows[row[1]].push_back(row[0]);

  auto listing = store->AllIPs();
  ASSERT_TRUE(listing);
  std::map<std::string, std::vector<std::string>> listed;
  std::vector<std::string> names;
  for (size_t i = 0; i < listing->size(); ++i) {
    names.emplace_back(listing->name(i));
    // The callback returns true for each address. The equality check below shows that every
    // address of every scope was visited.
    listing->forEachAddress(i, [&](std::string_view ip) {
      listed[names.back()].emplace_back(ip);
      return true;
    });
  }
  // Byte order puts the upper-case "B" before every lower-case scope, and "a" before "ab".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "long", "many"}));
  EXPECT_EQ(listed, rows);
}

// A listing that fails holds its connection's mutex no longer: another
// thread that gets the same idle connection next can still use it.
TEST(StoreAllIPs, FailedListingLeavesItsConnectionUsable) {
  TempDir dir;
  const std::string path = dir.file("f.db");
  FakeClock clock;
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());
  RawDB raw(path);
  // A NULL ip makes the next listing fail partway through reading the rows.
  raw.exec("INSERT INTO known_ips VALUES (NULL, 'a', 1, 1)");
  ASSERT_FALSE(store->AllIPs());
  raw.exec("DELETE FROM known_ips WHERE ip IS NULL");

  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> listed = done->get_future();
  Store* s = store.get();
  // The thread is detached and owns the promise through a shared pointer. A listing that hangs
  // then costs the test only the 20-second wait below, not a join that never returns.
  std::thread([s, done] { done->set_value(s->AllIPs().has_value()); }).detach();
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the listing on another thread is blocked on the connection";
  EXPECT_TRUE(listed.get());
}

TEST(StoreClose, StopsOnceThenRefusesEverything) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  const int before = threadCount();
  FakeClock clock;
  // The hook only returns Ok. Close must still stop the background loop before returning, which
  // the thread count below checks.
  auto store = mustOpen(path, kWeek, [](Store&) { return Ok(); }, clock.options(std::chrono::milliseconds(1)));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());
  EXPECT_TRUE(store->Close().ok());
  if (kThreadCountsReliable) {
    EXPECT_EQ(threadCountSettled(before), before);
  }
  // A second Close returns Ok as well.
  EXPECT_TRUE(store->Close().ok());
  // Every connection is gone: the last one to close removes the WAL files.
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_FALSE(exists(path + "-shm"));

  Status up = store->UpsertIP("10.0.0.2", "a");
  ASSERT_FALSE(up);
  // Once the store is closed, both writes and listings fail with the same text.
  EXPECT_EQ(up.error().message(), "sql: database is closed");
  auto all = allIPsMap(*store);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "sql: database is closed");
}

TEST(StoreClose, ConcurrentClosersAllWaitForTheLoop) {
  TempDir dir;
  std::atomic<bool> release{false};
  std::atomic<bool> inHook{false};
  FakeClock clock;
  auto store = mustOpen(dir.file("cc.db"), kWeek,
                        [&](Store&) {
                          // The hook stays inside the pass until release is set, so the loop is
                          // still running when the closers start.
                          inHook = true;
                          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          return Ok();
                        },
                        clock.options(std::chrono::milliseconds(5)));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertIP("10.0.0.1", "a").ok());  // new entry: every pass calls the hook
  while (!inHook) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<int> returned{0};
  // Each id stays 0 until its thread records it. The wait below spins until the id is set before
  // checking that the thread is blocked.
  std::vector<std::atomic<pid_t>> ids(3);
  std::vector<std::thread> closers;
  for (auto& id : ids) {
    closers.emplace_back([&] {
      id = thisThreadId();
      EXPECT_TRUE(store->Close().ok());
      ++returned;
    });
  }
  // Every closer is inside Close and waiting for the hook.
  for (auto& id : ids) {
    while (id.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(waitUntilBlocked(id.load()));
  }
  // No closer has returned while the hook is still running. Close does not return until the loop
  // has stopped.
  EXPECT_EQ(returned.load(), 0);
  release = true;
  for (auto& t : closers) t.join();
  // All three closers return once the hook is released, not just the first one.
  EXPECT_EQ(returned.load(), 3);
}

TEST(StorePool, LentConnectionClosesWhenReturned) {
  TempDir dir;
  const std::string path = dir.file("p.db");
  sqlite::ConnectionPool db(path);
  // The table is created inside a write turn, so the statement below has something to prepare
  // against.
  ASSERT_TRUE(db.inWriteTurn([](sqlite::Conn& c) { return c.prepare(kCreateTableSQL)->exec(); }).ok());
  auto r = db.acquireReader();
  ASSERT_TRUE(r);
  auto stmt = r->conn().prepare(kListSQL);
  ASSERT_TRUE(stmt);
  // The close succeeds even though a reader connection is still lent out. From then on, new
  // readers and new write turns are refused.
  EXPECT_TRUE(db.close().ok());
  auto after = db.acquireReader();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "sql: database is closed");
  Status w = db.inWriteTurn([](sqlite::Conn&) { return Ok(); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "sql: database is closed");
  // The lent connection still works and keeps the files open...
  auto row = stmt->step();
  ASSERT_TRUE(row);
  // A step that yields false means no row: the table is empty, but the statement still runs after
  // the pool has closed.
  EXPECT_FALSE(*row);
  EXPECT_TRUE(exists(path + "-wal"));
  // ...until it comes back.
  { auto done = std::move(*stmt); }
  { auto back = std::move(*r); }
  EXPECT_FALSE(exists(path + "-wal"));
}

// Many request threads record at once while a pass deletes and readers list:
// nothing is lost, nothing fails.
TEST(StoreConcurrency, ManyWritersReadersAndAPass) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  FakeClock clock;
  clock.set(1000);
  std::atomic<int> hooks{0};
  // With a 60-second TTL, entries stamped at second 1000 are 1000 seconds old once the clock reads
  // 2000, so all 500 have expired.
  auto store = mustOpen(path, Duration{60 * kSecond.ns}, [&](Store&) { ++hooks; return Ok(); }, clock.options());
  ASSERT_TRUE(store);
  constexpr int kOld = 500;
  for (int i = 0; i < kOld; ++i) ASSERT_TRUE(store->UpsertIP(fmt::format("old{}", i), "x").ok());
  clock.set(2000);  // every old entry is now expired

  constexpr int kThreads = 64, kPerThread = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        Status s = store->UpsertIP(fmt::format("10.{}.{}.1", t, i), fmt::format("s{}", t % 5));
        if (!s) {
          ++failures;
          ADD_FAILURE() << s.error().message();
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 5; ++i) {
        auto all = allIPsMap(*store);
        if (!all) {
          ++failures;
          ADD_FAILURE() << all.error().message();
        }
      }
    });
  }
  LogCapture log;
  go = true;
  StorePeer::runExpiryPass(*store);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly one hook call: the single pass rewrites once.
  EXPECT_EQ(hooks.load(), 1);
  // Exactly 500 evictions. The pass removed the old entries and none of the new ones, which are
  // stamped at 2000.
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("[INFO] evicted {} expired IP(s)", kOld)});

  auto all = allIPsMap(*store);
  ASSERT_TRUE(all);
  std::size_t total = 0;
  for (auto& [scope, ips] : *all) total += ips.size();
  // 64 threads × 25 upserts = 1600 distinct addresses, all present. No old address is left in
  // scope x.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_FALSE(all->count("x"));
}

// Writes queued behind one another may be run by whichever writer holds the
// turn; each caller must still get the outcome of its own statement.
TEST(StoreConcurrency, EachWriterGetsItsOwnOutcome) {
  TempDir dir;
  const std::string path = dir.file("o.db");
  // The table is created beforehand with a CHECK constraint, so that some writes fail. Each thread
  // can then tell whether it got its own failure or someone else's.
  RawDB(path).exec(
      "CREATE TABLE known_ips (ip TEXT CHECK (ip NOT LIKE 'bad%'), scope TEXT, "
      "last_seen INTEGER NOT NULL, first_seen INTEGER NOT NULL, PRIMARY KEY (ip, scope))");
  FakeClock clock;
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  constexpr int kThreads = 16, kPerThread = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const bool bad = (i + t) % 3 == 0;
        Status s = store->UpsertIP(fmt::format("{}{}-{}", bad ? "bad" : "ok", t, i), "s");
        const std::string got = s ? "ok" : s.error().message();
        const std::string want =
            bad ? "constraint failed: CHECK constraint failed: ip NOT LIKE 'bad%' (275)" : "ok";
        if (got != want) {
          ++wrong;
          ADD_FAILURE() << got;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  int good = 0;
  for (int t = 0; t < kThreads; ++t) {
    // The same rule counted again. 214 of the 640 writes have (i + t) % 3 == 0, which leaves 426
    // rows.
    for (int i = 0; i < kPerThread; ++i) good += (i + t) % 3 != 0;
  }
  EXPECT_EQ(RawDB(path).scalar("SELECT count(*) FROM known_ips"), std::to_string(good));
}

// A write lock held by another connection past the busy timeout: the upsert
// fails with SQLite's busy text and leaves nothing behind; writers queued
// behind it in this process fail the same way instead of waiting in line
// for timeout after timeout.
TEST(StoreConcurrency, WriteLockHeldElsewhereFailsAfterBusyTimeout) {
  TempDir dir;
  const std::string path = dir.file("b.db");
  FakeClock clock;
  auto store = mustOpen(path, kWeek, nullptr, clock.options());
  ASSERT_TRUE(store);
  RawDB other(path);
  // BEGIN IMMEDIATE takes the write lock and holds it until the ROLLBACK below. The insert stays
  // uncommitted.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO known_ips VALUES ('held', 'x', 1, 1)");

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      Status s = store->UpsertIP(fmt::format("10.0.0.{}", i), "x");
      errors[i] = s ? "ok" : s.error().message();
    });
  }
  for (auto& t : threads) t.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (const std::string& e : errors) EXPECT_EQ(e, "database is locked (5) (SQLITE_BUSY)");
  // The lower bound shows the writers waited out the busy timeout. The upper bound, well below
  // four waits in a row, shows that the queued writers did not each wait a timeout of their own.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(10500));

  // Readers are not held up by the writer.
  auto all = allIPsMap(*store);
  ASSERT_TRUE(all);
  // The listing succeeds while the other connection holds the write lock. It sees no rows, because
  // the held insert is uncommitted and the four upserts stored nothing.
  EXPECT_TRUE(all->empty());
  other.exec("ROLLBACK");
  // After the rollback the table is empty. Neither the held row nor any of the failed upserts
  // remain.
  EXPECT_EQ(other.scalar("SELECT count(*) FROM known_ips"), "0");
  // With the lock released, the store writes again.
  EXPECT_TRUE(store->UpsertIP("10.0.0.9", "x").ok());
}

}  // namespace
}  // namespace ferro
