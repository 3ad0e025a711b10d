// The shared side of the companion against a real PostgreSQL: the merge of
// a push, the exactness of a pull under commits that land out of order or
// while it reads, a restored server, the fleet's TTL, revocations racing a
// push, and two companions expiring the same rows.
#include "sync/shared_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "sync/pg_test_util.h"

namespace ferro::sync {
namespace {

using testing::TestDatabase;

constexpr int64_t kTTL = 7 * 86400;

int64_t serverNow(pg::Conn& c) {
  auto r = c.query("SELECT extract(epoch FROM now())::bigint");
  EXPECT_TRUE(r.has_value());
  return r ? r->int64At(0, 0) : 0;
}

std::unique_ptr<SharedDb> open(const TestDatabase& db, StepHook hook = {}, int64_t ttl = kTTL) {
  auto s = SharedDb::connect(db.conninfo(), ttl, std::move(hook));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

struct Shared {
  int64_t lastSeen;
  int64_t firstSeen;
  std::string xact;
};

std::optional<Shared> sharedRow(pg::Conn& c, const std::string& ip, const std::string& scope) {
  auto r = c.query(
      "SELECT last_seen, first_seen, xact::text FROM ferro_known_ips "
      "WHERE ip = $1 AND scope = $2",
      {ip, scope});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r || r->count() == 0) return std::nullopt;
  return Shared{r->int64At(0, 0), r->int64At(0, 1), std::string(r->text(0, 2))};
}

// Everything a pull hands over, with the position it ends at.
struct Pulled {
  std::set<std::string> keys;  // "ip scope"
  std::vector<Revocation> revocations;
  PullPosition position;
  bool full = false;
};

Pulled pullAll(SharedDb& db, const std::optional<PullPosition>& since) {
  Pulled out;
  Status s = db.pull(
      since, false,
      [&](const PullHeader& h) {
        out.position = h.position;
        out.full = h.full;
        out.revocations = h.revocations;
        return Ok();
      },
      [&](std::vector<Row>& rows, bool) {
        for (const Row& r : rows) out.keys.insert(r.ip + " " + r.scope);
        return Ok();
      });
  EXPECT_TRUE(s.ok()) << s.error().message();
  return out;
}

void insertRow(pg::Conn& c, const std::string& ip, int64_t now) {
  auto r = c.query(
      "INSERT INTO ferro_known_ips (ip, scope, last_seen, first_seen) "
      "VALUES ($1, 'mail', $2, $2)",
      {ip, std::to_string(now)});
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST(SharedPushTest, MergeRules) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto shared = open(db);
  ASSERT_TRUE(shared);
  auto probe = db.connect();
  const int64_t now = serverNow(*probe);

  // Each case: what the table holds, what is pushed, what it holds after,
  // and whether a new row version was written.
  struct Case {
    const char* name;
    std::optional<std::pair<int64_t, int64_t>> before;  // last, first
    Row pushed;
    std::optional<std::pair<int64_t, int64_t>> after;
    bool written;
  };
  const Case cases[] = {
      {"new row",
       std::nullopt,
       {"192.0.2.1", "a", now - 10, now - 20},
       {{now - 10, now - 20}},
       true},
      {"later last_seen wins",
       {{now - 100, now - 200}},
       {"192.0.2.2", "a", now - 50, now - 60},
       {{now - 50, now - 200}},
       true},
      {"earlier first_seen wins",
       {{now - 100, now - 200}},
       {"192.0.2.3", "a", now - 150, now - 300},
       {{now - 100, now - 300}},
       true},
      {"echo writes nothing",
       {{now - 100, now - 200}},
       {"192.0.2.4", "a", now - 100, now - 200},
       {{now - 100, now - 200}},
       false},
      {"older push writes nothing",
       {{now - 100, now - 200}},
       {"192.0.2.5", "a", now - 150, now - 150},
       {{now - 100, now - 200}},
       false},
      {"older than the TTL refused",
       std::nullopt,
       {"192.0.2.6", "a", now - kTTL - 100, now - kTTL - 100},
       std::nullopt,
       false},
      {"future capped at now + 5 min",
       std::nullopt,
       {"192.0.2.7", "a", now + 86400, now + 86400},
       {{now + 300, now + 300}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      ASSERT_TRUE(
          probe->query("INSERT INTO ferro_known_ips (ip, scope, last_seen, first_seen) "
                       "VALUES ($1, $2, $3, $4)",
                       {c.pushed.ip, c.pushed.scope, std::to_string(c.before->first),
                        std::to_string(c.before->second)}));
    }
    auto was = sharedRow(*probe, c.pushed.ip, c.pushed.scope);
    const Row rows[] = {c.pushed};
    auto out = shared->push(rows);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->written, c.written ? 1 : 0);
    auto is = sharedRow(*probe, c.pushed.ip, c.pushed.scope);
    ASSERT_EQ(is.has_value(), c.after.has_value());
    if (!is) continue;
    // The pushing transaction's now() may be a second later than ours.
    EXPECT_LE(std::abs(is->lastSeen - c.after->first), 1) << is->lastSeen;
    EXPECT_LE(std::abs(is->firstSeen - c.after->second), 1) << is->firstSeen;
    if (was && !c.written) {
      EXPECT_EQ(is->xact, was->xact) << "an echo made a new row version";
    }
  }
}

// A transaction that took its id first and commits last: the pull after its
// commit must still see its row, although a later id was pulled before.
TEST(SharedPullTest, OutOfOrderCommitIsPulledLater) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto shared = open(db);
  ASSERT_TRUE(shared);
  auto early = db.connect();
  auto late = db.connect();
  const int64_t now = serverNow(*early);

  Pulled first = pullAll(*shared, std::nullopt);
  ASSERT_TRUE(early->exec("BEGIN"));
  insertRow(*early, "192.0.2.1", now);  // takes its transaction id now
  insertRow(*late, "192.0.2.2", now);   // a later id, committed at once
  Pulled second = pullAll(*shared, first.position);
  EXPECT_EQ(second.keys, (std::set<std::string>{"192.0.2.2 mail"}));
  ASSERT_TRUE(early->exec("COMMIT"));
  Pulled third = pullAll(*shared, second.position);
  EXPECT_EQ(third.keys, (std::set<std::string>{"192.0.2.1 mail"}));
  EXPECT_FALSE(third.full);
}

// A transaction in progress when the pull takes its snapshot commits before
// the pull reads the rows: this pull must not show it half, the next one
// must show it.
TEST(SharedPullTest, CommitBetweenSnapshotAndReadIsPulledNextTime) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto other = db.connect();
  auto later = db.connect();
  std::unique_ptr<SharedDb> shared;
  bool armed = false;
  shared = open(db, [&](const char* step) {
    if (armed && std::string_view(step) == "pull-snapshot") {
      armed = false;
      EXPECT_TRUE(other->exec("COMMIT"));
    }
  });
  ASSERT_TRUE(shared);
  const int64_t now = serverNow(*other);
  Pulled first = pullAll(*shared, std::nullopt);

  ASSERT_TRUE(other->exec("BEGIN"));
  insertRow(*other, "192.0.2.1", now);
  insertRow(*later, "192.0.2.2", now);
  armed = true;
  Pulled second = pullAll(*shared, first.position);
  EXPECT_FALSE(armed);
  EXPECT_EQ(second.keys, (std::set<std::string>{"192.0.2.2 mail"}));
  Pulled third = pullAll(*shared, second.position);
  EXPECT_EQ(third.keys, (std::set<std::string>{"192.0.2.1 mail"}));
}

// A position taken on another server (a restore, a new cluster) or
// timeline says nothing here: the pull reads everything.
TEST(SharedPullTest, PositionOfAnotherServerReadsEverything) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto shared = open(db);
  ASSERT_TRUE(shared);
  auto probe = db.connect();
  const int64_t now = serverNow(*probe);
  insertRow(*probe, "192.0.2.1", now);
  insertRow(*probe, "192.0.2.2", now);
  Pulled first = pullAll(*shared, std::nullopt);
  ASSERT_EQ(first.keys.size(), 2u);
  EXPECT_TRUE(first.full);
  EXPECT_TRUE(pullAll(*shared, first.position).keys.empty());

  PullPosition restored = first.position;
  restored.systemId = "1";
  Pulled again = pullAll(*shared, restored);
  EXPECT_TRUE(again.full);
  EXPECT_EQ(again.keys.size(), 2u);
  PullPosition promoted = first.position;
  promoted.timeline += 1;
  EXPECT_EQ(pullAll(*shared, promoted).keys.size(), 2u);
}

TEST(SharedLayoutTest, FleetTTLMustAgree) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  ASSERT_TRUE(open(db, {}, 3600));
  auto again = SharedDb::connect(db.conninfo(), 3600, {});
  EXPECT_TRUE(again.has_value());
  auto other = SharedDb::connect(db.conninfo(), 7200, {});
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().message().find("TTL of 3600 s"), std::string::npos)
      << other.error().message();
  EXPECT_NE(other.error().message().find("7200 s"), std::string::npos);
}

TEST(SharedLayoutTest, RefusesAnotherProgramsTables) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto probe = db.connect();
  ASSERT_TRUE(probe->exec("CREATE TABLE ferro_known_ips (ip text PRIMARY KEY, note text)"));
  auto s = SharedDb::connect(db.conninfo(), kTTL, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("another layout"), std::string::npos) << s.error().message();
}

// Waits (bounded) until a session waits for an advisory lock.
bool someoneWaitsForLock(pg::Conn& c) {
  for (int i = 0; i < 200; ++i) {
    auto r = c.query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    if (r && r->int64At(0, 0) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A revocation issued while another host's push is between its upsert and
// its commit waits for that push, then removes what it wrote; a push after
// the revocation is skipped.
TEST(SharedRevocationTest, RevocationRacingAPushWins) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto probe = db.connect();
  auto revoker = open(db);
  ASSERT_TRUE(revoker);
  std::thread revocation;
  bool waited = false;
  bool started = false;
  const int64_t now = serverNow(*probe);
  auto pusher = open(db, [&](const char* step) {
    if (std::string_view(step) != "push-sent" || started) return;
    started = true;
    revocation = std::thread([&] {
      const Revocation r[] = {{"192.0.2.1", "", now, "hostB", std::nullopt, std::nullopt}};
      Status s = revoker->pushRevocations(r);
      EXPECT_TRUE(s.ok()) << s.error().message();
    });
    waited = someoneWaitsForLock(*probe);
  });
  ASSERT_TRUE(pusher);
  const Row rows[] = {{"192.0.2.1", "mail", now, now}, {"192.0.2.2", "mail", now, now}};
  ASSERT_TRUE(pusher->push(rows).has_value());
  revocation.join();
  EXPECT_TRUE(waited) << "the revocation did not wait for the push in progress";
  EXPECT_FALSE(sharedRow(*probe, "192.0.2.1", "mail").has_value());
  EXPECT_TRUE(sharedRow(*probe, "192.0.2.2", "mail").has_value());

  // And a later push of the revoked address is skipped.
  const Row again[] = {{"192.0.2.1", "other", now, now}};
  auto out = pusher->push(again);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->written, 0);
  EXPECT_FALSE(sharedRow(*probe, "192.0.2.1", "other").has_value());
}

TEST(SharedRevocationTest, LaterActionWinsAndRevocationWinsTies) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto shared = open(db);
  ASSERT_TRUE(shared);
  const std::optional<int64_t> none;
  struct Step {
    Revocation pushed;
    bool liftedAfter;
    const char* hostAfter;
  };
  const Step steps[] = {
      {{"192.0.2.1", "mail", 100, "hostA", none, none}, false, "hostA"},
      // lifted later on B: the lifting wins
      {{"192.0.2.1", "mail", 100, "hostB", none, 150}, true, "hostB"},
      // an older revocation arriving late loses
      {{"192.0.2.1", "mail", 120, "hostC", none, none}, true, "hostB"},
      // a revocation at the very second and host of the lifting wins the tie
      {{"192.0.2.1", "mail", 150, "hostB", none, none}, false, "hostB"},
  };
  auto probe = db.connect();
  for (const Step& s : steps) {
    const Revocation r[] = {s.pushed};
    ASSERT_TRUE(shared->pushRevocations(r));
    auto row = probe->query("SELECT lifted IS NOT NULL, host FROM ferro_revocations");
    ASSERT_TRUE(row && row->count() == 1);
    EXPECT_EQ(row->text(0, 0), s.liftedAfter ? "t" : "f");
    EXPECT_EQ(row->text(0, 1), s.hostAfter);
  }
}

// Two companions expire at the same moment: neither waits for the other's
// locked rows, together they delete each expired row once.
TEST(SharedExpiryTest, TwoCompanionsExpireTheSameRowsAtOnce) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto probe = db.connect();
  auto second = open(db);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->conn().exec("SET lock_timeout = '20s'"));
  ASSERT_TRUE(
      probe->exec("INSERT INTO ferro_known_ips (ip, scope, last_seen, first_seen) "
                  "SELECT '10.0.' || (i / 256) || '.' || (i % 256), 'mail', 1000, 1000 "
                  "FROM generate_series(1, 2500) i"));
  ASSERT_TRUE(
      probe->exec("INSERT INTO ferro_known_ips (ip, scope, last_seen, first_seen) "
                  "VALUES ('192.0.2.1', 'mail', extract(epoch FROM now())::bigint, 0)"));
  int64_t secondDeleted = -1;
  auto first = open(db, [&](const char* step) {
    if (std::string_view(step) != "expiry-deleted" || secondDeleted >= 0) return;
    // The first holds its first batch's locks, uncommitted.
    auto n = second->expire(60);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    secondDeleted = *n;
  });
  ASSERT_TRUE(first);
  auto firstDeleted = first->expire(60);
  ASSERT_TRUE(firstDeleted.has_value()) << firstDeleted.error().message();
  EXPECT_EQ(secondDeleted, 1500);
  EXPECT_EQ(*firstDeleted + secondDeleted, 2500);
  auto left = probe->query("SELECT count(*) FROM ferro_known_ips");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->int64At(0, 0), 1);
}

}  // namespace
}  // namespace ferro::sync
