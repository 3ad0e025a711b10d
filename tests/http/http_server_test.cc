// The server over real sockets on the loopback interface, and its HTTP
// session alone over an in-memory stream.
#include <gtest/gtest.h>
#include <alloca.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/beast_http.h"
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/access_log.h"
#include "http/http_conn.h"
#include "http/http_server.h"
#include "http/http_session.h"
#include "http/socket_stream.h"
#include "http/router.h"
#include "http_test_util.h"

// Allocation failures on demand: a thread that sets tFailAfter to k has its
// k-th allocation from then on fail with std::bad_alloc (k = 0: the next).
// Every other allocation goes to malloc, so that delete and free match.
namespace {
thread_local long tFailAfter = -1;
std::atomic<long> gFailedAllocations{0};
void* allocate(std::size_t n) {
  if (tFailAfter >= 0 && tFailAfter-- == 0) {
    gFailedAllocations++;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                     ~(static_cast<std::size_t>(a) - 1))) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace ferro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::LogCapture;
using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::map<std::string, std::string> header;
  std::string body;
  bool keepAlive = false;
  std::string get(const std::string& name) const {
    auto it = header.find(name);
    return it == header.end() ? "<none>" : it->second;
  }
};

class Client {
 public:
  explicit Client(int port, const char* host = "127.0.0.1") : sock_(ioc_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
  }
  void send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes.data(), bytes.size())); }
  // A read that gets nothing within kAnswerLimit returns a response with
  // status 0, so a server that never answers fails the test instead of
  // hanging it.
  Response read(bool head = false) {
    if (buf_.size() == 0 && !readable(kAnswerLimit)) return Response{};
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    beast::error_code ec;
    http::read(sock_, buf_, p, ec);
    Response r;
    if (ec) return r;
    r.status = p.get().result_int();
    for (const auto& f : p.get()) r.header[std::string(f.name_string())] = std::string(f.value());
    r.body = p.get().body();
    r.keepAlive = p.get().keep_alive();
    return r;
  }
  // Reads raw bytes until `marker` has arrived.
  std::string readUntil(std::string_view marker) {
    for (;;) {
      std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (std::size_t at = have.find(marker); at != std::string_view::npos) {
        std::string s(have.substr(0, at + marker.size()));
        buf_.consume(s.size());
        return s;
      }
      beast::error_code ec;
      std::size_t n = sock_.read_some(buf_.prepare(512), ec);
      if (ec) return "";
      buf_.commit(n);
    }
  }
  // True when the server has closed the connection.  Every caller expects
  // the close, which comes at once when the server is right: the limit only
  // ends the wait of a test that is failing.
  bool closedByPeer(std::chrono::milliseconds ms = kAnswerLimit) {
    if (buf_.size() > 0) return false;
    if (!readable(ms)) return false;
    char c;
    return ::recv(sock_.native_handle(), &c, 1, 0) <= 0;  // FIN, or reset if never accepted
  }
  // True when an answer (or the end of the stream) can be read within `limit`.
  bool readable(std::chrono::milliseconds limit) {
    if (buf_.size() > 0) return true;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  int localPort() { return sock_.local_endpoint().port(); }
  void halfClose() { ::shutdown(sock_.native_handle(), SHUT_WR); }

  // Far beyond any answer's time on a loaded machine, even under a sanitizer.
  static constexpr std::chrono::milliseconds kAnswerLimit{30000};

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// A server on a free loopback port, shut down at the end of the test.
class TestServer {
 public:
  explicit TestServer(Handler h, std::string host = "127.0.0.1", ServerSeams seams = {},
                      Env* env = &Env::real()) {
    std::promise<int> bound;
    auto fut = bound.get_future();
    ServerOptions opts;
    opts.seams = std::move(seams);
    opts.env = env;
    opts.boundPort = [&bound](int boundPort) { bound.set_value(boundPort); };
    run_ = runServer(host + ":0", std::move(h), std::move(opts));
    pollfd p[1] = {{run_.reports->readyFd(), POLLIN, 0}};
    while (fut.wait_for(1ms) != std::future_status::ready) {
      if (::poll(p, 1, 0) > 0) {
        error_ = run_.reports->receive();
        return;
      }
    }
    port = fut.get();
  }
  ~TestServer() {
    if (port != 0) (void)run_.server->Shutdown(std::chrono::steady_clock::now() + 5s);
  }
  std::optional<Error> error_;
  int port = 0;
  RunningServer run_;
};

// The endpoint stand-in: reads the whole body and answers 200 with it.
void echoBody(ResponseWriter& w, Request& r) {
  std::string body;
  char buf[7];
  for (;;) {
    Result<std::size_t> n = r.body->read(buf, sizeof buf);
    if (!n) {
      writePlainError(w, "read failed: " + n.error().message(), 400);
      return;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  w.WriteHeader(200);
  (void)w.Write(body);
}

Handler routed(Handler endpoint = echoBody) { return withAccessLog(newRouter(std::move(endpoint))); }

// ---- the session over an in-memory stream -------------------------------------

// A session whose server is stopping: each answer goes out with close.
struct StoppingControl : SessionControl {
  bool stopping() override { return true; }
};

struct SessionRun {
  std::vector<Response> answers;  // in order, 100 Continue included
  std::string rest;               // output no answer could be parsed from
  AfterRequest end;
};

// Serves `input` (all the client sends before it half-closes), delivered
// `readSize` bytes per read (0: all at once).
SessionRun runSession(const Handler& handler, std::string_view input, std::size_t readSize,
                      SessionControl& control) {
  asio::io_context ioc;
  beast::test::stream server(ioc, input);
  beast::test::stream client(ioc);
  server.connect(client);
  if (readSize != 0) server.read_size(readSize);
  client.close();
  StreamRef<beast::test::stream> stream(server);
  SessionRun run;
  run.end = serveSession(stream, handler, control, "192.0.2.7:1");
  std::string out = client.str();
  std::string_view left = out;
  while (!left.empty()) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    beast::error_code ec;
    std::size_t used = p.put(asio::buffer(left.data(), left.size()), ec);
    if (ec || !p.is_done()) break;
    left.remove_prefix(used);
    Response r;
    r.status = p.get().result_int();
    for (const auto& f : p.get()) r.header[std::string(f.name_string())] = std::string(f.value());
    r.body = p.get().body();
    r.keepAlive = p.get().keep_alive();
    run.answers.push_back(r);
  }
  run.rest = std::string(left);
  return run;
}

// A request head (request line and header block, blank line included) of
// exactly `size` bytes, one field taking nearly all of it.
std::string headOfSize(std::size_t size) {
  const std::string start = "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: ";
  return start + std::string(size - start.size() - 4, 'b') + "\r\n\r\n";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HttpSession, ServesRequestsAsTheyArrive) {
  const std::string post = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  struct Case {
    std::string name;
    std::string input;
    bool stopping;
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    AfterRequest end;
  };
  const Case cases[] = {
      {"a complete request, then the client's end of stream", post + "[1]", false, {200}, {"[1]"},
       AfterRequest::kGone},
      {"pipelined requests, answered in order", post + "[1]" + post + "[2]" + post + "[3]", false,
       {200, 200, 200}, {"[1]", "[2]", "[3]"}, AfterRequest::kGone},
      {"empty lines before the first request and after each body", "\r\n\n" + post + "[1]\r\n" + post +
       "[2]\n\r\n\r\n" + post + "[3]",
       false, {200, 200, 200}, {"[1]", "[2]", "[3]"}, AfterRequest::kGone},
      {"eight empty lines are still dropped", post + "[1]" + repeat("\r\n", 8) + post + "[2]", false,
       {200, 200}, {"[1]", "[2]"}, AfterRequest::kGone},
      {"a ninth is refused", post + "[1]" + repeat("\r\n", 4) + repeat("\n", 5) + post + "[2]", false,
       {200, 400}, {"[1]", "400 Bad Request: too many empty lines before the request line"},
       AfterRequest::kClose},
      {"empty lines then the end of stream", post + "[1]\r\n\r\n", false, {200}, {"[1]"}, AfterRequest::kGone},
      {"chunked body with extensions",
       "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2;a=b\r\n[1\r\n1\r\n]\r\n0\r\n\r\n",
       false, {200}, {"[1]"}, AfterRequest::kGone},
      {"100-continue is sent when the handler reads",
       "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n[1]",
       false, {100, 200}, {"", "[1]"}, AfterRequest::kGone},
      {"a head cut short: no answer", "POST /v1/known-ips HTTP/1.1\r\nHo", false, {}, {},
       AfterRequest::kGone},
      {"a body cut short reaches the handler as an error", post + "[1", false, {400},
       {"read failed: unexpected EOF\n"}, AfterRequest::kClose},
      {"head of exactly the limit", headOfSize(kHeaderLimit), false, {404}, {"404 page not found\n"},
       AfterRequest::kGone},
      {"head one byte over the limit", headOfSize(kHeaderLimit + 1), false, {431},
       {"431 Request Header Fields Too Large"}, AfterRequest::kClose},
      {"stopping: answered with close, the pipelined rest left", post + "[1]" + post + "[2]", true, {200},
       {"[1]"}, AfterRequest::kClose},
  };
  for (const Case& c : cases) {
    // Whole, and split at every byte (the long heads in a few pieces only).
    for (std::size_t readSize : {std::size_t{0}, c.input.size() > 4096 ? std::size_t{65521} : std::size_t{1}}) {
      SCOPED_TRACE(c.name + (readSize == 0 ? ", whole" : ", split"));
      StoppingControl stopping;
      SessionControl normal;
      SessionRun run = runSession(routed(), c.input, readSize, c.stopping ? stopping : normal);
      std::vector<int> statuses;
      std::vector<std::string> bodies;
      for (const Response& r : run.answers) {
        statuses.push_back(r.status);
        bodies.push_back(r.body);
      }
      EXPECT_EQ(statuses, c.statuses);
      EXPECT_EQ(bodies, c.bodies);
      EXPECT_EQ(run.rest, "");
      EXPECT_EQ(run.end, c.end);
      if (c.stopping) {
        EXPECT_EQ(run.answers.back().get("Connection"), "close");
      }
    }
  }
}

// Raw requests and what the session answers.  Refused before the router:
// one answer, the connection closed, no access line, and nothing behind the
// refused head served as a request of its own.  Reaching the router: the
// router's answer and one access line with the target in escaped form.
TEST(HttpSession, EdgeRequestsGetTheirAnswers) {
  const std::string post = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\n";
  // A second request hidden in the first one's body, if its length is misread.
  const std::string hidden = "3\r\nGET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string accessLine;  // empty: refused before the router
  };
  const Case cases[] = {
      // Body framing that two parsers could read differently.
      {"TE gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + hidden, 400, ""},
      {"TE identity", post + "Transfer-Encoding: identity\r\n\r\n" + hidden, 400, ""},
      {"TE xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + hidden, 400, ""},
      {"TE chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + hidden, 400, ""},
      {"TE empty", post + "Transfer-Encoding: \r\n\r\n" + hidden, 400, ""},
      {"TE chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + hidden, 400, ""},
      {"TE gzip with a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + hidden, 400, ""},
      {"TE chunked in HTTP/1.0", "POST /v1/known-ips HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, ""},
      {"TE gzip, chunked: sound framing, coding not supported",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + hidden, 501, ""},
      {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden, 400, ""},
      {"differing lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n" + hidden, 400, ""},
      // Request lines.
      {"space inside the target", "GET /pa th HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"bare LF ends the request line", "GET /x HTTP/1.1\nHost: x\r\n\r\n", 400, ""},
      {"bare LF ends a field", "GET /x HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", 400, ""},
      {"bare CR in a field", "GET /x HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", 400, ""},
      {"well-formed line, version 2.0", "GET /x HTTP/2.0\r\nHost: x\r\n\r\n", 505, ""},
      {"version 2.0 after a spaced target", "GET /a b HTTP/2.0\r\nHost: x\r\n\r\n", 400, ""},
      // Fields.
      {"obs-fold", "GET /x HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400, ""},
      {"folded length", post + "Content-Length:\r\n 3\r\n\r\n[1]", 400, ""},
      {"whitespace before the first field", "GET /x HTTP/1.1\r\n Host: x\r\n\r\n", 400, ""},
      {"Host with userinfo", "GET /x HTTP/1.1\r\nHost: user@host\r\n\r\n", 400, ""},
      {"Host with a bad port", "GET /x HTTP/1.1\r\nHost: host:8o\r\n\r\n", 400, ""},
      {"Host with an open bracket", "GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, ""},
      {"Host with a raw byte", "GET /x HTTP/1.1\r\nHost: h\xe9\r\n\r\n", 400, ""},
      {"two Host lines", "GET /x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, ""},
      {"no Host in 1.1", "GET /x HTTP/1.1\r\n\r\n", 400, ""},
      {"control byte in a value", "GET /x HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", 400, ""},
      {"bad field name", "GET /x HTTP/1.1\r\nHost: x\r\nX(y): 1\r\n\r\n", 400, ""},
      {"unknown Expect", post + "Expect: later\r\nContent-Length: 0\r\n\r\n", 417, ""},
      {"head over the limit", headOfSize(kHeaderLimit + 1), 431, ""},
      // What reaches the router.
      {"empty Host", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", 404, "\"GET /x HTTP/1.1\" 404"},
      {"IPv6 Host and port", "GET /x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 404, "\"GET /x HTTP/1.1\" 404"},
      {"escaped Host name", "GET /x HTTP/1.1\r\nHost: Ex%41mple.com:8080\r\n\r\n", 404,
       "\"GET /x HTTP/1.1\" 404"},
      {"IPvFuture Host", "GET /x HTTP/1.1\r\nHost: [v7.a:b]\r\n\r\n", 404, "\"GET /x HTTP/1.1\" 404"},
      {"bytes URI syntax forbids in the path", "GET /caf\xe9\"<>{}| HTTP/1.1\r\nHost: x\r\n\r\n", 404,
       "\"GET /caf%E9%22%3C%3E%7B%7D%7C HTTP/1.1\" 404"},
  };
  for (const Case& c : cases) {
    for (std::size_t readSize : {std::size_t{0}, c.input.size() > 4096 ? std::size_t{65521} : std::size_t{1}}) {
      SCOPED_TRACE(c.name + (readSize == 0 ? ", whole" : ", split"));
      LogCapture log;
      SessionControl normal;
      SessionRun run = runSession(routed(), c.input, readSize, normal);
      EXPECT_EQ(run.answers.size(), 1u) << run.rest;
      if (run.answers.empty()) continue;
      EXPECT_EQ(run.answers[0].status, c.status);
      // The layer's own answers are dated like every other.
      EXPECT_EQ(run.answers[0].get("Date").size(), std::string_view("Sun, 06 Nov 1994 08:49:37 GMT").size());
      if (c.accessLine.empty()) {
        EXPECT_EQ(run.answers[0].get("Connection"), "close");
        EXPECT_EQ(run.end, AfterRequest::kClose);
        EXPECT_EQ(log.text(), "");
      } else {
        EXPECT_EQ(log.text(), "[WARN] 192.0.2.7:1 - - " + c.accessLine + "\n");
      }
    }
  }
}

// What a chunked body carries besides its data (chunk extensions, trailer
// fields) is read and dropped, but only up to a head's worth: past that the
// body read fails, the handler answers, and the connection closes.
TEST(HttpSession, ChunkFramingIsBounded) {
  const std::string head = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string manyExtensions;
  const std::string ext = ";e=" + std::string(1000, 'x');
  for (std::size_t n = 0; n <= kHeaderLimit; n += ext.size()) manyExtensions += "1" + ext + "\r\na\r\n";
  std::string bigTrailer;
  while (bigTrailer.size() < kHeaderLimit) bigTrailer += "X-T: " + std::string(1000, 't') + "\r\n";
  const std::string overLimit = "read failed: chunk framing beyond 1052672 bytes\n";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"extensions and trailers within bounds", "2;a=b;c=\"d\"\r\n[1\r\n1\r\n]\r\n0;z\r\nX-T: 1\r\nX-U: 2\r\n\r\n",
       200, "[1]"},
      {"one extension without end", "1;" + std::string(kHeaderLimit + 10, 'a'), 400, overLimit},
      {"a chunk-size line without end", std::string(kHeaderLimit + 10, '0'), 400, overLimit},
      {"extensions adding up", manyExtensions + "0\r\n\r\n", 400, overLimit},
      {"trailer fields adding up", "1\r\na\r\n0\r\n" + bigTrailer + "\r\n", 400, overLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionControl normal;
    SessionRun run = runSession(routed(), head + c.body, 65521, normal);
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_EQ(run.answers[0].status, c.status);
    EXPECT_EQ(run.answers[0].body, c.answer);
  }
}

// The server's own diagnostics about a handler's answer name the peer and
// say what goes out instead.
TEST(HttpSession, AnswerDiagnosticsInOwnWords) {
  Status written = Ok();
  Handler sloppy = [&](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    w.WriteHeader(200);
    written = w.Write("x");
  };
  Handler badCode = [](ResponseWriter& w, Request&) { w.WriteHeader(42); };
  LogCapture log;
  SessionControl normal;
  const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(runSession(sloppy, request, 0, normal).answers.at(0).status, 204);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "an answer with status 204 has no body: 1 bytes not sent");
  EXPECT_EQ(runSession(badCode, request, 0, normal).answers.at(0).status, 500);
  EXPECT_EQ(log.text(),
            "answer to 192.0.2.7:1: status 200 set after status 204; it is ignored\n"
            "answer to 192.0.2.7:1: status 42 is not a three-digit code; 500 is sent instead\n");
}

// ---- the server over sockets ----------------------------------------------------

TEST(HttpServer, RoutesAndLogsOverTheWire) {
  LogCapture log;
  TestServer s(routed());
  ASSERT_NE(s.port, 0);
  Client c(s.port);
  const std::string peer = "127.0.0.1:" + std::to_string(c.localPort());

  c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n[42]");
  Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[42]");
  EXPECT_EQ(r.get("Content-Length"), "4");
  EXPECT_NE(r.get("Date"), "<none>");

  c.send("GET /v1/known-ips HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  EXPECT_EQ(r.get("Allow"), "POST");

  c.send("HEAD /v1/known-ips HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read(/*head=*/true);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.get("Allow"), "POST");
  EXPECT_EQ(r.get("Content-Length"), "19");
  EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");

  c.send("POST /v1//known-ips?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  r = c.read();
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.get("Location"), "/v1/known-ips?x=1");
  EXPECT_EQ(r.body, "");

  c.send("POST /v1/Known-IPs HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  r = c.read();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Content-Length"), "0");
  EXPECT_TRUE(r.keepAlive);

  c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.get("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  EXPECT_EQ(log.text(),
            "[INFO] " + peer + " - - \"POST /v1/known-ips HTTP/1.1\" 200\n" +
            "[WARN] " + peer + " - - \"GET /v1/known-ips HTTP/1.1\" 405\n" +
            "[WARN] " + peer + " - - \"HEAD /v1/known-ips HTTP/1.1\" 405\n" +
            "[INFO] " + peer + " - - \"POST /v1//known-ips?x=1 HTTP/1.1\" 307\n" +
            "[WARN] " + peer + " - - \"POST /v1/Known-IPs HTTP/1.1\" 404\n" +
            "[WARN] " + peer + " - - \"GET * HTTP/1.1\" 400\n");
}

// True while the page holding `address` is in memory.
bool resident(const void* address) {
  static const long kPage = sysconf(_SC_PAGESIZE);
  const auto page = reinterpret_cast<uintptr_t>(address) & ~(static_cast<uintptr_t>(kPage) - 1);
  unsigned char in = 0;
  if (::mincore(reinterpret_cast<void*>(page), static_cast<std::size_t>(kPage), &in) != 0) return false;
  return (in & 1) != 0;
}

TEST(HttpServer, KeepAliveRulesPerVersion) {
  // "?deep" takes 64 KiB of its connection thread's stack and tells where
  // the deepest page is.
  std::promise<const volatile char*> deepest;
  TestServer s(routed([&](ResponseWriter& w, Request& r) {
    if (r.rawQuery == "deep") {
      constexpr std::size_t kDeep = 64 * 1024;
      volatile char* area = static_cast<volatile char*>(alloca(kDeep));
      for (std::size_t i = 0; i < kDeep; i += 512) area[i] = 1;
      deepest.set_value(area);
    }
    echoBody(w, r);
  }));
  ASSERT_NE(s.port, 0);
  {
    // Several requests, two of them pipelined in one write, in order.
    Client c(s.port);
    c.send("POST /v1/known-ips?deep HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
    EXPECT_EQ(c.read().body, "a");
    // Once idle for a while, the connection's thread gives back the stack
    // pages its requests touched, and later requests are served all the same.
    const volatile char* deep = deepest.get_future().get();
    const auto until = std::chrono::steady_clock::now() + Client::kAnswerLimit;
    while (resident(const_cast<const char*>(deep)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(resident(const_cast<const char*>(deep))) << "the idle thread kept its stack pages";
    c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb"
           "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nc");
    EXPECT_EQ(c.read().body, "b");
    Response r = c.read();
    EXPECT_EQ(r.body, "c");
    EXPECT_TRUE(r.keepAlive);
    c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\nd");
    r = c.read();
    EXPECT_EQ(r.body, "d");
    EXPECT_EQ(r.get("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(s.port);
    c.send("POST /v1/known-ips HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\ne");
    Response r = c.read();
    EXPECT_EQ(r.body, "e");
    EXPECT_EQ(r.get("Connection"), "keep-alive");
    c.send("POST /v1/known-ips HTTP/1.0\r\nContent-Length: 1\r\n\r\nf");
    r = c.read();
    EXPECT_EQ(r.body, "f");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // A client that half-closes after a complete request gets its answer,
    // then the server's end of stream (no connection left half-open).
    Client c(s.port);
    c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\ng");
    c.halfClose();
    Response r = c.read();
    EXPECT_EQ(r.body, "g");
    EXPECT_TRUE(r.keepAlive);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HttpServer, ChunkedBodyStreamsToHandler) {
  TestServer s(routed());
  ASSERT_NE(s.port, 0);
  Client c(s.port);
  c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\n[{\"\r\n10;ext=1\r\nip\":\"x\",\"scope\":\r\n5\r\n\"a\"}]\r\n0\r\n\r\n");
  Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[{\"ip\":\"x\",\"scope\":\"a\"}]");
  // Broken framing reaches the handler as a read error.
  c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind("read failed: ", 0), 0u) << r.body;
  EXPECT_TRUE(c.closedByPeer());
}

// A line of the chunk framing that ends in a bare LF is answered at once
// (400, and the connection closed) while the client, which sees its body as
// sent, waits: none of these bytes will ever become the CRLF the framing
// needs.  Split bytes must not be mistaken for one: a CRLF may come in two
// reads, and chunk data may hold any byte.
TEST(HttpServer, BareLineFeedInChunkFramingIsAnsweredAtOnce) {
  TestServer s(routed());
  ASSERT_NE(s.port, 0);
  const std::string head = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after the other
    int status;
  };
  const Case cases[] = {
      {"chunk-size line", {"5\n"}, 400},
      {"chunk-size line, data after it", {"5\nhello\n0\n\n"}, 400},
      {"a later chunk-size line", {"1\r\na\r\n", "1\n"}, 400},
      {"last chunk", {"1\r\na\r\n0\n\n"}, 400},
      {"trailer field", {"0\r\nX-T: 1\n\n"}, 400},
      {"end of the trailer section", {"0\r\n\n"}, 400},
      {"CRLF split between reads, LF in the data", {"3\r", "\na\nb\r", "\n0\r\n\r", "\n"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.port);
    client.send(head);
    for (const std::string& piece : c.pieces) {
      client.send(piece);
      std::this_thread::sleep_for(5ms);  // separate reads, most of the time
    }
    Response r = client.read();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, "read failed: a line of the chunk framing does not end in CRLF\n");
      EXPECT_TRUE(client.closedByPeer());
    } else {
      EXPECT_EQ(r.body, "a\nb");
    }
  }
}

// The handler answers from the first bytes; the unread rest is drained
// after the answer so the connection stays usable.
TEST(HttpServer, EarlyAnswerThenDrainsUnreadBody) {
  Handler firstBytes = [](ResponseWriter& w, Request& r) {
    char buf[4];
    Result<std::size_t> n = r.body->read(buf, sizeof buf);
    w.WriteHeader(200);
    (void)w.Write(std::string(buf, n ? *n : 0));
  };
  TestServer s(routed(firstBytes));
  ASSERT_NE(s.port, 0);
  Client c(s.port);
  c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabcd");
  EXPECT_EQ(c.read().body, "abcd");  // answered before the rest was sent
  c.send(std::string(100000 - 4, 'z'));
  c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwxyz");
  Response r = c.read();
  EXPECT_EQ(r.body, "wxyz");
  EXPECT_TRUE(r.keepAlive);

  // Too much left: answered with close.
  c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nabcd");
  r = c.read();
  EXPECT_EQ(r.body, "abcd");
  EXPECT_EQ(r.get("Connection"), "close");
}

TEST(HttpServer, ExpectContinue) {
  std::atomic<bool> reached{false};
  Handler noRead = [&](ResponseWriter& w, Request&) {
    reached = true;
    w.WriteHeader(200);
  };
  TestServer s(routed([&](ResponseWriter& w, Request& r) {
    if (r.header.Get("X-No-Read")) noRead(w, r);
    else echoBody(w, r);
  }));
  ASSERT_NE(s.port, 0);
  {
    Client c(s.port);
    c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("[1]");
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[1]");
    EXPECT_TRUE(r.keepAlive);
  }
  {
    // A handler that never reads: no 100, and the client's body is not awaited.
    Client c(s.port);
    c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nX-No-Read: 1\r\nExpect: 100-continue\r\n"
           "Content-Length: 3\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("Connection"), "close");
  }
  {
    reached = false;
    Client c(s.port);
    c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nX-No-Read: 1\r\nExpect: something\r\n"
           "Content-Length: 3\r\n\r\n[1]");
    Response r = c.read();
    EXPECT_EQ(r.status, 417);
    EXPECT_FALSE(reached);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HttpServer, RefusedRequestsNeverReachTheRouter) {
  struct Case {
    std::string request;
    int status;
  };
  std::string bigHeader;
  while (bigHeader.size() < kHeaderLimit) bigHeader += "X-Fill: " + std::string(8000, 'a') + "\r\n";
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /x%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /x HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET /x HTTP/1.1\r\nHost: x\r\n" + bigHeader + "\r\n", 431},
      {headOfSize(kHeaderLimit + 1), 431},
      {"GET /x HTTP/1.1x\r\nHost: x\r\n\r\n", 400},
  };
  LogCapture log;
  std::atomic<int> handled{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    handled++;
    w.WriteHeader(200);
  });
  ASSERT_NE(s.port, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    Client cl(s.port);
    cl.send(c.request);
    Response r = cl.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.keepAlive);
    EXPECT_TRUE(cl.closedByPeer());
  }
  // Exactly at the limit is served, whether one field or many take it.
  std::string many = "GET /x HTTP/1.1\r\nHost: x\r\n";
  const std::string field = "X-Fill: " + std::string(8192 - 10, 'a') + "\r\n";
  while (many.size() + field.size() + 12 < kHeaderLimit) many += field;
  many += "X-Last: " + std::string(kHeaderLimit - many.size() - 2 - 10, 'b') + "\r\n\r\n";
  ASSERT_EQ(many.size(), kHeaderLimit);
  for (const std::string& head : {headOfSize(kHeaderLimit), many}) {
    Client cl(s.port);
    cl.send(head);
    EXPECT_EQ(cl.read().status, 200);
  }
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(log.text(), "");
}

// A head of many tiny fields must cost linear time, not quadratic.
TEST(HttpServer, ManySmallFieldsAreServed) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.WriteHeader(r.header.Get("F") ? 200 : 500);
  });
  ASSERT_NE(s.port, 0);
  std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < (1u << 20)) head += "F:b\r\n";
  Client c(s.port);
  c.send(head + "\r\n");
  EXPECT_EQ(c.read().status, 200);
}

TEST(HttpServer, ListenFailuresArriveOnTheQueue) {
  TestServer first([](ResponseWriter&, Request&) {});
  ASSERT_NE(first.port, 0);
  struct Case {
    std::string address;
    std::string error;
  };
  const std::string taken = "127.0.0.1:" + std::to_string(first.port);
  const Case cases[] = {
      {taken, "cannot bind to " + taken + ": address already in use"},
      {"::1:8080", "invalid listen address \"::1:8080\": an IPv6 host must be written in brackets, "
                   "as in [::1]:8080"},
      {"127.0.0.1", "invalid listen address \"127.0.0.1\": it does not end in a colon and a port"},
      {"[::1]", "invalid listen address \"[::1]\": it does not end in a colon and a port"},
      {"[::1:8080", "invalid listen address \"[::1:8080\": its opening bracket is never closed"},
      {"a]:80", "invalid listen address \"a]:80\": a bracket may only enclose the whole host"},
      {"127.0.0.1:http", "invalid listen address \"127.0.0.1:http\": the port must be a number from 0 "
                         "to 65535"},
      {"192.0.2.1:0", "cannot bind to 192.0.2.1:0: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    RunningServer run = runServer(c.address, [](ResponseWriter&, Request&) {});
    ASSERT_TRUE(run.server && run.reports);
    pollfd p{run.reports->readyFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << c.address;
    std::optional<Error> e = run.reports->receive();
    ASSERT_TRUE(e.has_value()) << c.address;
    EXPECT_EQ(e->message(), c.error);
    EXPECT_FALSE(run.reports->receive().has_value());
  }
}

TEST(HttpServer, IPv6PeerInAccessLine) {
  LogCapture log;
  TestServer s(routed(), "[::1]");
  if (s.port == 0) {
    // The reason stays one fixed text, which a list of skips expected on a
    // machine can name exactly; the listener's error goes to the output.
    std::cerr << "cannot listen on [::1]: " << (s.error_ ? s.error_->message() : "") << "\n";
    GTEST_SKIP() << "no IPv6 loopback";
  }
  Client c(s.port, "::1");
  c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(log.text(), "[INFO] [::1]:" + std::to_string(c.localPort()) +
                            " - - \"POST /v1/known-ips HTTP/1.1\" 200\n");
}

// The peer as the access line shows it.
TEST(PeerText, Forms) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u) << "no loopback interface";
  auto v6 = [](const char* text, unsigned long scope) {
    asio::ip::address_v6 a = asio::ip::make_address_v6(text);
    a.scope_id(static_cast<asio::ip::scope_id_type>(scope));
    return asio::ip::address(a);
  };
  struct Case {
    asio::ip::address address;
    std::string want;
  } cases[] = {
      {asio::ip::make_address("192.0.2.7"), "192.0.2.7:4242"},
      {asio::ip::make_address("::ffff:127.0.0.1"), "127.0.0.1:4242"},  // IPv4-mapped: the IPv4 form
      {asio::ip::make_address("2001:db8::1"), "[2001:db8::1]:4242"},
      {v6("fe80::1", lo), "[fe80::1%lo]:4242"},  // a zone by its interface's name
      {v6("fe80::1", 4000000000ul), "[fe80::1%4000000000]:4242"},  // no such interface: its number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peerText(tcp::endpoint(c.address, 4242)), c.want);
  }
}

// On a dual-stack listener an IPv4 client arrives as an IPv4-mapped address
// and is logged in the IPv4 form; a link-local client keeps its zone.
TEST(HttpServer, DualStackPeersInAccessLines) {
  LogCapture log;
  TestServer s(routed(), "[::]");
  if (s.port == 0) GTEST_SKIP() << "no IPv6: " << (s.error_ ? s.error_->message() : "");
  const std::string request = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string tail = " - - \"POST /v1/known-ips HTTP/1.1\" 200\n";
  {
    Client c(s.port, "127.0.0.1");
    c.send(request);
    EXPECT_EQ(c.read().status, 200);
    EXPECT_EQ(log.text(), "[INFO] 127.0.0.1:" + std::to_string(c.localPort()) + tail);
  }
  // Any link-local address of this machine, reached through its interface.
  std::string linkLocal, zone;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) == 0) {
    for (ifaddrs* i = all; i != nullptr && linkLocal.empty(); i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (!IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) || sin6->sin6_scope_id == 0) continue;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      linkLocal = text;
      zone = i->ifa_name;
    }
    freeifaddrs(all);
  }
  if (linkLocal.empty()) GTEST_SKIP() << "no link-local IPv6 address on this machine";
  const std::string peer = linkLocal + "%" + zone;
  std::optional<Client> c;
  try {
    c.emplace(s.port, peer.c_str());
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "cannot connect to " << peer << ": " << e.what();
  }
  c->send(request);
  EXPECT_EQ(c->read().status, 200);
  EXPECT_EQ(log.lines().back() + "\n", "[INFO] [" + peer + "]:" + std::to_string(c->localPort()) + tail);
}

TEST(HttpServer, ShutdownClosesIdleAndClosesQueue) {
  // "?partial" reads 4 bytes of the body and answers: the rest is drained
  // after the answer, while the connection counts as idle.
  TestServer s(routed([](ResponseWriter& w, Request& r) {
    if (r.rawQuery != "partial") return echoBody(w, r);
    char buf[4];
    (void)r.body->read(buf, sizeof buf);
    w.WriteHeader(200);
  }));
  ASSERT_NE(s.port, 0);
  Client idle(s.port);
  idle.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(idle.read().status, 200);
  Client draining(s.port);
  draining.send("POST /v1/known-ips?partial HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabcd");
  EXPECT_EQ(draining.read().status, 200);
  Client fresh(s.port);  // connected, nothing sent yet

  // None of the three would end on its own: a stop that waited for them
  // instead of closing them would run into the deadline, which is far
  // enough away that closing them can always beat it on a loaded machine.
  Status st = s.run_.server->Shutdown(std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(draining.closedByPeer());
  EXPECT_TRUE(fresh.closedByPeer());
  EXPECT_FALSE(s.run_.reports->receive().has_value());
  EXPECT_THROW(Client late(s.port), boost::system::system_error);
}

// The stop's view of each connection, on socket pairs: an idle connection
// is shut at once unless bytes wait on it (a request in progress), a
// draining one is shut, an active one is left alone until it leaves.
TEST(ConnRegistry, StopCutsIdleConnectionsUnlessBytesWait) {
  struct Pair {
    int server = -1, client = -1;
    Pair() {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      server = fds[0];
      client = fds[1];
    }
    ~Pair() {
      ::close(server);
      ::close(client);
    }
    // What a read finds now: "eof", "empty", or the bytes.
    std::string peek() {
      char buf[64];
      ssize_t n = ::recv(server, buf, sizeof buf, MSG_DONTWAIT);
      return n == 0 ? "eof" : n < 0 ? "empty" : std::string(buf, static_cast<std::size_t>(n));
    }
  };
  Pair quiet, waiting, draining, active, late, lateWithBytes;
  ConnRegistry reg;
  ConnRegistry::Conn* q = reg.add(quiet.server);
  ConnRegistry::Conn* w = reg.add(waiting.server);
  ConnRegistry::Conn* d = reg.add(draining.server);
  ConnRegistry::Conn* a = reg.add(active.server);
  ASSERT_TRUE(q && w && d && a);
  reg.draining(d);
  reg.active(a);
  ASSERT_EQ(::write(waiting.client, "GET", 3), 3);
  ASSERT_EQ(::write(draining.client, "zz", 2), 2);

  reg.beginStop();
  EXPECT_TRUE(reg.stopping());
  EXPECT_EQ(quiet.peek(), "eof");
  EXPECT_EQ(waiting.peek(), "GET");
  EXPECT_EQ(waiting.peek(), "empty");  // still open for the rest of its request
  EXPECT_EQ(draining.peek(), "zz");
  EXPECT_EQ(draining.peek(), "eof");
  EXPECT_EQ(active.peek(), "empty");
  // A thread woken on a cut connection ends without reading; one whose
  // request was waiting goes on with it.
  EXPECT_FALSE(reg.begin(q));
  EXPECT_TRUE(reg.begin(w));
  // Idle again after an answer, with nothing more arrived: time to end.
  EXPECT_FALSE(reg.idle(w));

  // Accepted during the stop: kept only with a request waiting.
  ASSERT_EQ(::write(lateWithBytes.client, "P", 1), 1);
  EXPECT_EQ(reg.add(late.server), nullptr);
  ConnRegistry::Conn* l = reg.add(lateWithBytes.server);
  ASSERT_NE(l, nullptr);

  reg.listenerDone();
  for (ConnRegistry::Conn* c : {q, w, d, a}) {
    EXPECT_FALSE(reg.waitEmpty(std::chrono::steady_clock::now()));
    reg.remove(c);
  }
  EXPECT_FALSE(reg.waitEmpty(std::chrono::steady_clock::now() + 10ms));
  reg.remove(l);
  EXPECT_TRUE(reg.waitEmpty(std::chrono::steady_clock::now()));
}

// Handlers blocked on several connections, and 200 clients that stall
// mid-head, must not hold up a request on another connection, nor one
// pipelined behind a blocked one: each connection has its own thread.
TEST(HttpServer, BlockedConnectionsDoNotHoldUpOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  TestServer s(routed([&](ResponseWriter& w, Request& r) {
    if (r.rawQuery == "block") {
      entered++;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    w.WriteHeader(200);
    (void)w.Write(r.rawQuery);
  }));
  ASSERT_NE(s.port, 0);
  const int blocked = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < blocked; ++i) {
    held.push_back(std::make_unique<Client>(s.port));
    held.back()->send(
        "POST /v1/known-ips?block HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
        "POST /v1/known-ips?after HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  }
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<Client>(s.port));
    stalled.back()->send("P");
  }
  while (entered.load() < blocked) std::this_thread::sleep_for(1ms);

  // Answered while every other connection is still blocked or stalled: they
  // are let go only afterwards, so a server that waited on any of them
  // would never answer (the read's limit then fails the test), and one that
  // gave up on them would fail their answers below.
  Client other(s.port);
  for (int i = 0; i < 3; ++i) {
    other.send("POST /v1/known-ips?free HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    Response r = other.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "free");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  for (auto& c : held) {
    EXPECT_EQ(c->read().body, "block");
    EXPECT_EQ(c->read().body, "after");
  }
  for (auto& c : stalled) {
    c->send("OST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(c->read().status, 200);
  }
}

TEST(HttpServer, ShutdownWaitsForRequestsWithoutCuttingThemOff) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  TestServer s(routed([&](ResponseWriter& w, Request&) {
    entered++;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    w.WriteHeader(200);
  }));
  ASSERT_NE(s.port, 0);
  Client held(s.port);
  held.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  while (entered.load() == 0) std::this_thread::sleep_for(1ms);

  auto start = std::chrono::steady_clock::now();
  Status st = s.run_.server->Shutdown(start + 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // The request still completes, with a close, after the deadline; a second
  // shutdown then finds nothing left to wait for.
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  Response r = held.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Connection"), "close");
  EXPECT_TRUE(s.run_.server->Shutdown(std::chrono::steady_clock::now() + 2s).ok());
}

TEST(HttpServer, ClientGoneMidBodyEndsItsConnection) {
  std::promise<std::string> seen;
  TestServer s(routed([&](ResponseWriter& w, Request& r) {
    char buf[64];
    std::string result = "no error";
    for (;;) {
      Result<std::size_t> n = r.body->read(buf, sizeof buf);
      if (!n) {
        result = n.error().message();
        break;
      }
      if (*n == 0) break;
    }
    seen.set_value(result);
    w.WriteHeader(400);
  }));
  ASSERT_NE(s.port, 0);
  {
    Client c(s.port);
    c.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n[{\"ip\"");
  }
  EXPECT_EQ(seen.get_future().get(), "unexpected EOF");
  // Nothing is left running: the shutdown has nothing to wait for.
  EXPECT_TRUE(s.run_.server->Shutdown(std::chrono::steady_clock::now() + 2s).ok());
}

// A connection to 127.0.0.1:port that sends `request` at once; its descriptor.
int connectAndSend(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "cannot connect to port " << port;
  }
  return fd;
}

const std::string kEmptyPost = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// True while thread `tid` of this process waits inside recvfrom(2).
bool waitsInRecv(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  f >> nr;
  return nr == SYS_recvfrom;
}

// The stop comes when a whole request waits on an idle connection whose
// thread has seen its socket readable but not yet told the registry that a
// request begins.  The stop finds the connection idle with bytes unread:
// that is a request in progress, answered with "Connection: close", not a
// connection to cut.
TEST(HttpServer, StopAfterTheFirstBytesOfARequestStillAnswersIt) {
  std::atomic<bool> armed{false};
  std::promise<void> sawReadable;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  ServerSeams seams;
  seams.readable = [&] {
    if (!armed.exchange(false)) return;
    sawReadable.set_value();
    resumed.wait();
  };
  TestServer s(routed(), "127.0.0.1", seams);
  ASSERT_NE(s.port, 0);
  Client idle(s.port);  // its cut shows that the stop has begun
  idle.send(kEmptyPost);
  ASSERT_EQ(idle.read().status, 200);

  const std::string body = R"([{"ip":"192.0.2.1","scope":"a"}])";
  Client held(s.port);
  armed = true;
  held.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  sawReadable.get_future().wait();
  auto stop = std::async(std::launch::async,
                         [&] { return s.run_.server->Shutdown(std::chrono::steady_clock::now() + 20s); });
  EXPECT_TRUE(idle.closedByPeer(std::chrono::seconds(20)));
  resume.set_value();
  Response r = held.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.get("Connection"), "close");
  EXPECT_TRUE(stop.get().ok());
}

// The stop comes after the connection's thread has read the head of a
// request, and the body arrives only once that thread waits for it.  The
// request is answered in full, with "Connection: close", not cut off as if
// its client had gone.
TEST(HttpServer, StopAfterTheHeadOfARequestStillAnswersIt) {
  std::atomic<bool> armed{false};
  std::atomic<pid_t> connThread{0};
  std::promise<void> headRead;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  ServerSeams seams;
  seams.afterRead = [&] {
    if (!armed.exchange(false)) return;
    connThread = static_cast<pid_t>(::syscall(SYS_gettid));
    headRead.set_value();
    resumed.wait();
  };
  TestServer s(routed(), "127.0.0.1", seams);
  ASSERT_NE(s.port, 0);
  Client idle(s.port);  // its cut shows that the stop has begun
  idle.send(kEmptyPost);
  ASSERT_EQ(idle.read().status, 200);

  const std::string body = R"([{"ip":"192.0.2.1","scope":"a"}])";
  Client held(s.port);
  armed = true;
  held.send("POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n");
  headRead.get_future().wait();
  auto stop = std::async(std::launch::async,
                         [&] { return s.run_.server->Shutdown(std::chrono::steady_clock::now() + 20s); });
  EXPECT_TRUE(idle.closedByPeer(std::chrono::seconds(20)));
  resume.set_value();
  // Until the thread waits for the body, or answers without it.
  while (!waitsInRecv(connThread.load()) && !held.readable(std::chrono::milliseconds(1))) {
  }
  held.send(body);
  Response r = held.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.get("Connection"), "close");
  EXPECT_TRUE(stop.get().ok());
}

// Clients that keep connecting during the stop: the server takes, in one
// pass, the connections queued when the stop came (serving those that sent
// a request), and no later one.
TEST(HttpServer, StopTakesOnlyTheConnectionsQueuedAtThatInstant) {
  std::atomic<int> accepted{0};
  std::atomic<bool> stopping{false};
  std::promise<void> blocked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int port = 0;
  std::vector<int> latecomers;  // the listening thread's until the stop returns
  ServerSeams seams;
  seams.accepted = [&] {
    const int n = ++accepted;
    if (n == 2) {  // holds the listening thread while the queue fills
      blocked.set_value();
      released.wait();
    } else if (stopping && latecomers.size() < 20) {
      latecomers.push_back(connectAndSend(port, kEmptyPost));  // one more, at every accept
    }
  };
  TestServer s(routed(), "127.0.0.1", seams);
  ASSERT_NE(s.port, 0);
  port = s.port;
  Client idle(s.port);
  idle.send(kEmptyPost);
  ASSERT_EQ(idle.read().status, 200);
  Client holder(s.port);
  blocked.get_future().wait();
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<Client>(s.port));
    queued.back()->send(kEmptyPost);
  }
  auto stop = std::async(std::launch::async,
                         [&] { return s.run_.server->Shutdown(std::chrono::steady_clock::now() + 20s); });
  EXPECT_TRUE(idle.closedByPeer(std::chrono::seconds(20)));
  stopping = true;
  release.set_value();
  for (auto& c : queued) {
    Response r = c->read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("Connection"), "close");
  }
  EXPECT_TRUE(stop.get().ok());
  EXPECT_EQ(accepted.load(), 2 + 3);
  for (int fd : latecomers) ::close(fd);
}

// An allocation that fails anywhere in a connection's life (the k-th one
// after its first read, for every k until one request passes untouched)
// ends that connection at most: the process lives on, the line that says so
// is written, and the next client is served.
TEST(HttpServer, AllocationFailureEndsOnlyItsConnection) {
  LogCapture log;
  std::atomic<long> failAt{-1};
  ServerSeams seams;
  seams.afterRead = [&] {
    if (long k = failAt.exchange(-1); k >= 0) tFailAfter = k;
  };
  TestServer s(routed(), "127.0.0.1", seams);
  ASSERT_NE(s.port, 0);
  const std::string body = R"([{"ip":"192.0.2.1","scope":"a"}])";
  const std::string post = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  long k = 0;
  int answered = 0;
  for (; k < 5000; ++k) {
    const long failedBefore = gFailedAllocations.load();
    failAt = k;
    Client c(s.port);
    c.send(post);
    c.halfClose();
    Response r = c.read();
    if (r.status != 0) {
      EXPECT_EQ(r.status, 200) << "k=" << k;
      EXPECT_EQ(r.body, body) << "k=" << k;
      answered++;
    }
    // The server's close comes after the connection's last allocation.
    ASSERT_TRUE(c.closedByPeer(std::chrono::seconds(20))) << "k=" << k;
    if (gFailedAllocations.load() == failedBefore) break;
  }
  ASSERT_LT(k, 5000);
  // A request allocates several times after its first read (head, answer,
  // handler): the failures above were injected at each of them.
  EXPECT_GT(k, 4);
  EXPECT_GT(answered, 0);
  EXPECT_NE(log.text().find("closed after an internal error: std::bad_alloc\n"), std::string::npos);
  Client after(s.port);
  after.send(post);
  EXPECT_EQ(after.read().status, 200);
}

// An allocation that fails on the listening thread between an accept and
// the start of that connection's thread (the registry's entry, the
// thread's function, its state: the k-th one after the accept, for every k
// until a connection passes untouched) refuses that client at most: the
// process lives on, the line says so, and the next client is served.
TEST(HttpServer, AllocationFailureOnTheListeningThreadRefusesOnlyThatClient) {
  LogCapture log;
  std::atomic<long> failAt{-1};
  ServerSeams seams;
  seams.accepted = [&] { tFailAfter = failAt.exchange(-1); };
  TestServer s(routed(), "127.0.0.1", seams);
  ASSERT_NE(s.port, 0);
  long k = 0;
  int refused = 0;
  for (; k < 100; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    const long failedBefore = gFailedAllocations.load();
    failAt = k;
    Client c(s.port);
    c.send(kEmptyPost);
    const Response r = c.read();
    const bool failed = gFailedAllocations.load() != failedBefore;
    if (r.status == 0) {
      refused++;
      EXPECT_TRUE(failed);
    } else {
      EXPECT_EQ(r.status, 200);
    }
    Client next(s.port);
    next.send(kEmptyPost);
    EXPECT_EQ(next.read().status, 200);
    if (!failed) break;
  }
  ASSERT_LT(k, 100);
  EXPECT_GE(k, 3);
  EXPECT_EQ(refused, k);
  EXPECT_NE(log.text().find("cannot start serving a connection: std::bad_alloc; closing it unserved"),
            std::string::npos);
}

// A request whose body or head is large gives its memory back to the
// system once it is over, although another connection stays open; a small
// one does not pay for that.
TEST(HttpServer, LargeRequestGivesMemoryBackWhileOthersStayOpen) {
  std::atomic<std::size_t> lastBody{0};
  Handler sized = [&](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[65536];
    for (Result<std::size_t> n = r.body->read(buf, sizeof buf); n && *n > 0;
         n = r.body->read(buf, sizeof buf)) {
      body.append(buf, *n);
    }
    lastBody = body.size() + r.header.Get("X-Big").value_or("").size();
    w.WriteHeader(200);
  };
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::size_t> returnedAfter;  // the request size at each return
  ServerSeams seams;
  seams.memoryReturned = [&] {
    std::lock_guard lock(mu);
    returnedAfter.push_back(lastBody);
    changed.notify_all();
  };
  TestServer s(routed(sized), "127.0.0.1", seams);
  ASSERT_NE(s.port, 0);
  Client idle(s.port);
  idle.send(kEmptyPost);
  ASSERT_EQ(idle.read().status, 200);

  const std::size_t big = kLargeRequest + 1;
  const std::string post = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\n";
  const std::string small = post + "Content-Length: 3\r\n\r\n[1]";
  const std::string cases[] = {
      post + "Content-Length: " + std::to_string(big) + "\r\n\r\n" + std::string(big, 'b'),
      post + "X-Big: " + std::string(big, 'h') + "\r\nContent-Length: 0\r\n\r\n",
  };
  Client c(s.port);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    c.send(small);  // answered first on this connection, so a return after it would come first
    ASSERT_EQ(c.read().status, 200);
    c.send(cases[i]);
    ASSERT_EQ(c.read().status, 200);
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return returnedAfter.size() > i; }));
    EXPECT_EQ(returnedAfter[i], big);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(returnedAfter.size(), std::size(cases));
}

// Refuses every thread start while `refuse` is set, as a system short of
// threads does.
struct RefusingEnv : Env {
  std::atomic<bool> refuse{false};
  Status startDetachedThread(std::function<void()> fn, std::size_t stackSize) override {
    if (refuse) return Error("Resource temporarily unavailable", EAGAIN);
    return Env::startDetachedThread(std::move(fn), stackSize);
  }
};

// A server whose listening thread cannot start reports that as its one
// error and never listens; its stop has nothing to wait for.
TEST(HttpServer, RefusedListeningThreadIsTheOneReport) {
  RefusingEnv env;
  env.refuse = true;
  bool listened = false;
  ServerOptions opts;
  opts.env = &env;
  opts.onListening = [&] { listened = true; };
  RunningServer run = runServer("127.0.0.1:0", routed(), std::move(opts));
  std::optional<Error> e = run.reports->receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "cannot start the server's listening thread: Resource temporarily unavailable");
  EXPECT_FALSE(run.reports->receive().has_value());
  EXPECT_TRUE(run.server->Shutdown(std::chrono::steady_clock::now()));
  EXPECT_FALSE(listened);
}

// Connections whose threads cannot be started are closed unserved, and the
// log says so at most once a second, counting the lines it left out.
TEST(HttpServer, FailedThreadStartsAreLoggedAtMostOnceASecond) {
  LogCapture log;
  RefusingEnv env;
  TestServer s(routed(), "127.0.0.1", {}, &env);
  ASSERT_NE(s.port, 0);
  env.refuse = true;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRefused = 50;
  for (int i = 0; i < kRefused; ++i) {
    Client c(s.port);
    c.send(kEmptyPost);
    EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(20)));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  env.refuse = false;
  Client served(s.port);
  served.send(kEmptyPost);
  EXPECT_EQ(served.read().status, 200);
  int lines = 0;
  for (const std::string& l : log.lines()) {
    if (l.find("cannot start a thread for the connection from 127.0.0.1:") == 0) {
      lines++;
      EXPECT_NE(l.find("; closing it unserved"), std::string::npos) << l;
    }
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 1 + seconds.count());
}

// Only the thread's own stack below the current frame is ever given back,
// whatever frame address it is handed.
TEST(ConnStack, ReleasableRangeStaysInsideTheStack) {
  constexpr std::uintptr_t kPage = 4096, low = 0x10000, high = 0x30000, margin = 512;
  struct Case {
    std::uintptr_t frame;
    AddressRange want;
  } cases[] = {
      {0x2F123, {low, 0x2E000}},   // deep in the stack: the pages below the frame less the margin
      {0x2F000 + 600, {low, 0x2F000}},
      {high, {low, 0x2F000}},      // the very top
      {high + 1, {}},              // a frame outside the stack (a sanitizer's heap frame) gives nothing
      {0x7F0000000000, {}},
      {low - 8, {}},
      {low, {}},
      {low + margin, {}},          // nothing left below
      {low + kPage + margin + 10, {low, low + kPage}},
  };
  for (const Case& c : cases) {
    AddressRange r = releasableStack(low, high, c.frame, margin, kPage);
    EXPECT_EQ(r.begin, c.want.begin) << std::hex << c.frame;
    EXPECT_EQ(r.end, c.want.end) << std::hex << c.frame;
  }
}

}  // namespace
}  // namespace ferro
