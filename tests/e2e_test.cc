// End-to-end tests: the real binary, started as a child process, over real TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_db.h"
#include "service_harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace ferro::testing;

namespace {

// A listening socket that keeps a port taken.
struct TakenPort {
  int fd = -1;
  int port = 0;
  TakenPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { close(fd); }
};

// Sends one request with "Connection: close" and returns the whole answer.
std::string httpExchange(int port, const std::string& method, const std::string& target,
                         const std::string& body) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string line(const std::string& ip) {
  return "{\"pattern\":\"" + ip + "\",\"tag\":\"known\",\"type\":\"equals\"}\n";
}

const std::regex kLinePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// A database as the service makes it, holding `rows` of (ip, scope), last
// and first seen now.
void seedDatabase(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string sql =
      "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER NOT NULL,"
      " first_seen INTEGER NOT NULL, PRIMARY KEY (ip, scope));";
  const std::string now = std::to_string(time(nullptr));
  for (const auto& [ip, scope] : rows) {
    sql += "INSERT INTO known_ips VALUES ('" + ip + "', '" + scope + "', " + now + ", " + now + ");";
  }
  RawDB(path.string()).exec(sql);
}

// The one integer `sql` yields from the database at `path` (-1 if none).
int64_t queryInt(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      value = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

// The service's standard error as a pipe of one page that the test can fill,
// so that the service's next log line blocks inside write(2) right where it
// is written, until the test reads.  That holds the service at a chosen
// point without any hook in it.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    in_ = fds[0];
    out_ = fds[1];
    fcntl(out_, F_SETPIPE_SZ, 4096);
  }
  ~StderrPipe() {
    closeWriteEnd();
    close(in_);
  }
  int writeEnd() const { return out_; }
  // Once the service runs it should hold the only write end, so that
  // readToEnd() ends when the service does.
  void closeWriteEnd() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  // Fills the pipe to its last byte with NULs, which the reads drop.  Written
  // through a descriptor of its own, non-blocking, so the service's stays
  // blocking.
  void fill() {
    const int fd = open(("/proc/self/fd/" + std::to_string(out_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string zeros(4096, '\0');
    while (write(fd, zeros.data(), zeros.size()) > 0) {
    }
    while (write(fd, zeros.data(), 1) > 0) {
    }
    close(fd);
  }
  // What has arrived so far (nothing is waited for).
  std::string readNow() { return readFor(0ms); }
  // Everything until the service has closed its end, or `limit` has passed.
  std::string readToEnd(std::chrono::milliseconds limit) { return readFor(limit); }

 private:
  std::string readFor(std::chrono::milliseconds limit) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
      char buf[4096];
      const ssize_t n = read(in_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\0') text += buf[i];
      }
    }
    return text;
  }
  int in_ = -1;
  int out_ = -1;
};

// The system call thread `tid` of process `pid` is in: its number and first
// argument ("1 0x2": write(2) on standard error), or "running".
std::string syscallOf(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  std::string number, first;
  in >> number >> first;
  return number == "running" || number.empty() ? number : number + " " + first;
}

// How many threads of process `pid` are inside write(2) on their standard error.
int threadsWritingStderr(pid_t pid) {
  int count = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return 0;
  const std::string writing = std::to_string(SYS_write) + " 0x2";
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' && syscallOf(pid, std::atoi(e->d_name)) == writing) count++;
  }
  closedir(d);
  return count;
}

// Waits until `done()` holds, looking every 10 ms; false after `limit`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until a thread of `pid` is blocked writing its standard error.
bool waitForBlockedWriter(pid_t pid, std::chrono::milliseconds limit) {
  return waitFor([pid] { return threadsWritingStderr(pid) > 0; }, limit);
}

// The temporary files of the output writer left in `dir`.
std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") found.push_back(e.path().filename());
  }
  return found;
}

}  // namespace

TEST(EndToEnd, DefaultsServeACurlClientAndStopOnSigterm) {
  TempDir dir;
  int fd = connectTo(8080);
  if (fd >= 0) {
    close(fd);
    GTEST_SKIP() << "port 8080 is in use on this machine";
  }
  Service svc(dir.path, {});
  ASSERT_TRUE(svc.waitForLog(
      "[INFO] listening on 127.0.0.1:8080 (db: ferrowick_helper.db, output: ./, ttl: 168h0m0s)\n"))
      << svc.log();
  EXPECT_TRUE(std::regex_search(svc.log(), kLinePrefix)) << svc.log();
  ASSERT_TRUE(svc.waitListening(8080));

  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -X POST "
                    "--data '[{\"ip\":\"192.0.2.10\",\"scope\":\"office\"}]' "
                    "http://127.0.0.1:8080/v1/known-ips";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char code[8] = {0};
  size_t n = fread(code, 1, sizeof code - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(code, n), "200");
  ASSERT_TRUE(svc.waitForLog("\"POST /v1/known-ips HTTP/1.1\" 200\n"));

  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), 0);
  std::string log = svc.log();
  EXPECT_NE(log.find("[INFO] shutting down\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("shutdown:"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(dir.path / "ferrowick_helper.db"));
}

// With no -output the scope files go to the working directory ("./"), and
// start-up gives it mode 0755 whatever it had (a fresh private one: 0700).
TEST(EndToEnd, DefaultOutputIsTheWorkingDirectoryWithMode0755) {
  TempDir dir;
  ASSERT_EQ(fs::status(dir.path).permissions() & fs::perms::all, fs::perms(0700));
  seedDatabase(dir.path / "ferrowick_helper.db", {{"192.0.2.10", "office"}});
  const std::string port = std::to_string(freePort());
  Service svc(dir.path, {"-port", port});
  ASSERT_TRUE(svc.waitForLog("[INFO] listening on 127.0.0.1:" + port +
                             " (db: ferrowick_helper.db, output: ./, ttl: 168h0m0s)\n"))
      << svc.log();
  EXPECT_EQ(fs::status(dir.path).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(readFile(dir.path / "office.json"), line("192.0.2.10"));
  // No stop signal: the line comes before the signals are routed, and a
  // SIGTERM then would end the service by its default action.
}

// A stop signal that comes before the signals are routed, here while start-up
// writes the scope files, ends the process by the signal's default action,
// with no line logged.  Start-up is held in the middle of that write (after
// "a", before "z"): its WARN line for scope "b/c", which cannot be a file
// name, blocks on a full standard error.
TEST(EndToEnd, SignalBeforeSignalsAreRoutedKillsWithoutALine) {
  TempDir dir;
  seedDatabase(dir.path / "ferrowick_helper.db",
               {{"192.0.2.1", "a"}, {"192.0.2.2", "b/c"}, {"192.0.2.3", "z"}});
  StderrPipe err;
  err.fill();
  Service svc(dir.path, {"-port", std::to_string(freePort()), "-output", "out"}, {}, err.writeEnd());
  err.closeWriteEnd();
  ASSERT_TRUE(waitForBlockedWriter(svc.pid(), 30s)) << err.readToEnd(1s);
  EXPECT_EQ(readFile(dir.path / "out" / "a.json"), line("192.0.2.1"));
  EXPECT_FALSE(fs::exists(dir.path / "out" / "z.json"));
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), -SIGTERM);
  EXPECT_EQ(err.readToEnd(10s), "");
}

TEST(EndToEnd, ListenFailuresAreLoggedAfterTheStartupLineAndExitOne) {
  TakenPort taken;
  struct Case {
    std::string listen;
    int port;
    std::string shown;
  } cases[] = {
      {"::1", 8080, "::1:8080"},
      {"127.0.0.1", taken.port, "127.0.0.1:" + std::to_string(taken.port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    Service svc(dir.path, {"-listen", c.listen, "-port", std::to_string(c.port)});
    EXPECT_EQ(svc.wait(), 1);
    std::string log = svc.log();
    size_t listening = log.find("[INFO] listening on " + c.shown + " (");
    size_t failed = log.find("[ERROR] server terminated: ");
    EXPECT_NE(listening, std::string::npos) << log;
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_LT(listening, failed) << log;
  }
}

TEST(EndToEnd, RequestHeldPastTheDeadlineGivesShutdownErrorAndExitZero) {
  TempDir dir;
  int port = freePort();
  Service svc(dir.path, {"-port", std::to_string(port)});
  ASSERT_TRUE(svc.waitListening(port)) << svc.log();

  // A request whose body never completes keeps the shutdown waiting.  The
  // "100 Continue" proves that the endpoint is reading its body.
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  std::string head =
      "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
      "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got;
  char buf[64];
  ssize_t n;
  while (got.size() < kContinue.size() && (n = read(fd, buf, kContinue.size() - got.size())) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got, kContinue);
  const std::string partial = "[{\"ip\":";
  ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));

  auto start = std::chrono::steady_clock::now();
  svc.signal(SIGINT);
  ASSERT_TRUE(svc.waitForLog("[INFO] shutting down\n"));
  svc.signal(SIGINT);  // a second signal changes nothing
  EXPECT_EQ(svc.wait(30s), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);
  EXPECT_NE(svc.log().find("[ERROR] shutdown: context deadline exceeded\n"), std::string::npos)
      << svc.log();
  close(fd);
}

// Requests that have fully arrived when the stop begins are answered, even
// behind hundreds of connections stalled mid-head (each of which counts as
// a request in progress until its client gives up).
TEST(EndToEnd, StopAnswersCompleteRequestsBehindStalledConnections) {
  TempDir dir;
  int port = freePort();
  Service svc(dir.path, {"-port", std::to_string(port), "-log-level", "warn"});
  ASSERT_TRUE(svc.waitListening(port)) << svc.log();

  std::vector<int> stalled;
  for (int i = 0; i < 300; i++) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "P", 1), 1);
    stalled.push_back(fd);
  }
  std::vector<int> complete;
  for (int i = 0; i < 5; i++) {
    std::string body = R"([{"ip":"192.0.2.)" + std::to_string(100 + i) + R"(","scope":"stop"}])";
    std::string req = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    complete.push_back(fd);
  }
  svc.signal(SIGTERM);
  for (int fd : complete) {
    // Answered (with "Connection: close" unless served before the stop
    // began), then the end of stream.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "no end of stream";
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out << svc.log();
    close(fd);
  }
  // The stalled clients give up: nothing is left to wait for.
  for (int fd : stalled) close(fd);
  EXPECT_EQ(svc.wait(), 0);
  EXPECT_EQ(svc.log().find("shutdown:"), std::string::npos) << svc.log();
}

TEST(EndToEnd, LogLevelErrorHidesInfoLines) {
  TempDir dir;
  int port = freePort();
  Service svc(dir.path, {"-log-level", "error", "-port", std::to_string(port)});
  ASSERT_TRUE(svc.waitListening(port));
  EXPECT_NE(httpExchange(port, "GET", "/nowhere", "").find(" 404 "), std::string::npos);
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), 0);
  EXPECT_EQ(svc.log(), "");
}

TEST(EndToEnd, StartupFailuresExitOneBeforeServing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // the fatal line, after its date and time
    bool databaseCreated;
    std::string otherDbSQL = "";  // makes other.db, refused and left as it was
  } cases[] = {
      {"output path is a file", {"-output", "not-a-dir"},
       "cannot write output: mkdir not-a-dir: not a directory\n", true},
      {"database cannot be opened", {"-db", "missing/dir/x.db"},
       "cannot open database: unable to open database file (14)\n", false},
      {"another program's database", {"-db", "other.db"},
       "cannot open database: not a ferrowick_helper database: its application_id is "
       "0x00000063\n",
       false, "pragma application_id = 99; CREATE TABLE t (x)"},
      {"a newer layout", {"-db", "other.db"},
       "cannot open database: the database has layout version 7, newer than this program knows",
       false, "pragma application_id = 1179801417; pragma user_version = 7"},
      {"known_ips of other columns", {"-db", "other.db"},
       "cannot open database: table known_ips has the columns (ip TEXT, scope TEXT) instead of",
       false, "CREATE TABLE known_ips (ip TEXT, scope TEXT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.path / "not-a-dir") << "x";
    std::string otherBefore;
    if (!c.otherDbSQL.empty()) {
      RawDB((dir.path / "other.db").string()).exec(c.otherDbSQL);
      otherBefore = readFile(dir.path / "other.db");
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-port", std::to_string(freePort())});
    Service svc(dir.path, args);
    EXPECT_EQ(svc.wait(), 1);
    std::string log = svc.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << "fatal lines carry no level tag";
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
    EXPECT_EQ(fs::exists(dir.path / "ferrowick_helper.db"), c.databaseCreated);
    if (!c.otherDbSQL.empty()) {
      EXPECT_TRUE(readFile(dir.path / "other.db") == otherBefore);
    }
    for (const auto& e : fs::directory_iterator(dir.path)) {
      EXPECT_NE(e.path().extension(), ".json") << "no scope file: " << e.path();
    }
  }
}

// The endpoint's answers through the real server, each with its access line:
// INFO below 400, WARN from 400.
TEST(EndToEnd, EndpointAnswersAndTheirAccessLines) {
  TempDir dir;
  {
    // A database whose table refuses one scope, so that the store fails.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "ferrowick_helper.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER NOT NULL,"
                           " first_seen INTEGER NOT NULL, PRIMARY KEY (ip, scope));"
                           "CREATE TRIGGER refuse BEFORE INSERT ON known_ips WHEN NEW.scope = 'refused'"
                           " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  int port = freePort();
  Service svc(dir.path, {"-port", std::to_string(port)});
  ASSERT_TRUE(svc.waitListening(port)) << svc.log();
  struct Case {
    std::string request;
    std::string status;
    std::string body;
    std::string level;  // of the access line
  } cases[] = {
      {R"([{"ip":"192.0.2.1","scope":"a"}])", "200 OK", "", "INFO"},
      {R"([{"ip":"192.0.2.1","scope":"a"},5])", "400 Bad Request", "invalid JSON body\n", "WARN"},
      {"[]", "400 Bad Request", "empty list\n", "WARN"},
      {R"([{"ip":"192.0.2.9","scope":"refused"}])", "500 Internal Server Error", "internal error\n",
       "WARN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = httpExchange(port, "POST", "/v1/known-ips", c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << answer;
  }
  // The access line is written before the answer goes out.
  std::vector<std::string> accessLines;
  const std::regex access(R"(\[(\w+)\] 127\.0\.0\.1:\d+ - - "POST /v1/known-ips HTTP/1\.1" (\d+))");
  const std::string log = svc.log();
  for (std::sregex_iterator it(log.begin(), log.end(), access), end; it != end; ++it) {
    accessLines.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.level + " " + c.status.substr(0, 3));
  EXPECT_EQ(accessLines, want) << log;
  EXPECT_NE(svc.log().find("[ERROR] upsert failed for 192.0.2.9 refused: "), std::string::npos) << svc.log();
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), 0);
}

TEST(EndToEnd, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"-h"}, 0, "Options:\n"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"-log-level", "verbose"}, 1, "invalid configuration: invalid log level: \"verbose\""},
      {{"-port", "0"}, 1, "invalid configuration: port out of range: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    TempDir dir;
    Service svc(dir.path, c.args);
    EXPECT_EQ(svc.wait(), c.status);
    EXPECT_NE(svc.log().find(c.text), std::string::npos) << svc.log();
    EXPECT_FALSE(fs::exists(dir.path / "ferrowick_helper.db"));
  }
}

// Under a service manager: READY=1 once listening, STOPPING=1 at the stop,
// each with its status line; with WATCHDOG_USEC the watchdog timer pings in
// between (here every 50 ms), without it nothing pings.
TEST(EndToEnd, NotifiesReadinessWatchdogAndStoppingWhenSupervised) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "WATCHDOG_USEC=100000" : "no watchdog");
    TempDir dir;
    fs::path sockPath = dir.path / "notify.sock";
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto next = [&] {
      char buf[256];
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
    };
    // The next message that is not a ping, and how many pings came first.
    auto nextState = [&](int* pings) {
      std::string m;
      while ((m = next()) == "WATCHDOG=1") ++*pings;
      return m;
    };

    int port = freePort();
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + sockPath.string()};
    if (watched) env.push_back("WATCHDOG_USEC=100000");
    Service svc(dir.path, {"-port", std::to_string(port)}, env);
    int pings = 0;
    EXPECT_EQ(nextState(&pings), "READY=1\nSTATUS=serving");
    EXPECT_TRUE(svc.waitListening(port, 1s)) << "READY=1 comes once the socket listens";
    if (watched) {
      EXPECT_EQ(next(), "WATCHDOG=1");
    }
    svc.signal(SIGTERM);
    EXPECT_EQ(nextState(&pings), "STOPPING=1\nSTATUS=shutting down");
    EXPECT_EQ(svc.wait(), 0);
    if (!watched) {
      EXPECT_EQ(pings, 0);
    }
    close(sock);
  }
}

// The two tests below run on the service's real one-minute loop.

TEST(EndToEndRealClock, PostedAddressesReachTheirScopeFileAfterTheNextPass) {
  TempDir dir;
  int port = freePort();
  // A directory stands where the file of scope "zz", the last in order,
  // belongs: every pass's rewrite fails there, after "lab" and "office".
  fs::create_directories(dir.path / "out" / "zz.json");
  Service svc(dir.path, {"-port", std::to_string(port), "-output", "out"});
  ASSERT_TRUE(svc.waitListening(port)) << svc.log();
  // Posted at once, most likely in the wall-clock second in which the loop
  // started: the first pass must still count it.
  std::string body =
      R"([{"ip":"192.0.2.10","scope":"office"},{"ip":"2001:DB8:0:0:0:0:0:1","scope":"office"},)"
      R"({"ip":"::ffff:198.51.100.7","scope":"lab"},{"ip":"bad","scope":"lab"},)"
      R"({"ip":"192.0.2.99","scope":"zz"}])";
  std::string answer = httpExchange(port, "POST", "/v1/known-ips", body);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_FALSE(fs::exists(dir.path / "out" / "office.json"));

  ASSERT_TRUE(svc.waitForLog("\"POST /v1/known-ips HTTP/1.1\" 200"));
  // Scopes are written in byte order and each file appears whole (renamed
  // into place), so once "office" is there, "lab" is too.
  auto end = std::chrono::steady_clock::now() + 80s;
  while (!fs::exists(dir.path / "out" / "office.json") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
  }
  std::string office = readFile(dir.path / "out" / "office.json");
  EXPECT_TRUE(office == line("192.0.2.10") + line("2001:db8::1") ||
              office == line("2001:db8::1") + line("192.0.2.10"))
      << office;
  EXPECT_EQ(readFile(dir.path / "out" / "lab.json"), line("198.51.100.7"));
  EXPECT_EQ(fs::status(dir.path / "out" / "lab.json").permissions() & fs::perms::all,
            fs::perms(0644));
  // The failed rewrite is logged, and the service goes on serving.
  ASSERT_TRUE(svc.waitForLog(" out/zz.json: file exists\n")) << svc.log();
  EXPECT_TRUE(std::regex_search(
      svc.log(), std::regex(R"(\[ERROR\] output write failed: rename out/\d+\.tmp out/zz\.json: file exists\n)")))
      << svc.log();
  answer = httpExchange(port, "POST", "/v1/known-ips", R"([{"ip":"192.0.2.11","scope":"office"}])");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), 0);
}

TEST(EndToEndRealClock, RestartKeepsDataAndAnExpiredAddressEmptiesItsFile) {
  TempDir dir;
  int port = freePort();
  {
    Service first(dir.path, {"-port", std::to_string(port)});
    ASSERT_TRUE(first.waitListening(port)) << first.log();
    std::string answer =
        httpExchange(port, "POST", "/v1/known-ips", R"([{"ip":"192.0.2.99","scope":"gone"}])");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // Deletion is strict (last seen before the cutoff): the next run's loop
    // must start its one-minute count in a later wall-clock second than the
    // report's.
    const int64_t lastSeen =
        queryInt(dir.path / "ferrowick_helper.db", "SELECT last_seen FROM known_ips WHERE ip = '192.0.2.99'");
    ASSERT_GT(lastSeen, 0);
    while (time(nullptr) <= lastSeen) {
      std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(lastSeen + 1)));
    }
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(), 0);
  }
  // The restart publishes what the first run stored; with a one-minute TTL
  // the first pass then expires it and empties the file.
  Service second(dir.path, {"-port", std::to_string(port), "-ttl", "1m"});
  ASSERT_TRUE(second.waitListening(port)) << second.log();
  EXPECT_EQ(readFile(dir.path / "gone.json"), line("192.0.2.99"));
  ASSERT_TRUE(second.waitForLog("[INFO] evicted 1 expired IP(s)\n", 90s)) << second.log();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (fs::file_size(dir.path / "gone.json") != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fs::file_size(dir.path / "gone.json"), 0u);
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0);
}

// A stop while a publishing run is in progress lets the run finish: every
// scope file whole, no temporary file left, exit status 0.  The first pass
// of the loop finds the posted entries and publishes them; the run is held
// in the middle (after "a", before "z") by its WARN line for scope "b/c",
// blocked on a full standard error, and the stop begins while it is held.
TEST(EndToEndRealClock, StopDuringAPublishingRunLetsItFinish) {
  TempDir dir;
  StderrPipe err;
  const int port = freePort();
  Service svc(dir.path, {"-port", std::to_string(port), "-output", "out"}, {}, err.writeEnd());
  ASSERT_TRUE(svc.waitListening(port)) << err.readNow();
  const std::string answer = httpExchange(
      port, "POST", "/v1/known-ips",
      R"([{"ip":"192.0.2.1","scope":"a"},{"ip":"192.0.2.2","scope":"b/c"},{"ip":"192.0.2.3","scope":"z"}])");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  std::string log = err.readNow();  // the access line is written before the answer
  err.fill();
  err.closeWriteEnd();

  ASSERT_TRUE(waitForBlockedWriter(svc.pid(), 90s)) << "no publishing run came";
  EXPECT_EQ(readFile(dir.path / "out" / "a.json"), line("192.0.2.1"));
  ASSERT_FALSE(fs::exists(dir.path / "out" / "z.json"));
  // The main thread waits for a signal in a system call of its own; once it
  // has left that call and is blocked again, it has taken the signal and
  // begun the stop (it waits on the log line, or on the run).
  const std::string waiting = syscallOf(svc.pid(), svc.pid());
  ASSERT_NE(waiting, "running");
  svc.signal(SIGTERM);
  EXPECT_TRUE(waitFor([&] {
    const std::string now = syscallOf(svc.pid(), svc.pid());
    return now != waiting && now != "running";
  }, 30s)) << "the stop did not begin";
  EXPECT_FALSE(fs::exists(dir.path / "out" / "z.json"));

  log += err.readToEnd(60s);
  EXPECT_EQ(svc.wait(), 0) << log;
  EXPECT_EQ(readFile(dir.path / "out" / "a.json"), line("192.0.2.1"));
  EXPECT_EQ(readFile(dir.path / "out" / "z.json"), line("192.0.2.3"));
  EXPECT_EQ(tempFiles(dir.path / "out"), std::vector<std::string>{});
  EXPECT_NE(log.find("[WARN] no output file written for scope \"b/c\" because "), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] shutting down\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// Standard error on a pipe whose reader has gone (a "| tee" that exited, a
// restarted log collector): every log line fails to be written, and the
// service goes on regardless.  SIGPIPE is set to its default action for the
// child, as an operator's shell would leave it.
TEST(EndToEnd, LostLogReaderNeitherKillsNorStopsTheService) {
  TempDir dir;
  const int port = freePort();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::string portText = std::to_string(port);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (chdir(dir.path.c_str()) != 0) _exit(127);
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execl(FERRO_BINARY, FERRO_BINARY, "-port", portText.c_str(), "-log-level", "debug",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[0]);  // no reader is left
  close(pipeFds[1]);
  int status = 0;
  auto exited = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
  bool listening = false;
  for (int i = 0; i < 2000 && !listening && !exited(); ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      listening = true;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(listening) << "exit status " << status << " (signal " << WTERMSIG(status) << ")";

  std::string answer =
      httpExchange(port, "POST", "/v1/known-ips", R"([{"ip":"192.0.2.10","scope":"office"}])");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");

  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
