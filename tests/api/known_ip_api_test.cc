/*
 * Tests Api::handleV1KnownIP, which decodes a POSTed JSON list and stores each valid address under
 * its scope. Each test gets a fresh Store in a temporary directory. post() sends a body through a
 * StringSource and records the answer in a RecordingWriter. LogCapture collects the log lines, and
 * stored() reads back what the store holds. Some tests open a second SQLite connection to the same
 * file to add a failing trigger or revocation rows before posting.
 */
#include "api/known_ip_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "http_test_util.h"
#include "log_capture.h"
#include "scope_map.h"
#include "store/store.h"

namespace ferro {
namespace {

using ferro::testing::LogCapture;
using ferro::testing::RecordingWriter;

using Stored = std::map<std::string, std::vector<std::string>>;  // scope -> sorted ips

// SetUp makes a new directory and opens a Store with a week's TTL in nanoseconds. TearDown closes
// it and removes the directory.
class KnownIPAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the directory's real name.
    char tmpl[] = "/tmp/known_ip_api_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dbPath_ = dir_ + "/known.db";
    auto opened = Store::openStore(dbPath_, Duration{7 * 24 * 3600 * kSecond.ns}, nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // The result of Close is ignored because a test may already have closed the store, as
    // ClosedStoreAnswers500 does.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The source lives on this stack frame and r.body points to it, so the handler must finish with
  // the body before post returns. A chunk of 0 hands the body over whole.
  RecordingWriter post(const std::string& body, std::size_t chunk = 0) {
    StringSource src(body, chunk);
    Request r;
    r.method = "POST";
    r.path = r.target = "/v1/known-ips";
    r.body = &src;
    RecordingWriter w;
    Api{*store_}.handleV1KnownIP(w, r);
    return w;
  }

  // Sorts each scope's addresses so comparisons ignore the order the store returns them in. On
  // failure it records an expectation failure and returns an empty map.
  Stored stored() {
    Result<testing::ScopeMap> all = testing::allIPsMap(*store_);
    EXPECT_TRUE(all.has_value()) << all.error().message();
    Stored out;
    if (!all) return out;
    for (auto& [scope, ips] : *all) {
      std::vector<std::string> sorted = ips;
      std::sort(sorted.begin(), sorted.end());
      out[scope] = sorted;
    }
    return out;
  }

  // Makes every insert of `ip` fail, through a second connection.
  void failInsertsOf(const std::string& ip) {
    // The trigger lives in the database file, so store_'s own connection fires it. The ip is
    // pasted into the SQL text, so callers pass plain addresses only.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TRIGGER fail BEFORE INSERT ON known_ips WHEN NEW.ip='" + ip +
                      "' BEGIN SELECT RAISE(ABORT,'boom'); END";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  std::string dir_;
  std::string dbPath_;
  std::unique_ptr<Store> store_;
};

// Builds an item's JSON text without escaping. Callers may pass JSON escapes, such as a\\nb, which
// decode to a newline.
std::string item(const std::string& ip, const std::string& scope) {
  return R"({"ip":")" + ip + R"(","scope":")" + scope + R"("})";
}

// The exact headers, in order, that every error answer sends. Successful answers send none
// explicitly.
const std::vector<std::pair<std::string, std::string>> kPlainErrorHeaders = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

// status and answer are the expected response, logs the expected lines in order, and want what the
// store must then hold.
struct Case {
  std::string name;
  std::string body;
  int status;
  std::string answer;  // body of the answer
  std::vector<std::string> logs;
  Stored want;
};

TEST_F(KnownIPAPITest, Requests) {
  const std::string a1 = item("192.0.2.1", "a");
  // An empty list gets 400 "empty list", and undecodable bodies get 400 "invalid JSON body". Bad
  // items are skipped with a WARN line while the answer stays 200, and the invalid-IP check comes
  // before the empty-scope check. Mapped IPv4 forms collapse to dotted IPv4, and IPv6 is
  // lowercased and compressed. A 1000-byte address is quoted to 256 bytes with 744 more bytes
  // reported. Scopes are stored exactly as sent.
  const std::vector<Case> cases = {
      {"empty array", "[]", 400, "empty list\n", {}, {}},
      {"null", "null", 400, "empty list\n", {}, {}},
      {"empty body", "", 400, "invalid JSON body\n", {}, {}},
      {"whitespace body", " \n\t", 400, "invalid JSON body\n", {}, {}},
      {"empty object", "{}", 400, "invalid JSON body\n", {}, {}},
      {"string", R"("192.0.2.1")", 400, "invalid JSON body\n", {}, {}},
      {"number", "5", 400, "invalid JSON body\n", {}, {}},
      {"number behind an item", "[" + a1 + ",5]", 400, "invalid JSON body\n", {}, {}},
      {"last_seen a number", R"([{"ip":"192.0.2.1","scope":"a","last_seen":5}])", 400, "invalid JSON body\n", {}, {}},
      {"ip a number", R"([{"ip":5,"scope":"a"}])", 400, "invalid JSON body\n", {}, {}},
      {"syntax error behind items", "[" + a1 + "," + a1 + ",{]", 400, "invalid JSON body\n", {}, {}},
      {"garbage after the value", "[" + a1 + "]\x01\xFF{not json", 200, "", {}, {{"a", {"192.0.2.1"}}}},
      {"last_seen yesterday", R"([{"ip":"192.0.2.1","scope":"a","last_seen":"yesterday"}])", 200, "", {},
       {{"a", {"192.0.2.1"}}}},
      {"keys in capitals", R"([{"IP":"192.0.2.1","SCOPE":"a"}])", 200, "", {}, {{"a", {"192.0.2.1"}}}},
      {"extra member", R"([{"ip":"192.0.2.1","extra":{"x":[1,{"y":null}]},"scope":"a"}])", 200, "", {},
       {{"a", {"192.0.2.1"}}}},
      {"ip twice", R"([{"ip":"192.0.2.1","ip":"192.0.2.2","scope":"a"}])", 200, "", {}, {{"a", {"192.0.2.2"}}}},
      {"scope null", R"([{"ip":"192.0.2.1","scope":null}])", 200, "", {"[WARN] skipping 192.0.2.1: empty scope"}, {}},
      {"no scope", R"([{"ip":"192.0.2.1"}])", 200, "", {"[WARN] skipping 192.0.2.1: empty scope"}, {}},
      {"empty scope as sent", R"([{"ip":"2001:DB8::1","scope":""}])", 200, "", {"[WARN] skipping 2001:DB8::1: empty scope"}, {}},
      {"null element", "[null]", 200, "", {"[WARN] skipping invalid IP \"\""}, {}},
      {"empty object element", "[{}]", 200, "", {"[WARN] skipping invalid IP \"\""}, {}},
      {"invalid ip before empty scope", R"([{"ip":"nope"}])", 200, "", {"[WARN] skipping invalid IP \"nope\""}, {}},
      {"leading zero", "[" + item("192.0.2.01", "a") + "]", 200, "", {"[WARN] skipping invalid IP \"192.0.2.01\""}, {}},
      {"trailing space", "[" + item("192.0.2.1 ", "a") + "]", 200, "", {"[WARN] skipping invalid IP \"192.0.2.1 \""}, {}},
      {"long invalid ip quoted in part", "[" + item(std::string(1000, 'z'), "a") + "]", 200, "",
       {"[WARN] skipping invalid IP \"" + std::string(256, 'z') + "\" (744 more bytes not shown)"}, {}},
      {"control characters quoted", R"([{"ip":"1.2.3.4\n\"x\"","scope":"a"}])", 200, "",
       {"[WARN] skipping invalid IP \"1.2.3.4\\n\\\"x\\\"\""}, {}},
      {"forms of one address", "[" + item("::FFFF:192.0.2.1", "a") + "," + a1 + "," + item("::ffff:c000:201", "a") + "]",
       200, "", {}, {{"a", {"192.0.2.1"}}}},
      {"canonical IPv6", "[" + item("2001:DB8:0:0:0:0:0:1", "a") + "," + item("::192.0.2.10", "a") + "]", 200, "", {},
       {{"a", {"2001:db8::1", "::c000:20a"}}}},
      {"scopes unchanged", "[" + item("192.0.2.1", "a/b") + "," + item("192.0.2.1", " ") + "," + item("192.0.2.1", "A") + "]",
       200, "", {}, {{"a/b", {"192.0.2.1"}}, {" ", {"192.0.2.1"}}, {"A", {"192.0.2.1"}}}},
      {"mixed", "[" + item("bad", "a") + ",null," + a1 + "," + item("192.0.2.2", "") + "," + item("192.0.2.3", "b") + "]",
       200, "",
       {"[WARN] skipping invalid IP \"bad\"", "[WARN] skipping invalid IP \"\"", "[WARN] skipping 192.0.2.2: empty scope"},
       {{"a", {"192.0.2.1"}}, {"b", {"192.0.2.3"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on an empty database: the store is reopened in a new directory. The
    // fixture's own TearDown then runs once more at the end.
    TearDown();
    SetUp();
    LogCapture logs(LogLevel::kDebug);
    RecordingWriter w = post(c.body);
    EXPECT_EQ(w.status, c.status);
    // The header must be written exactly once, whether the answer is 200 or an error.
    EXPECT_EQ(w.writeHeaderCalls, 1);
    EXPECT_EQ(w.body, c.answer);
    if (c.status == 200) {
      EXPECT_TRUE(w.sentHeaders.empty());
    } else {
      EXPECT_EQ(w.sentHeaders, kPlainErrorHeaders);
    }
    EXPECT_EQ(logs.lines(), c.logs);
    EXPECT_EQ(stored(), c.want);
  }
}

// A Content-Length already set on the writer must not survive into the 400 answer, whose body has
// its own length.
TEST_F(KnownIPAPITest, ErrorAnswerDropsContentLength) {
  RecordingWriter w;
  w.header.Set("Content-Length", "99");
  StringSource src("[]");
  Request r;
  r.body = &src;
  Api{*store_}.handleV1KnownIP(w, r);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.sentHeaders, kPlainErrorHeaders);
}

TEST_F(KnownIPAPITest, StoreFailureStopsAtThatItem) {
  failInsertsOf("192.0.2.2");
  LogCapture logs(LogLevel::kDebug);
  RecordingWriter w = post("[" + item("192.0.2.1", "a") + "," + item("::ffff:192.0.2.2", "b") + "," +
                      item("192.0.2.3", "c") + "]");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "internal error\n");
  EXPECT_EQ(w.sentHeaders, kPlainErrorHeaders);
  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The address as sent (not canonical), the scope, then the store's error.
  EXPECT_EQ(lines[0], "[ERROR] upsert failed for ::ffff:192.0.2.2 b: constraint failed: boom (1811)");
  EXPECT_EQ(stored(), (Stored{{"a", {"192.0.2.1"}}}));

  // The next request is handled as usual.
  RecordingWriter again = post("[" + item("192.0.2.3", "c") + "]");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(stored(), (Stored{{"a", {"192.0.2.1"}}, {"c", {"192.0.2.3"}}}));
}

// A scope holding a newline is quoted and escaped in the error line, so the log gets one line
// rather than a second one that looks real.
TEST_F(KnownIPAPITest, ScopeWithLineBreakCannotForgeALogLine) {
  failInsertsOf("192.0.2.2");
  LogCapture logs(LogLevel::kDebug);
  RecordingWriter w = post(R"([{"ip":"192.0.2.2","scope":"x\n2026/01/01 00:00:00 [INFO] forged"}])");
  EXPECT_EQ(w.status, 500);
  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[ERROR] upsert failed for 192.0.2.2 \"x\\n2026/01/01 00:00:00 [INFO] forged\": constraint failed: boom (1811)");
}

// A revoked address is skipped as an invalid one is: the answer stays 200,
// one line names the address as stored, the scope and why, and the other
// items of the body are stored.
TEST_F(KnownIPAPITest, RevokedItemIsSkippedWithItsLine) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO ferro_revocations VALUES ('192.0.2.7', 'mail', 1, NULL, "
                         "NULL), ('2001:db8::7', '', 1, NULL, NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  LogCapture logs(LogLevel::kDebug);
  // 2001:DB8::7 is sent in capitals and logged in its stored lowercase form, so revocations match
  // after canonicalization.
  RecordingWriter w = post("[" + item("192.0.2.7", "mail") + "," + item("192.0.2.7", "web") + "," +
                           item("2001:DB8::7", "a\\nb") + "," + item("192.0.2.8", "mail") + "]");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[WARN] skipping 192.0.2.7 for scope mail: the address is revoked",
                              "[WARN] skipping 2001:db8::7 for scope \"a\\nb\": the address is "
                              "revoked",
                          }));
  EXPECT_EQ(stored(), (Stored{{"mail", {"192.0.2.8"}}, {"web", {"192.0.2.7"}}}));
}

// With the store closed, the first upsert fails and the handler stops there, logging one line with
// the store's error.
TEST_F(KnownIPAPITest, ClosedStoreAnswers500) {
  ASSERT_TRUE(store_->Close().ok());
  LogCapture logs(LogLevel::kDebug);
  RecordingWriter w = post("[" + item("192.0.2.1", "a") + "," + item("192.0.2.2", "a") + "]");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[ERROR] upsert failed for 192.0.2.1 a: sql: database is closed"});
}

TEST_F(KnownIPAPITest, BodyReadInSmallChunks) {
  RecordingWriter w = post("[" + item("2001:db8::5", "a") + "," + item("192.0.2.9", "a") + "]", 1);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(stored(), (Stored{{"a", {"192.0.2.9", "2001:db8::5"}}}));
}

}  // namespace
}  // namespace ferro
