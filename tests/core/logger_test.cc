// Leveled logger, line layout and the fatal exit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logger.h"

namespace ferro {
namespace {

// Captures what a line writer writes, through a pipe; restores on exit.
class Capture {
 public:
  explicit Capture(LineWriter& w) : w_(w), saved_(w.fd()) {
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    w_.setFd(fds_[1]);
  }
  ~Capture() {
    w_.setFd(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  LineWriter& w_;
  int saved_;
  int fds_[2];
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = logger().threshold; }
  void TearDown() override { logger().threshold = saved_; }
  LogLevel saved_;
};

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST_F(LoggerTest, ThresholdDropsLowerLevels) {
  Capture cap(logger().writer);
  logger().threshold = LogLevel::kInfo;
  logger().Debugf("hidden {}", 1);
  EXPECT_EQ(cap.take(), "");
  logger().Infof("skipping {}: empty scope", "10.0.0.1");
  EXPECT_TRUE(std::regex_match(cap.take(), std::regex(kStamp + R"(\[INFO\] skipping 10\.0\.0\.1: empty scope\n)")));

  logger().threshold = LogLevel::kError;
  logger().Infof("starting");
  logger().Warnf("warned");
  EXPECT_EQ(cap.take(), "");
  logger().Errorf("failed: {}", -3);
  EXPECT_TRUE(std::regex_match(cap.take(), std::regex(kStamp + R"(\[ERROR\] failed: -3\n)")));

  logger().threshold = LogLevel::kDebug;
  logger().Debugf("d");
  logger().Warnf("w");
  EXPECT_TRUE(std::regex_match(cap.take(), std::regex(kStamp + R"(\[DEBUG\] d\n)" + kStamp + R"(\[WARN\] w\n)")));
}

TEST_F(LoggerTest, ExactlyOneTrailingLineFeed) {
  Capture cap(logger().writer);
  logger().Infof("ends in newline\n");
  logger().Infof("");
  logger().Infof("two\n\n");
  EXPECT_TRUE(std::regex_match(
      cap.take(), std::regex(kStamp + R"(\[INFO\] ends in newline\n)" + kStamp + R"(\[INFO\] \n)" + kStamp +
                             R"(\[INFO\] two\n\n)")));
}

TEST_F(LoggerTest, DefaultWriterHasNoTag) {
  Capture cap(defaultWriter());
  defaultWriter().write("http: accept error");
  defaultWriter().write("");
  EXPECT_TRUE(std::regex_match(cap.take(), std::regex(kStamp + "http: accept error\n" + kStamp + "\n")));
}

// Under systemd, standard error is the journal when JOURNAL_STREAM names its
// device and inode: each line then starts with the syslog priority of its
// level, which the journal strips.  Anywhere else (the variable unset, or
// naming another stream: a child's stderr redirected elsewhere) the line is
// unchanged.
TEST_F(LoggerTest, JournalGetsThePriorityOfEachLevel) {
  const char* old = getenv("JOURNAL_STREAM");
  const std::string saved = old ? old : "";
  logger().threshold = LogLevel::kDebug;
  auto logAll = [] {
    logger().Errorf("e");
    logger().Warnf("w");
    logger().Infof("i");
    logger().Debugf("d");
    defaultWriter().write("fatal");
  };
  const std::string plain = kStamp + R"(\[ERROR\] e\n)" + kStamp + R"(\[WARN\] w\n)" + kStamp +
                            R"(\[INFO\] i\n)" + kStamp + R"(\[DEBUG\] d\n)" + kStamp + "fatal\n";
  const std::string prefixed = "<3>" + kStamp + R"(\[ERROR\] e\n<4>)" + kStamp +
                               R"(\[WARN\] w\n<6>)" + kStamp + R"(\[INFO\] i\n<7>)" + kStamp +
                               R"(\[DEBUG\] d\n<3>)" + kStamp + "fatal\n";
  int probe[2];
  ASSERT_EQ(pipe(probe), 0);
  struct stat other;
  ASSERT_EQ(fstat(probe[1], &other), 0);
  const std::string otherStream = std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino);
  struct Case {
    const char* name;
    bool set;
    bool ownStream;  // the variable names the capture's pipe
    const std::string& want;
  } cases[] = {
      {"journal", true, true, prefixed},
      {"unset", false, false, plain},
      {"another stream", true, false, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("JOURNAL_STREAM", otherStream.c_str(), 1);
    Capture cap(logger().writer);
    const int savedDefault = defaultWriter().fd();
    struct stat st;
    ASSERT_EQ(fstat(logger().writer.fd(), &st), 0);
    const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (!c.set) unsetenv("JOURNAL_STREAM");
    if (c.ownStream) setenv("JOURNAL_STREAM", own.c_str(), 1);
    // The writers look at the variable when they get their descriptor; both
    // write to the one stream here, as to standard error.
    logger().writer.setFd(logger().writer.fd());
    defaultWriter().setFd(logger().writer.fd());
    logAll();
    defaultWriter().setFd(savedDefault);
    EXPECT_TRUE(std::regex_match(cap.take(), std::regex(c.want)));
  }
  close(probe[0]);
  close(probe[1]);
  if (old)
    setenv("JOURNAL_STREAM", saved.c_str(), 1);
  else
    unsetenv("JOURNAL_STREAM");
  logger().writer.setFd(logger().writer.fd());
  defaultWriter().setFd(defaultWriter().fd());
}

// Zones whose offsets move the date, the hour and the minutes, so a header
// in UTC (or with the offset's sign or minutes lost) cannot match.  Each
// line is logged on a fresh thread: a thread keeps the header of its current
// second, and the zone changes here within one second.
TEST_F(LoggerTest, HeaderIsLocalTimeOfTheCall) {
  struct Case {
    const char* tz;
    int offsetSeconds;  // east of UTC
  } cases[] = {
      {"<+0130>-1:30", 90 * 60},
      {"<-1345>13:45", -(13 * 60 + 45) * 60},
      {"<+1415>-14:15", (14 * 60 + 15) * 60},
  };
  const char* oldTz = getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    Capture cap(logger().writer);
    time_t before = 0, after = 0;
    std::thread([&] {
      before = time(nullptr);
      logger().Warnf("x");
      after = time(nullptr);
    }).join();
    const std::string line = cap.take();
    // The expected local fields, computed without the C library's zone code.
    bool matched = false;
    for (time_t t = before; t <= after; ++t) {
      const time_t local = t + c.offsetSeconds;
      struct tm tm;
      gmtime_r(&local, &tm);
      char buf[64];
      strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S [WARN] x\n", &tm);
      matched = matched || line == buf;
    }
    EXPECT_TRUE(matched) << line;
  }
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Lines longer than PIPE_BUF, through a pipe of one page that a reader
// drains: the kernel keeps no such write whole (a regular file would), it
// cuts it wherever the pipe is full.  Only the writer's lock keeps the lines
// of four threads apart.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(page)), page);
  std::string all;
  std::thread reader([&] {
    char buf[1024];  // less than a line: each line takes several reads
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  });
  const int saved = logger().writer.fd();
  logger().writer.setFd(fds[1]);
  constexpr std::size_t kPayload = 3 * PIPE_BUF;
  const std::string payload(kPayload, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logger().Infof("t{} i{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  logger().writer.setFd(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // The head is matched apart: a pattern over the whole line would recurse
  // once per byte in std::regex.
  const std::regex head(kStamp + R"(\[INFO\] t\d i\d+ )");
  size_t count = 0, start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    const std::string_view text(all.data() + start, nl - start);
    const bool whole = text.size() > kPayload && text.substr(text.size() - kPayload) == payload &&
                       std::regex_match(std::string(text.substr(0, text.size() - kPayload)), head);
    ASSERT_TRUE(whole) << "line " << count << " is cut: " << text.substr(0, 80) << "...";
  }
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(count, 200u);
}

TEST(FatalfTest, WritesUntaggedLineAndExitsWithOne) {
  EXPECT_EXIT(Fatalf("invalid configuration: {}", "empty listen address"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] invalid configuration: empty listen address
$)");
}

TEST(ParseLogLevelTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    LogLevel level;
  } cases[] = {
      {"debug", true, LogLevel::kDebug}, {"info", true, LogLevel::kInfo},   {"warn", true, LogLevel::kWarn},
      {"error", true, LogLevel::kError}, {"WARN", true, LogLevel::kWarn},   {"Warn", true, LogLevel::kWarn},
      {"DeBuG", true, LogLevel::kDebug},
      {"\xc4\xb0NFO", true, LogLevel::kInfo},  // U+0130 lower-cases to 'i'
      {"warning", false, {}}, {"fatal", false, {}}, {"1", false, {}}, {" info", false, {}},
      {"info ", false, {}},   {"", false, {}},      {"inf\xff", false, {}},
  };
  for (const Case& c : cases) {
    Result<LogLevel> r = parseLogLevel(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.level) << c.in;
    }
  }
}

TEST(ParseLogLevelTest, ErrorShowsTextAsTyped) {
  struct Case {
    std::string in, msg;
  } cases[] = {
      {"Warning", R"(invalid log level: "Warning" (expected: debug, info, warn, error))"},
      {" info", R"(invalid log level: " info" (expected: debug, info, warn, error))"},
      {"VERBOSE\t\xff", R"(invalid log level: "VERBOSE\t\xff" (expected: debug, info, warn, error))"},
      {"", R"(invalid log level: "" (expected: debug, info, warn, error))"},
  };
  for (const Case& c : cases) {
    Result<LogLevel> r = parseLogLevel(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(LevelNameTest, Names) {
  EXPECT_EQ(levelName(LogLevel::kDebug), "DEBUG");
  EXPECT_EQ(levelName(LogLevel::kInfo), "INFO");
  EXPECT_EQ(levelName(LogLevel::kWarn), "WARN");
  EXPECT_EQ(levelName(LogLevel::kError), "ERROR");
}

}  // namespace
}  // namespace ferro
