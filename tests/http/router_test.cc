/*
 * Tests URL-path canonicalisation, request-target splitting and the router from newRouter, each as
 * a table of cases. Router cases build their Request with requestFor, which reuses splitTarget, so
 * each router target must be one splitTarget accepts. The endpoint given to the router records
 * that it ran and answers 299, a status no router reply uses. A RecordingWriter then shows which
 * reply came back: the endpoint, 404, 405, a 307 redirect or 400.
 */
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/url_path.h"
#include "http_test_util.h"

namespace ferro {
namespace {

using testing::RecordingWriter;

struct PathCase {
  const char* in;
  const char* out;
};

// An empty or relative input gains a leading slash and repeated slashes collapse. "." drops out,
// ".." removes the previous element and stops at the root, and a trailing slash survives. Escaped
// slashes and names such as "..." or "..b" stay ordinary text.
TEST(UrlPath, CanonicalPathFollowsLexicalRules) {
  const PathCase cases[] = {
      {"", "/"},           {"/", "/"},           {"/v1//known-ips", "/v1/known-ips"},
      {"/a/../b", "/b"},   {"/..", "/"},         {"/../../a", "/a"},
      {"/a/./b/", "/a/b/"}, {"/a/b/..", "/a"},   {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},     {"//", "/"},          {"/a%2F..%2Fb", "/a%2F..%2Fb"},
      {"/.../x", "/.../x"}, {"/a/..b", "/a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::canonicalPath(c.in), c.out) << c.in;
}

// The query is split at the first '?', so "/a?b?c" gives "b?c". hasQuery separates a bare trailing
// '?' from no query at all.
TEST(UrlPath, SplitTargetGivesEscapedPathAndQuery) {
  struct Case {
    const char* method;
    const char* target;
    const char* path;  // nullptr: refused
    const char* query;
    bool hasQuery;
  };
  // An absolute-form target loses its scheme and host, "*" passes through as its own path, and a
  // CONNECT authority yields an empty path. Bad escapes, relative paths and control bytes are
  // refused. When re-escaping happens, "%41" becomes 'A' and other bytes become uppercase hex
  // escapes.
  const Case cases[] = {
      {"GET", "/v1/known-ips", "/v1/known-ips", "", false},
      {"GET", "/v1/known%2Dips?src=a&b", "/v1/known%2Dips", "src=a&b", true},
      {"GET", "/a?", "/a", "", true},
      {"GET", "/a?b?c", "/a", "b?c", true},
      {"GET", "*", "*", "", false},
      {"GET", "http://example.com/x/y?q=1", "/x/y", "q=1", true},
      {"GET", "http://example.com", "", "", false},
      {"GET", "/!$&'()*+,;=:@[]~", "/!$&'()*+,;=:@[]~", "", false},
      // Bytes outside the accepted set make the whole path re-escaped.
      {"GET", "/caf\xc3\xa9", "/caf%C3%A9", "", false},
      {"GET", "/a%41\"b", "/aA%22b", "", false},
      {"GET", "/x#frag", "/x%23frag", "", false},
      {"CONNECT", "example.com:443", "", "", false},
      {"GET", "/bad%zz", nullptr, "", false},
      {"GET", "/bad%4", nullptr, "", false},
      {"GET", "relative/path", nullptr, "", false},
      {"GET", "/ctl\x01", nullptr, "", false},
  };
  for (const auto& c : cases) {
    std::optional<url::TargetParts> p = url::splitTarget(c.method, c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.target;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.target;
    EXPECT_EQ(p->path, c.path) << c.target;
    EXPECT_EQ(p->rawQuery, c.query) << c.target;
    EXPECT_EQ(p->hasQuery, c.hasQuery) << c.target;
  }
}

// p is dereferenced unchecked, so the target must be one splitTarget accepts. A minor of 1 labels
// the request HTTP/1.1; any other value labels it HTTP/1.0.
Request requestFor(std::string method, std::string target, int minor = 1) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  std::optional<url::TargetParts> p = url::splitTarget(r.method, target);
  r.path = p->path;
  r.rawQuery = p->rawQuery;
  r.hasQuery = p->hasQuery;
  r.versionMinor = minor;
  r.proto = minor == 1 ? "HTTP/1.1" : "HTTP/1.0";
  return r;
}

TEST(Router, AnswersEveryKindOfRequest) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool reachesEndpoint;
    const char* body;
    const char* location;  // nullptr: no Location header
  };
  // Matching is on the decoded path, so %2D and %76%31 still match, but %2F never becomes a
  // separator. The method match is case-sensitive. A non-canonical path gets a 307 to the
  // canonical path plus any non-empty query. CONNECT gets 404 without a redirect.
  const Case cases[] = {
      {"POST", "/v1/known-ips", 299, true, "", nullptr},
      {"POST", "/v1/known-ips?src=a", 299, true, "", nullptr},
      {"POST", "/v1/known%2Dips", 299, true, "", nullptr},
      {"POST", "/%76%31/known-ips", 299, true, "", nullptr},
      {"GET", "/v1/known-ips", 405, false, "Method Not Allowed\n", nullptr},
      {"HEAD", "/v1/known-ips", 405, false, "Method Not Allowed\n", nullptr},
      {"post", "/v1/known-ips", 405, false, "Method Not Allowed\n", nullptr},
      {"POST", "/v1/known-ips/", 404, false, "404 page not found\n", nullptr},
      {"POST", "/v1/Known-IPs", 404, false, "404 page not found\n", nullptr},
      {"POST", "/v1%2Fknown-ips", 404, false, "404 page not found\n", nullptr},
      {"POST", "/v1/known-ips/extra", 404, false, "404 page not found\n", nullptr},
      {"POST", "/", 404, false, "404 page not found\n", nullptr},
      {"POST", "http://other.example/v1/known-ips", 299, true, "", nullptr},
      {"POST", "/v1//known-ips?x=1", 307, false, "", "/v1/known-ips?x=1"},
      {"POST", "/v1/./known%2Dips?", 307, false, "", "/v1/known%2Dips"},
      {"GET", "/a/../b", 307, false, "<a href=\"/b\">Temporary Redirect</a>.\n\n", "/b"},
      {"GET", "/a/../b/?x=<'&'>", 307, false,
       "<a href=\"/b/?x=&lt;&#39;&amp;&#39;&gt;\">Temporary Redirect</a>.\n\n", "/b/?x=<'&'>"},
      {"HEAD", "/..", 307, false, "", "/"},
      {"GET", "http://h", 307, false, "<a href=\"/\">Temporary Redirect</a>.\n\n", "/"},
      {"GET", "/x/..?q=\xc3\xa9", 307, false,
       "<a href=\"/?q=\xc3\xa9\">Temporary Redirect</a>.\n\n", "/?q=%c3%a9"},
      {"CONNECT", "example.com:443", 404, false, "404 page not found\n", nullptr},
      {"CONNECT", "/v1/../x", 404, false, "404 page not found\n", nullptr},
      {"GET", "*", 400, false, "", nullptr},
      {"POST", "*", 400, false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    bool reached = false;
    Handler router = newRouter([&](ResponseWriter& w, Request&) {
      reached = true;
      w.WriteHeader(299);
    });
    Request r = requestFor(c.method, c.target);
    RecordingWriter w;
    router(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(reached, c.reachesEndpoint);
    // Only the GET redirects carry the HTML link. Its href is HTML-escaped, while Location keeps
    // the query raw apart from lowercase escapes for non-ASCII bytes.
    EXPECT_EQ(w.body, c.body);
    const std::string* location = w.header.Get("Location");
    if (c.location == nullptr) {
      EXPECT_EQ(location, nullptr);
    } else {
      ASSERT_NE(location, nullptr);
      EXPECT_EQ(*location, c.location);
    }
    const std::string* ct = w.header.Get("Content-Type");
    // Every reply other than an error page or a GET or HEAD redirect must set no Content-Type.
    // That covers POST redirects, 400 and 299.
    if (c.status == 404 || c.status == 405) {
      ASSERT_NE(ct, nullptr);
      EXPECT_EQ(*ct, "text/plain; charset=utf-8");
      EXPECT_EQ(*w.header.Get("X-Content-Type-Options"), "nosniff");
    } else if (c.status == 307 && (std::string(c.method) == "GET" || std::string(c.method) == "HEAD")) {
      ASSERT_NE(ct, nullptr);
      EXPECT_EQ(*ct, "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(ct, nullptr);
    }
    const std::string* allow = w.header.Get("Allow");
    EXPECT_EQ(allow != nullptr && *allow == "POST", c.status == 405);
  }
}

// The endpoint fails the test if it is ever called, because "*" must never reach it.
TEST(Router, StarTargetClosesOnlyHTTP11) {
  Handler router = newRouter([](ResponseWriter&, Request&) { FAIL(); });
  for (int minor : {0, 1}) {
    Request r = requestFor("GET", "*", minor);
    RecordingWriter w;
    router(w, r);
    EXPECT_EQ(w.status, 400);
    const std::string* conn = w.header.Get("Connection");
    // Both versions get 400, but only the HTTP/1.1 request also gets Connection: close.
    EXPECT_EQ(conn != nullptr && *conn == "close", minor == 1);
  }
}

}  // namespace
}  // namespace ferro
