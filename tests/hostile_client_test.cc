// Hostile clients against the real binary over real TCP: slow senders,
// half-open connections, huge bodies, deep nesting, oversized heads and
// invalid UTF-8.  Each test checks the documented answer, that a normal client
// is served meanwhile, that nothing answered 200 is lost, and that SIGTERM
// still ends the service with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace ferro::testing;

namespace {

// Writes as much of `data` as the peer takes; the count written.  A peer that
// closes early gives a short count, never SIGPIPE.
size_t sendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Reads one answer: the head and a body of its Content-Length, or up to end
// of stream.  Empty when nothing came within `timeout`.
std::string readAnswer(int fd, std::chrono::milliseconds timeout = 20s) {
  std::string out;
  auto end = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    size_t headEnd = out.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd) {
        size_t len = std::stoul(out.substr(cl + 16));
        if (out.size() >= headEnd + 4 + len) return out.substr(0, headEnd + 4 + len);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return out;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// True when the server ends the stream (within `timeout`) with nothing more sent.
bool endOfStream(int fd, std::chrono::milliseconds timeout = 5s) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

std::string bodyOf(const std::string& answer) {
  size_t headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
}

std::string postHead(size_t length, const std::string& extra = "") {
  return "POST /v1/known-ips HTTP/1.1\r\nHost: localhost\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// One request on a connection of its own; the whole answer.
std::string roundTrip(int port, const std::string& request, std::chrono::milliseconds timeout = 20s) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, request);
  std::string answer = readAnswer(fd, timeout);
  close(fd);
  return answer;
}

// Waits until `ready()` holds, asking again only when the file `name` in
// `dir` has been written to (the database's WAL file grows with every
// commit), so that no core is spent asking.  False when it did not hold
// within `limit`.
bool waitForWrites(const fs::path& dir, const std::string& name, std::chrono::milliseconds limit,
                   const std::function<bool()>& ready) {
  const int in = inotify_init1(IN_CLOEXEC);
  if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify: " << strerror(errno);
    if (in >= 0) close(in);
    return false;
  }
  const auto until = Clock::now() + limit;
  bool ok = ready();  // after the watch is set: no write between goes unseen
  while (!ok) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{in, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = read(in, buf, sizeof buf);
    bool written = false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      written = written || (e->len > 0 && name == e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    if (written) ok = ready();
  }
  close(in);
  return ok;
}

std::string item(const std::string& ip, const std::string& scope) {
  return R"({"ip":")" + ip + R"(","scope":")" + scope + R"("})";
}

// Every test runs its own service and ends by checking that a normal client
// is still served and that SIGTERM stops the service with status 0.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    svc_.emplace(dir_.path, std::vector<std::string>{"-port", std::to_string(port_), "-db",
                                                     "db", "-output", "out", "-log-level",
                                                     "warn"});
    ASSERT_TRUE(svc_->waitListening(port_)) << svc_->log();
  }

  void TearDown() override {
    if (!svc_) return;
    EXPECT_TRUE(svc_->alive()) << svc_->log();
    expectNormalClientServed("192.0.2.250");
    // Connections a test left open without a request in progress must not
    // hold up the stop: no "shutdown: context deadline exceeded".
    svc_->signal(SIGTERM);
    EXPECT_EQ(svc_->wait(), 0) << svc_->log();
    for (int fd : heldOpen_) close(fd);
    EXPECT_EQ(svc_->log().find("shutdown:"), std::string::npos) << svc_->log();
    EXPECT_EQ(svc_->log().find("panic"), std::string::npos) << svc_->log();
    EXPECT_EQ(stored("192.0.2.250"), 1) << "the last normal report was lost";
  }

  // A well-formed report on a fresh connection, answered 200 promptly.
  void expectNormalClientServed(const std::string& ip, std::chrono::milliseconds within = 5s) {
    std::string body = "[" + item(ip, "normal") + "]";
    auto start = Clock::now();
    std::string answer = roundTrip(port_, postHead(body.size()) + body, within);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer << svc_->log();
    EXPECT_LT(Clock::now() - start, within);
  }

  // How many rows the database holds for `ip` (any scope).
  long stored(const std::string& ip) { return count("SELECT COUNT(*) FROM known_ips WHERE ip = ?", ip); }

  long count(const char* sql, const std::string& param = "") {
    sqlite3* db = nullptr;
    long n = -1;
    if (sqlite3_open_v2((dir_.path / "db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        if (!param.empty()) sqlite3_bind_text(st, 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  // In memory: every upsert is a synced transaction, and the 100,000-item
  // request should measure the service, not the disk.
  TempDir dir_{TempDir::kPreferMemory};
  int port_ = 0;
  std::vector<int> heldOpen_;  // closed only after the service has stopped
  std::optional<Service> svc_;
};

TEST_F(Hostile, SlowHeaderSendersDoNotHoldUpANormalClient) {
  constexpr int kSlow = 6;
  std::string body = "[" + item("192.0.2.20", "slow") + "]";
  std::string request = postHead(body.size()) + body;
  std::vector<int> fds;
  for (int i = 0; i < kSlow; i++) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // One byte per connection every 50 ms, all but the last, which waits
  // until the normal clients are done: the slow requests stay incomplete
  // for as long as those clients are served, however slow the machine.
  std::mutex mu;
  std::condition_variable cv;
  size_t sent = 0;         // under mu
  bool normalDone = false;  // under mu
  std::thread loris([&] {
    for (size_t i = 0; i < request.size(); i++) {
      if (i + 1 == request.size()) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return normalDone; });
      }
      for (int fd : fds) sendAll(fd, std::string_view(&request[i], 1));
      {
        std::lock_guard<std::mutex> lk(mu);
        sent = i + 1;
      }
      cv.notify_all();
      if (i + 1 < request.size()) std::this_thread::sleep_for(50ms);  // the pace, not a wait
    }
  });
  {
    // The slow requests have begun: their heads are partly in.
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return sent >= 4; });
  }
  for (int i = 0; i < 3; i++) expectNormalClientServed("192.0.2." + std::to_string(21 + i));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_LT(sent, request.size()) << "the slow requests should still be incomplete";
    normalDone = true;
  }
  cv.notify_all();
  loris.join();
  for (int fd : fds) {
    EXPECT_EQ(statusLine(readAnswer(fd)), "HTTP/1.1 200 OK");
    close(fd);
  }
  EXPECT_EQ(stored("192.0.2.20"), 1);
}

TEST_F(Hostile, HalfOpenAndHalfClosedConnections) {
  // Connections that never send a byte stay open beside normal traffic, and
  // until the service stops.
  for (int i = 0; i < 20; i++) heldOpen_.push_back(connectTo(port_));
  expectNormalClientServed("192.0.2.30");

  // A head cut off by the client's half-close: no request, no answer.
  int fd = connectTo(port_);
  sendAll(fd, "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Le");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAnswer(fd, 5s), "");
  close(fd);

  // A body cut off inside its first value: refused, nothing recorded.
  std::string partial = "[" + item("192.0.2.31", "half") + R"(,{"ip":"192.0.2.32")";
  fd = connectTo(port_);
  sendAll(fd, postHead(200) + partial);
  shutdown(fd, SHUT_WR);
  std::string answer = readAnswer(fd, 5s);
  close(fd);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
  EXPECT_EQ(bodyOf(answer), "invalid JSON body\n");
  EXPECT_EQ(stored("192.0.2.31"), 0);

  // A body whose first value is complete but that ends before its declared
  // length: the value is all that counts.
  std::string complete = "[" + item("192.0.2.33", "half") + "]";
  fd = connectTo(port_);
  sendAll(fd, postHead(1000) + complete);
  shutdown(fd, SHUT_WR);
  answer = readAnswer(fd, 5s);
  EXPECT_TRUE(endOfStream(fd));
  close(fd);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(stored("192.0.2.33"), 1);

  // A complete request, then the half-close: the answer, then the server's
  // end of stream, so no connection is left half-open on its side.
  for (int i = 0; i < 5; i++) {
    complete = "[" + item("192.0.2.36", "half") + "]";
    fd = connectTo(port_);
    sendAll(fd, postHead(complete.size()) + complete);
    shutdown(fd, SHUT_WR);
    answer = readAnswer(fd, 5s);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_TRUE(endOfStream(fd));
    close(fd);
  }

  // The same, with the client still holding its side open: the answer comes
  // as soon as the value is complete, without waiting for the rest.
  fd = connectTo(port_);
  complete = "[" + item("192.0.2.34", "half") + "]";
  sendAll(fd, postHead(1000) + complete);
  answer = readAnswer(fd, 5s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  close(fd);

  expectNormalClientServed("192.0.2.35");
}

TEST_F(Hostile, HundredMegabytesOfGarbageAfterTheFirstValue) {
  constexpr size_t kGarbage = 100u << 20;
  std::string value = "[" + item("192.0.2.40", "huge") + "]";
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sendAll(fd, postHead(value.size() + kGarbage) + value), postHead(value.size() + kGarbage).size() + value.size());
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    std::string chunk(1 << 20, ' ');
    for (size_t i = 0; i < chunk.size(); i += 7) chunk[i] = static_cast<char>(0x80 + i % 100);
    for (size_t done = 0; done < kGarbage; done += chunk.size()) {
      size_t n = sendAll(fd, chunk);
      sent += n;
      if (n < chunk.size()) break;  // the server has answered and closed
    }
  });
  std::string answer = readAnswer(fd, 30s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer.substr(0, 200);
  // What shows that the garbage holds nothing up is the count of it sent,
  // below; the bound here only ends a wait that would never end, with room
  // for a sanitizer build on a loaded machine.
  expectNormalClientServed("192.0.2.41", 30s);
  sender.join();
  close(fd);
  EXPECT_LT(sent.load(), kGarbage) << "the server should not have read the garbage to its end";
  EXPECT_EQ(stored("192.0.2.40"), 1);
}

TEST_F(Hostile, TwentyMegabyteFirstValue) {
  // One valid item carrying a 20 MB member the service ignores, then another.
  std::string value = R"([{"ip":"192.0.2.45","scope":"big","pad":")" + std::string(20u << 20, 'x') +
                      R"("},)" + item("192.0.2.46", "big") + "]";
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  std::thread sender([&] { sendAll(fd, postHead(value.size()) + value); });
  std::string answer = readAnswer(fd, 60s);
  sender.join();
  close(fd);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(stored("192.0.2.45"), 1);
  EXPECT_EQ(stored("192.0.2.46"), 1);
}

TEST_F(Hostile, HundredThousandItemsInOneRequest) {
  if (dir_.path.string().rfind("/dev/shm/", 0) != 0) {
    GTEST_SKIP() << "no /dev/shm: 100,000 synced transactions on a disk take minutes";
  }
  constexpr int kItems = 100000;
  std::string value = "[";
  for (int i = 1; i <= kItems; i++) {
    char ip[40];
    snprintf(ip, sizeof ip, "2001:db8::%x:%x", i >> 16, i & 0xffff);
    if (i > 1) value += ',';
    value += item(ip, "many");
  }
  value += "]";
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  std::thread sender([&] { sendAll(fd, postHead(value.size()) + value); });
  // A normal client is served while the big request is being stored: wait
  // until its first rows are in.
  EXPECT_TRUE(waitForWrites(dir_.path, "db-wal", 60s, [&] {
    return count("SELECT COUNT(*) FROM known_ips WHERE scope = 'many'") > 0;
  })) << svc_->log();
  expectNormalClientServed("192.0.2.50", 10s);
  EXPECT_LT(count("SELECT COUNT(*) FROM known_ips WHERE scope = 'many'"), kItems)
      << "the big request was already stored: nothing ran beside it";
  std::string answer = readAnswer(fd, 120s);
  sender.join();
  close(fd);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_ips WHERE scope = 'many'"), kItems);
}

TEST_F(Hostile, NestingBeyondTheLimitIsRefusedWithoutHarm) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    std::string body;
    std::string status;
  } cases[] = {
      // The top-level array counts as one level.
      {"10000 levels", R"([{"ip":"192.0.2.60","scope":"deep","x":)" + nested(9998) + "}]",
       "HTTP/1.1 200 OK"},
      {"10001 levels", R"([{"ip":"192.0.2.61","scope":"deep","x":)" + nested(9999) + "}]",
       "HTTP/1.1 400 Bad Request"},
      {"10001 arrays", nested(10001), "HTTP/1.1 400 Bad Request"},
      {"a million open arrays", std::string(1000000, '['), "HTTP/1.1 400 Bad Request"},
      {"a million open objects", std::string("[") + [] {
         std::string s;
         for (int i = 0; i < 200000; i++) s += R"({"x":)";
         return s;
       }(),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(port_);
    std::thread sender([&] { sendAll(fd, postHead(c.body.size()) + c.body); });
    std::string answer = readAnswer(fd);
    sender.join();
    close(fd);
    EXPECT_EQ(statusLine(answer), c.status) << answer;
    if (c.status != "HTTP/1.1 200 OK") {
      EXPECT_EQ(bodyOf(answer), "invalid JSON body\n");
    }
  }
  EXPECT_EQ(stored("192.0.2.60"), 1);
  EXPECT_EQ(stored("192.0.2.61"), 0);
}

TEST_F(Hostile, HeadBlocksOverTheLimitGet431OnlyPastIt) {
  auto fields = [](size_t total, size_t each) {
    std::string s;
    for (size_t i = 0; s.size() < total; i++) {
      s += "X-Fill-" + std::to_string(i) + ": " + std::string(each, 'a') + "\r\n";
    }
    return s;
  };
  std::string body = "[" + item("192.0.2.70", "head") + "]";
  // One field that makes the whole head (request line, fields, blank line)
  // `total` bytes long.
  auto oneFieldHead = [&](size_t total) {
    const size_t rest = postHead(body.size()).size() + std::string("X-Big: \r\n").size();
    return "X-Big: " + std::string(total - rest, 'a') + "\r\n";
  };
  constexpr size_t kHeadLimit = (1u << 20) + 4096;  // the service's limit
  struct Case {
    std::string name;
    std::string extra;
    std::string status;
  } cases[] = {
      {"1,000,000 bytes of fields", fields(1000000, 60000), "HTTP/1.1 200 OK"},
      {"1.1 MiB of fields", fields(1100000, 60000), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"8 MiB of fields", fields(8u << 20, 60000), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one 200 KB field", fields(1, 200000), "HTTP/1.1 200 OK"},
      {"one field, head of exactly the limit", oneFieldHead(kHeadLimit), "HTTP/1.1 200 OK"},
      {"one field, head one byte over", oneFieldHead(kHeadLimit + 1),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(port_);
    std::thread sender([&] { sendAll(fd, postHead(body.size(), c.extra) + body); });
    std::string answer = readAnswer(fd);
    sender.join();
    close(fd);
    EXPECT_EQ(statusLine(answer), c.status) << answer.substr(0, 200);
    expectNormalClientServed("192.0.2.71");
  }
  EXPECT_EQ(stored("192.0.2.70"), 1);
}

TEST_F(Hostile, InvalidUtf8InBodyTargetAndHeaders) {
  // In a scope: each bad byte is recorded as U+FFFD.
  std::string body = "[" + item("192.0.2.80", "a\xff\xfe" "b") + "]";
  std::string answer = roundTrip(port_, postHead(body.size()) + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_ips WHERE ip = '192.0.2.80' AND scope = ?",
                  "a\xef\xbf\xbd\xef\xbf\xbd" "b"),
            1);

  // In an address: skipped with a WARN line (the byte already decoded to
  // U+FFFD, which the quoted form shows as it is); the request succeeds.
  body = "[" + item("192.0.2.\xff", "x") + "," + item("192.0.2.81", "x") + "]";
  answer = roundTrip(port_, postHead(body.size()) + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(stored("192.0.2.81"), 1);
  EXPECT_NE(svc_->log().find("[WARN] skipping invalid IP \"192.0.2.\xef\xbf\xbd\"\n"), std::string::npos)
      << svc_->log();

  // Outside any string: not JSON.
  body = "\xff[" + item("192.0.2.82", "x") + "]";
  answer = roundTrip(port_, postHead(body.size()) + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
  EXPECT_EQ(bodyOf(answer), "invalid JSON body\n");
  EXPECT_EQ(stored("192.0.2.82"), 0);

  // In the path: not the route (404); in the query of the route: the
  // endpoint is reached.
  body = "[" + item("192.0.2.83", "x") + "]";
  answer = roundTrip(port_, "POST /v1/known-ips\xff HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found") << answer;
  EXPECT_EQ(stored("192.0.2.83"), 0);
  body = "[" + item("192.0.2.84", "x") + "]";
  answer = roundTrip(port_, "POST /v1/known-ips?src=\xff\xfe HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(stored("192.0.2.84"), 1);

  // In a header value (no header is examined) and in a header name.
  body = "[" + item("192.0.2.85", "x") + "]";
  answer = roundTrip(port_, postHead(body.size(), "X-Note: caf\xe9 \xff\r\n") + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(stored("192.0.2.85"), 1);
  body = "[" + item("192.0.2.86", "x") + "]";
  answer = roundTrip(port_, postHead(body.size(), "X-N\xffte: 1\r\n") + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
  EXPECT_EQ(stored("192.0.2.86"), 0);
}

}  // namespace
