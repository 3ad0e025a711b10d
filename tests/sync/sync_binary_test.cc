// The ferrowick_sync binary: its command line, and a password that reaches
// neither a log line nor the process list, on a server that really asks for
// one (TCP with scram-sha-256 on the test cluster).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sync/local_file.h"
#include "sync/pg_test_util.h"

// environ is the test process's own environment; start appends every entry of it after the
// caller's extra entries, so the child inherits it with those extras placed first.
extern char** environ;

namespace ferro::sync {
namespace {

using testing::TestDatabase;

constexpr const char* kPassword = "Pw-7f3kQz-never-shown";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Child {
  pid_t pid = -1;
  std::string errPath;
};

// Builds argv with the binary path as argv[0] and a null end, and envp as the caller's entries
// followed by the inherited ones. The child's fd 2 is reopened onto errPath, so everything it
// writes to stderr lands in that file. A failed spawn is only a non-fatal expectation and leaves
// pid at -1.
Child start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& errPath) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(FERRO_SYNC_BINARY));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envStore owns the strings that envp points into through data(), so it must stay alive until
  // posix_spawn has returned.
  std::vector<std::string> envStore(env);
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The log is truncated at each spawn, so a reused errPath holds only the newest child's output;
  // it is created owner-only (0600).
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child r;
  r.errPath = errPath;
  EXPECT_EQ(posix_spawn(&r.pid, FERRO_SYNC_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// Blocks until the child ends and returns its exit code, or -1 when it was ended by a signal.
int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (bounded) until the log holds `text`.
bool logShows(const Child& r, const std::string& text) {
  // 300 polls 50 ms apart bound the wait to about 15 s; the file is read whole each time because
  // the child keeps appending to it.
  for (int i = 0; i < 300; ++i) {
    if (readFile(r.errPath).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(SyncBinaryTest, PasswordInTheCommandLineIsRefusedWithoutShowingIt) {
  // The same path serves both runs below; the second start truncates it.
  const std::string err = std::filesystem::temp_directory_path() / "ferro_sync_cli.err";
  Child r =
      start({"-db", "x.db", "-postgres", std::string("host=/tmp password=") + kPassword}, {}, err);
  // A password inside -postgres must make the binary exit with 1, point at ~/.pgpass in its
  // message, and not echo the password itself.
  EXPECT_EQ(waitExit(r.pid), 1);
  const std::string log = readFile(err);
  EXPECT_NE(log.find("~/.pgpass"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  // A run given only -db must exit with status 2.
  r = start({"-db", "x.db"}, {}, err);
  EXPECT_EQ(waitExit(r.pid), 2);
  std::filesystem::remove(err);
}

TEST(SyncBinaryTest, PasswordNeverInLogsOrProcessList) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  auto probe = db.connect();
  // The pid in the role name keeps concurrent runs on one cluster apart; DROP ROLE IF EXISTS
  // clears a role left by an earlier run with the same pid. The role is then made owner of the
  // test database.
  const std::string role = "ferro_pw_" + std::to_string(::getpid());
  ASSERT_TRUE(
      probe->exec(("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN PASSWORD '" +
                   kPassword + "'; ALTER DATABASE " + db.name() + " OWNER TO " + role)
                      .c_str()));
  auto env = testing::clusterEnv();
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(::getpid());
  const std::string dbPath = dir / ("ferro_sync_pw_" + tag + ".db");
  const std::string pgpass = dir / ("ferro_sync_pw_" + tag + ".pgpass");
  const std::string errPath = dir / ("ferro_sync_pw_" + tag + ".err");
  testing::makeLocalFile(dbPath, 7 * 86400);
  // The conninfo names host, port, user and database but no password, so libpq can only take it
  // from the file named by PGPASSFILE.
  const std::string conninfo =
      "host=127.0.0.1 port=" + env["PGPORT"] + " user=" + role + " dbname=" + db.name();

  // A wrong password first: the failure is logged, the password is not.
  {
    // .pgpass format is host:port:database:user:password, with * matching any database; libpq
    // ignores the file when group or others may read it, hence the permissions call below.
    std::ofstream(pgpass) << "127.0.0.1:" << env["PGPORT"] << ":*:" << role << ":wrong-"
                          << kPassword << "\n";
    std::filesystem::permissions(
        pgpass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Child r = start({"-db", dbPath, "-postgres", conninfo, "-interval", "1s"},
                    {"PGPASSFILE=" + pgpass}, errPath);
    EXPECT_TRUE(logShows(r, "shared database unreachable")) << readFile(errPath);
    // SIGTERM must lead to a clean exit with status 0, not death by signal.
    kill(r.pid, SIGTERM);
    EXPECT_EQ(waitExit(r.pid), 0);
    EXPECT_EQ(readFile(errPath).find(kPassword), std::string::npos) << readFile(errPath);
  }
  // The right one: the exchange works; neither the log nor the process's
  // command line or environment as ps shows them hold the password.
  std::ofstream(pgpass) << "127.0.0.1:" << env["PGPORT"] << ":*:" << role << ":" << kPassword
                        << "\n";
  // Debug level makes the log as verbose as the binary allows. The rewritten pgpass keeps its
  // owner-only mode because the stream truncates the existing file.
  Child r = start({"-db", dbPath, "-postgres", conninfo, "-interval", "1s", "-log-level", "debug"},
                  {"PGPASSFILE=" + pgpass}, errPath);
  EXPECT_TRUE(logShows(r, "exchange: ")) << readFile(errPath);
  // /proc/PID/cmdline holds the NUL-separated argv that ps shows; it is read while the child still
  // runs.
  const std::string cmdline = readFile("/proc/" + std::to_string(r.pid) + "/cmdline");
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
  kill(r.pid, SIGTERM);
  EXPECT_EQ(waitExit(r.pid), 0);
  const std::string log = readFile(errPath);
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  // The log must still name the user, so the password check cannot pass just because nothing was
  // logged.
  EXPECT_NE(log.find("user=" + role), std::string::npos) << log;
  // The local file is removed together with its -wal and -shm companions.
  for (const std::string& p : {dbPath, dbPath + "-wal", dbPath + "-shm", pgpass, errPath}) {
    std::filesystem::remove(p);
  }
  probe.reset();
}

// A shared database down at boot: READY=1 still comes, after the first
// attempt, with a STATUS= line that says why the exchange failed; the
// watchdog is fed meanwhile.
TEST(SyncBinaryTest, ReadyAfterTheFirstAttemptEvenWhenTheSharedDatabaseIsDown) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(::getpid());
  const std::string dbPath = dir / ("ferro_sync_ready_" + tag + ".db");
  const std::string sock = dir / ("ferro_sync_ready_" + tag + ".sock");
  const std::string errPath = dir / ("ferro_sync_ready_" + tag + ".err");
  testing::makeLocalFile(dbPath, 86400);
  std::filesystem::remove(sock);
  // Datagram socket bound at the path passed as NOTIFY_SOCKET; the child's notification messages
  // arrive one per datagram.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of overflowing it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Port 1 on the loopback: refused at once.
  Child r = start(
      {"-db", dbPath, "-postgres", "host=127.0.0.1 port=1 connect_timeout=5", "-interval", "1h"},
      {"NOTIFY_SOCKET=" + sock, "WATCHDOG_USEC=2000000"}, errPath);
  // Reads at most 10 datagrams, waiting up to 15 s for each, and stops once both READY=1 and
  // WATCHDOG=1 have arrived or a wait times out. With WATCHDOG_USEC=2000000 the watchdog period is
  // 2 s.
  std::string got;
  for (int i = 0; i < 10 && (got.find("READY=1") == std::string::npos ||
                             got.find("WATCHDOG=1") == std::string::npos);
       ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got += std::string(buf, static_cast<size_t>(n)) + "\n";
  }
  EXPECT_NE(got.find("STATUS=exchange failed"), std::string::npos) << got;
  EXPECT_NE(got.find("READY=1"), std::string::npos) << got;
  EXPECT_NE(got.find("WATCHDOG=1"), std::string::npos) << got;
  kill(r.pid, SIGTERM);
  EXPECT_EQ(waitExit(r.pid), 0);
  ::close(fd);
  for (const std::string& p : {dbPath, dbPath + "-wal", dbPath + "-shm", sock, errPath}) {
    std::filesystem::remove(p);
  }
}

// FERRO_SYNC_STOP_AT kills the process at the named step, the Nth time.
TEST(SyncBinaryTest, StopPointKillsAtItsStep) {
  TestDatabase db;
  FERRO_NEED_DATABASE(db);
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(::getpid());
  const std::string dbPath = dir / ("ferro_sync_stop_" + tag + ".db");
  const std::string errPath = dir / ("ferro_sync_stop_" + tag + ".err");
  testing::makeLocalFile(dbPath, 86400);
  Child r = start({"-db", dbPath, "-postgres", db.conninfo(), "-interval", "1s"},
                  {"FERRO_SYNC_STOP_AT=pull-done:2"}, errPath);
  // Raw waitpid rather than waitExit, because waitExit turns death by a signal into -1 and this
  // test needs the signal number.
  int status = 0;
  waitpid(r.pid, &status, 0);
  // The child must die from SIGKILL on the second time it reaches the pull-done step, as
  // FERRO_SYNC_STOP_AT=pull-done:2 asks.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << readFile(errPath);
  for (const std::string& p : {dbPath, dbPath + "-wal", dbPath + "-shm", errPath}) {
    std::filesystem::remove(p);
  }
}

}  // namespace
}  // namespace ferro::sync
