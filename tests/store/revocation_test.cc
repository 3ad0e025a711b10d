// Changes made beside the service reach the files at the next pass (the
// generation record); revocations keep reports out; old revocation records
// are purged; the publishing record.
#include <gtest/gtest.h>

#include "store/known_ip_table.h"
#include "store/schema.h"
#include "store/store.h"
#include "store_test_peer.h"
#include "store_test_util.h"

namespace ferro {
namespace {

using namespace ferro::testing;

constexpr Duration kHour{3600 * kSecond.ns};

// A store at second 1000 with one entry per scope a and b, whose start-up
// write published them; `published` holds what the last rewrite published.
struct Published {
  TempDir dir;
  std::string path = dir.file("g.db");
  FakeClock clock;
  int rewrites = 0;
  ScopeMap published;
  std::unique_ptr<Store> store;

  Published() {
    clock.set(1000);
    store = mustOpen(
        path, kHour,
        [this](Store& s) -> Status {
          auto all = allIPsMap(s);
          if (!all) return all.error();
          ++rewrites;
          published = *all;
          return Ok();
        },
        clock.options());
    if (!store) return;
    EXPECT_TRUE(store->UpsertIP("192.0.2.1", "a"));
    EXPECT_TRUE(store->UpsertIP("192.0.2.2", "b"));
    pass(1060);  // publishes both (new entries)
    rewrites = 0;
  }
  // A pass at second `at`; returns whether it rewrote.
  bool pass(int64_t at) {
    clock.set(at);
    const int before = rewrites;
    StorePeer::runExpiryPass(*store);
    return rewrites > before;
  }
};

// Another program's change, long after the check's one-minute window, is
// published by the next pass and by it alone; refreshes are not changes.
TEST(Generation, ChangesMadeBesideTheServiceReachTheFilesAtTheNextPass) {
  struct Case {
    const char* name;
    std::function<void(Published&)> change;
    bool rewrites;
    ScopeMap after;
  } cases[] = {
      {"raw delete",
       [](Published& p) { RawDB(p.path).exec("DELETE FROM known_ips WHERE ip = '192.0.2.1'"); },
       true,
       {{"b", {"192.0.2.2"}}}},
      {"raw insert of an old first report",
       [](Published& p) {
         RawDB(p.path).exec("INSERT INTO known_ips VALUES ('192.0.2.3', 'a', 2000, 10)");
       },
       true,
       {{"a", {"192.0.2.1", "192.0.2.3"}}, {"b", {"192.0.2.2"}}}},
      {"raw move to another scope",
       [](Published& p) {
         RawDB(p.path).exec("UPDATE known_ips SET scope = 'c' WHERE scope = 'b'");
       },
       true,
       {{"a", {"192.0.2.1"}}, {"c", {"192.0.2.2"}}}},
      {"admin tool's revoke",
       [](Published& p) {
         auto table = KnownIPTable::open(p.path, KnownIPTable::Access::kReadWrite);
         ASSERT_TRUE(table);
         ASSERT_TRUE((*table)->revoke("192.0.2.2", std::nullopt, 1500, std::nullopt));
       },
       true,
       {{"a", {"192.0.2.1"}}}},
      {"refresh through the store",
       [](Published& p) {
         p.clock.set(1700);
         ASSERT_TRUE(p.store->UpsertIP("192.0.2.1", "a"));
       },
       false,
       {{"a", {"192.0.2.1"}}, {"b", {"192.0.2.2"}}}},
      {"raw refresh of last_seen and first_seen",
       [](Published& p) {
         RawDB(p.path).exec("UPDATE known_ips SET last_seen = 1700, first_seen = 1");
       },
       false,
       {{"a", {"192.0.2.1"}}, {"b", {"192.0.2.2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    ASSERT_TRUE(p.store);
    ASSERT_EQ(p.published, (ScopeMap{{"a", {"192.0.2.1"}}, {"b", {"192.0.2.2"}}}));
    EXPECT_FALSE(p.pass(1600));  // quiet
    c.change(p);
    EXPECT_EQ(p.pass(1800), c.rewrites);
    EXPECT_EQ(p.published, c.after);
    EXPECT_FALSE(p.pass(1860));  // once
  }
}

// A failed rewrite does not settle the generation: the change is published
// by the first rewrite that succeeds.
TEST(Generation, AFailedRewriteLeavesTheChangeOwed) {
  TempDir dir;
  FakeClock clock;
  clock.set(1000);
  int calls = 0;
  ScopeMap published;
  auto store = mustOpen(
      dir.file("f.db"), kHour,
      [&](Store& s) -> Status {
        ++calls;
        if (calls == 1) return Error("disk full");
        auto all = allIPsMap(s);
        if (!all) return all.error();
        published = *all;
        return Ok();
      },
      clock.options());
  ASSERT_TRUE(store);
  RawDB raw(dir.file("f.db"));
  raw.exec("INSERT INTO known_ips VALUES ('192.0.2.9', 'a', 1000, 1)");
  for (int64_t at : {1060, 1120, 1180}) {
    clock.set(at);
    StorePeer::runExpiryPass(*store);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(published, (ScopeMap{{"a", {"192.0.2.9"}}}));
}

// A revocation in force wins over every report, whatever its times; one
// ended or lifted lets reports in again, and nothing comes back by itself.
TEST(Revocation, ReportsOfARevokedAddressAreSkippedInTheUpsertItself) {
  struct Record {
    const char* scope;
    const char* until;   // SQL value
    const char* lifted;  // SQL value
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    const char* scope;  // of the report
    UpsertOutcome outcome;
  } cases[] = {
      {"no record", {}, "a", UpsertOutcome::kStored},
      {"this scope, until lifted", {{"a", "NULL", "NULL"}}, "a", UpsertOutcome::kRevoked},
      {"every scope covers any scope", {{"", "NULL", "NULL"}}, "z", UpsertOutcome::kRevoked},
      {"another scope only", {{"b", "NULL", "NULL"}}, "a", UpsertOutcome::kStored},
      {"until later", {{"a", "5001", "NULL"}}, "a", UpsertOutcome::kRevoked},
      {"ended at this second", {{"a", "5000", "NULL"}}, "a", UpsertOutcome::kStored},
      {"lifted", {{"a", "NULL", "4000"}}, "a", UpsertOutcome::kStored},
      {"lifted for the scope, in force for every scope",
       {{"a", "NULL", "4000"}, {"", "NULL", "NULL"}},
       "a",
       UpsertOutcome::kRevoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    clock.set(5000);
    auto store = mustOpen(dir.file("r.db"), kHour, nullptr, clock.options());
    ASSERT_TRUE(store);
    RawDB raw(dir.file("r.db"));
    for (const Record& r : c.records) {
      raw.exec(fmt::format("INSERT INTO ferro_revocations VALUES ('192.0.2.7', '{}', 6000, {}, {})",
                           r.scope, r.until, r.lifted));
    }
    const std::string generation = raw.scalar(kGenerationSQL);
    // Every record was issued at 6000, after the reports' time: the issuing
    // time plays no part.  The second report refreshes a stored entry.
    for (int report = 0; report < 2; ++report) {
      UpsertOutcome outcome = UpsertOutcome::kStored;
      ASSERT_TRUE(store->UpsertIP("192.0.2.7", c.scope, &outcome));
      EXPECT_EQ(outcome, c.outcome);
    }
    const bool stored = c.outcome == UpsertOutcome::kStored;
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM known_ips"), stored ? "1" : "0");
    EXPECT_EQ(raw.scalar(kGenerationSQL),
              stored ? std::to_string(std::stoll(generation) + 1) : generation);
  }
}

// The pass purges records lifted or ended more than a TTL (an hour) before
// it, and keeps the rest.
TEST(Revocation, PassPurgesRecordsLiftedOrEndedMoreThanATTLAgo) {
  TempDir dir;
  FakeClock clock;
  clock.set(10'000);
  auto store = mustOpen(dir.file("p.db"), kHour, nullptr, clock.options());
  ASSERT_TRUE(store);
  RawDB raw(dir.file("p.db"));
  // The cutoff is 10000 - 3600 = 6400.
  raw.exec(
      "INSERT INTO ferro_revocations VALUES "
      "('in force', '', 1, NULL, NULL), ('until later', '', 1, 9000, NULL),"
      "('ended at cutoff', '', 1, 6400, NULL), ('ended before', '', 1, 6399, NULL),"
      "('lifted at cutoff', '', 1, NULL, 6400), ('lifted before', '', 1, NULL, 6399),"
      "('lifted before, would have ended later', '', 1, 99999, 6399)");
  StorePeer::runExpiryPass(*store);
  EXPECT_EQ(raw.scalar("SELECT group_concat(ip, ', ') FROM (SELECT ip FROM ferro_revocations "
                       "ORDER BY ip)"),
            "ended at cutoff, in force, lifted at cutoff, until later");
}

TEST(PublishingRecord, SuccessTimeAndFailuresSince) {
  TempDir dir;
  FakeClock clock;
  auto store = mustOpen(dir.file("s.db"), kHour, nullptr, clock.options());
  ASSERT_TRUE(store);
  RawDB raw(dir.file("s.db"));
  auto settings = [&] {
    return raw.scalar(
        "SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM "
        "ferro_settings WHERE key LIKE '%publish%' ORDER BY key)");
  };
  EXPECT_EQ(settings(), "NULL");  // none yet
  ASSERT_TRUE(store->RecordPublishing(false));
  EXPECT_EQ(settings(), "failed_publish_runs=1");
  clock.set(2000);
  ASSERT_TRUE(store->RecordPublishing(true));
  EXPECT_EQ(settings(), "failed_publish_runs=0 last_publish_ok=2000");
  clock.set(2060);
  ASSERT_TRUE(store->RecordPublishing(false));
  ASSERT_TRUE(store->RecordPublishing(false));
  EXPECT_EQ(settings(), "failed_publish_runs=2 last_publish_ok=2000");
}

}  // namespace
}  // namespace ferro
