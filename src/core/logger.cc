// The leveled logger and the line writer: log-level names and parsing, the
// date-and-time header, one write(2) per line.
#include "core/logger.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/file_system.h"
#include "core/process_exit.h"
#include "core/quote.h"
#include "core/unicode.h"

namespace ferro {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "";
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return 7;
    case LogLevel::kInfo: return 6;
    case LogLevel::kWarn: return 4;
    case LogLevel::kError: return 3;
  }
  return LineWriter::kUntaggedPriority;
}

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  // Exactly two decimal numbers around one colon; anything else names no
  // stream.
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

Result<LogLevel> parseLogLevel(std::string_view text) {
  // Lower-cased code point by code point, so "WARN", "Warn" and even "İNFO"
  // (whose simple lower-case mapping is "i") match; the names are ASCII, so
  // only mappings into ASCII matter.  Invalid bytes become
  // U+FFFD and so never match.  Nothing is trimmed.
  std::string lower;
  lower.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t width;
    char32_t c = unicode::decodeUTF8(rest, &width);
    unicode::appendUTF8(lower, unicode::lowerIntoASCII(c));
    rest.remove_prefix(width);
  }
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "error") return LogLevel::kError;
  return Error(
      fmt::format("invalid log level: {} (expected: debug, info, warn, error)", quote(text)));
}

namespace {

// A writer's lock is held across one write(2), a few microseconds; under load
// a waiter that spins that long instead of sleeping saves a futex sleep and
// wake-up, which cost more than the write itself.  So it is tried for about
// the time of one short write first, and only then waited for as usual.
class SpinFirstLock {
 public:
  explicit SpinFirstLock(std::mutex& mu) : mu_(mu) {
    constexpr int kSpins = 200;
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  ~SpinFirstLock() { mu_.unlock(); }
  SpinFirstLock(const SpinFirstLock&) = delete;
  SpinFirstLock& operator=(const SpinFirstLock&) = delete;

 private:
  std::mutex& mu_;
};

}  // namespace

LineWriter::LineWriter(int fd)
    : fd_(fd), journal_(isJournalStream(fd, std::getenv("JOURNAL_STREAM"))) {}

void LineWriter::setFd(int fd) {
  fd_.store(fd);
  journal_.store(isJournalStream(fd, std::getenv("JOURNAL_STREAM")));
}

void LineWriter::vwrite(std::string_view tag, fmt::string_view format, fmt::format_args args,
                        int priority) {
  // The instant is taken before anything is formatted, and date and time come
  // from that one instant.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Busy threads log many lines a second: each keeps the header of the
  // current second, which spares localtime_r (and the time-zone lock inside
  // it) on all lines but the first of each second.
  thread_local time_t headerSecond = -1;
  thread_local char header[32];
  thread_local std::size_t headerSize = 0;
  if (now.tv_sec != headerSecond) {
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    auto end = fmt::format_to_n(header, sizeof header, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
    headerSize = std::min(end.size, sizeof header);
    headerSecond = now.tv_sec;
  }

  fmt::memory_buffer line;
  // The journal reads a priority only at the very start of a line.
  if (journal_.load(std::memory_order_relaxed))
    fmt::format_to(std::back_inserter(line), "<{}>", priority);
  line.append(header, header + headerSize);
  if (!tag.empty()) fmt::format_to(std::back_inserter(line), "[{}] ", tag);
  fmt::vformat_to(std::back_inserter(line), format, args);
  if (line.size() == 0 || line[line.size() - 1] != '\n') line.push_back('\n');

  SpinFirstLock lock(mu_);
  // One write per line.  A write cut short by a signal or a partial write
  // is continued, still under the lock, so the line stays whole; any other
  // failure is ignored and the line is lost.
  const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  writingSinceNs_.store(since == 0 ? 1 : since);
  (void)writeFully(fd_.load(), std::string_view(line.data(), line.size()));
  writingSinceNs_.store(0);
}

std::optional<std::chrono::steady_clock::time_point> LineWriter::writingSince() const {
  const int64_t ns = writingSinceNs_.load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

Logger& logger() {
  static Logger* instance = new Logger();  // lives until the process ends
  return *instance;
}

LineWriter& defaultWriter() {
  static LineWriter* instance = new LineWriter(2);
  return *instance;
}

void vfatal(fmt::string_view format, fmt::format_args args) {
  defaultWriter().vwrite({}, format, args);
  exitProcess(1);
}

}  // namespace ferro
