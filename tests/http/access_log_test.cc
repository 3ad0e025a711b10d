/*
 * Tests for the access log: how accessLogLine renders a request and status, how withAccessLog
 * wraps a handler so that one line is logged after it returns, and how StatusRecorder tracks the
 * status while passing calls to the writer it wraps. The wrapped-handler tests share the global
 * logger(): LogCapture collects its output, and one test lowers its threshold and then restores
 * it.
 */
#include <gtest/gtest.h>

#include "http/access_log.h"
#include "http_test_util.h"

namespace ferro {
namespace {

using testing::LogCapture;
using testing::RecordingWriter;

// hasQuery is separate from rawQuery, so a request can carry a "?" with an empty query. The third
// case below shows that such a target is rendered with a trailing "?".
Request makeRequest(std::string method, std::string path, std::string query, bool hasQuery,
                    std::string proto = "HTTP/1.1", std::string peer = "192.0.2.7:53412") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.hasQuery = hasQuery;
  r.proto = std::move(proto);
  r.remoteAddr = std::move(peer);
  return r;
}

TEST(AccessLogLine, FormatsPeerRequestAndStatus) {
  struct Case {
    Request r;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {makeRequest("POST", "/v1/known-ips", "", false), 200,
       "192.0.2.7:53412 - - \"POST /v1/known-ips HTTP/1.1\" 200"},
      {makeRequest("GET", "/v1/known-ips", "", false), 405,
       "192.0.2.7:53412 - - \"GET /v1/known-ips HTTP/1.1\" 405"},
      {makeRequest("POST", "/v1/known-ips", "", true), 200,
       "192.0.2.7:53412 - - \"POST /v1/known-ips? HTTP/1.1\" 200"},
      {makeRequest("POST", "/v1//known-ips", "x=1&y=%zz", true, "HTTP/1.0", "[::1]:9"), 307,
       "[::1]:9 - - \"POST /v1//known-ips?x=1&y=%zz HTTP/1.0\" 307"},
      {makeRequest("GET", "*", "", false, "HTTP/1.1", "[fe80::1%eth0]:80"), 400,
       "[fe80::1%eth0]:80 - - \"GET * HTTP/1.1\" 400"},
  };
  // In the long case below, the 300-byte method keeps 256 bytes and reports 44 left out. The
  // target is "/", 1000 'p' and "?q", 1003 bytes in all: it keeps 256 and reports 747.
  for (const auto& c : cases) EXPECT_EQ(accessLogLine(c.r, c.status), c.line);
  // A head may carry a method and a target of nearly a mebibyte: the line
  // shows the start of each and how much it left out.
  EXPECT_EQ(accessLogLine(makeRequest(std::string(300, 'M'), "/" + std::string(1000, 'p'), "q", true), 404),
            "192.0.2.7:53412 - - \"" + std::string(256, 'M') + "... (44 more bytes not shown) /" +
                std::string(255, 'p') + "... (747 more bytes not shown) HTTP/1.1\" 404");
}

// The handler's own warning comes first in the log, because the access line is written only after
// the handler returns. Statuses below 400 log at INFO and those from 400 up at WARN. The target's
// "%" and braces come out unchanged.
TEST(WithAccessLog, LogsAfterHandlerAtLevelByStatus) {
  struct Case {
    int status;  // 0: the handler sets none
    const char* expected;
  };
  const Case cases[] = {
      {0, "[INFO] 192.0.2.7:1 - - \"GET /%25{}%d HTTP/1.1\" 200\n"},
      {307, "[INFO] 192.0.2.7:1 - - \"GET /%25{}%d HTTP/1.1\" 307\n"},
      {399, "[INFO] 192.0.2.7:1 - - \"GET /%25{}%d HTTP/1.1\" 399\n"},
      {400, "[WARN] 192.0.2.7:1 - - \"GET /%25{}%d HTTP/1.1\" 400\n"},
      {500, "[WARN] 192.0.2.7:1 - - \"GET /%25{}%d HTTP/1.1\" 500\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Handler h = withAccessLog([&](ResponseWriter& w, Request&) {
      logger().Warnf("handler line");
      if (c.status != 0) w.WriteHeader(c.status);
      (void)w.Write("x");
    });
    Request r = makeRequest("GET", "/%25{}%d", "", false, "HTTP/1.1", "192.0.2.7:1");
    RecordingWriter w;
    h(w, r);
    // A handler that never calls WriteHeader is recorded and logged as 200.
    EXPECT_EQ(w.status, c.status == 0 ? 200 : c.status);
    EXPECT_EQ(log.text(), std::string("[WARN] handler line\n") + c.expected);
  }
}

TEST(WithAccessLog, ThresholdWarnDropsSuccessLines) {
  const LogLevel saved = logger().threshold;
  logger().threshold = LogLevel::kWarn;
  LogCapture log;
  int status = 200;
  Handler h = withAccessLog([&](ResponseWriter& w, Request&) { w.WriteHeader(status); });
  Request r = makeRequest("POST", "/x", "", false);
  RecordingWriter ok;
  h(ok, r);
  status = 404;
  RecordingWriter missing;
  h(missing, r);
  // logger() is global, so the saved threshold is restored for the tests that follow.
  logger().threshold = saved;
  EXPECT_EQ(log.text(), "[WARN] 192.0.2.7:53412 - - \"POST /x HTTP/1.1\" 404\n");
}

// inner keeps status 200 although 418 and 502 are sent after the body write. The recorder itself
// keeps only the last code.
TEST(StatusRecorder, RemembersLastCodeAndPassesEverythingOn) {
  RecordingWriter inner;
  StatusRecorder rec(inner);
  EXPECT_EQ(rec.status, 200);
  rec.Header().Set("A", "b");
  EXPECT_TRUE(rec.Write("body").ok());
  EXPECT_EQ(rec.status, 200);  // Write does not touch the recorded status
  rec.WriteHeader(418);
  rec.WriteHeader(502);
  EXPECT_EQ(rec.status, 502);
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(*inner.header.Get("A"), "b");
  EXPECT_EQ(inner.body, "body");
}

}  // namespace
}  // namespace ferro
