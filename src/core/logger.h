// Leveled logger and line writers.
//
// Every diagnostic line goes to standard error as
//   "YYYY/MM/DD HH:MM:SS " [ "[LEVEL] " ] message "\n"
// with the local date and time read before the message is formatted.  A line
// is composed completely and written with one write(2) under the writer's
// lock, so lines of one writer never interleave.  Write failures are ignored.
//
// Two writers exist: the one inside the process-wide logger (leveled lines)
// and the default writer (no level tag; fatal start-up errors and the HTTP
// layer's own diagnostics).  Messages use fmt's "{}" placeholders; a text
// that must appear as a double-quoted literal goes through quote().
//
// When a writer's descriptor is the journal (the JOURNAL_STREAM variable
// names its device and inode, as systemd sets it for a service's standard
// error), each line starts with the syslog priority of its level in angle
// brackets ("<3>" ERROR, "<4>" WARN, "<6>" INFO, "<7>" DEBUG), which the
// journal takes off and keeps as the entry's priority.  The default writer's
// lines all report failures and carry "<3>".  Anywhere else the lines are
// exactly as above.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ferro {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// The printed name of a level: "DEBUG", "INFO", "WARN", "ERROR".
std::string_view levelName(LogLevel level);

// The syslog priority of a level: 3 (err), 4 (warning), 6 (info), 7 (debug).
int syslogPriority(LogLevel level);

// Whether `fd` is the stream that `journalStream` (the text of JOURNAL_STREAM,
// "DEVICE:INODE" in decimal; null when unset) names.
bool isJournalStream(int fd, const char* journalStream);

// Converts the text of the -log-level option, matching after Unicode
// lower-casing.  The error shows the text as typed.
Result<LogLevel> parseLogLevel(std::string_view text);

class LineWriter {
 public:
  // The priority of lines that name none: those of the default writer.
  static constexpr int kUntaggedPriority = 3;

  // Finds out at once whether fd is the journal (setFd does so again).
  explicit LineWriter(int fd);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes one line: date-and-time header, the optional "[tag] ", the
  // formatted message, and a line feed unless the message ends in one;
  // before all that "<priority>" when the descriptor is the journal.
  void vwrite(std::string_view tag, fmt::string_view format, fmt::format_args args,
              int priority = kUntaggedPriority);
  void write(std::string_view message) { vwrite({}, "{}", fmt::make_format_args(message)); }

  // Redirects the writer (tests capture lines through a pipe or file) and
  // finds out whether the new descriptor is the journal.
  void setFd(int fd);
  int fd() const { return fd_.load(); }

  // When the write in progress began, on the steady clock; nullopt when no
  // write is in progress.  A reader that stops reading standard error
  // (a paused pager, a stuck log pipeline) leaves a write in progress for
  // good: the stop of the service looks here (service/stop_guard.h).
  std::optional<std::chrono::steady_clock::time_point> writingSince() const;

 private:
  // Held across the write of one line (logger.cc says how it is taken).
  std::mutex mu_;
  std::atomic<int> fd_;
  std::atomic<bool> journal_{false};
  // Steady-clock nanoseconds at the start of the write in progress, 0 when
  // none.
  std::atomic<int64_t> writingSinceNs_{0};
};

struct Logger {
  // Set once by start-up before any other thread exists; only read afterwards.
  LogLevel threshold = LogLevel::kInfo;
  LineWriter writer{2};

  bool enabled(LogLevel level) const { return level >= threshold; }

  template <class... Args>
  void logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    writer.vwrite(levelName(level), format, fmt::make_format_args(args...), syslogPriority(level));
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) {
    logf(LogLevel::kDebug, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) {
    logf(LogLevel::kInfo, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) {
    logf(LogLevel::kWarn, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) {
    logf(LogLevel::kError, f, std::forward<Args>(a)...);
  }
};

// The one process-wide logger.
Logger& logger();

// The process-wide default line writer (no level tag).
LineWriter& defaultWriter();

// Writes one line through the default writer and ends the process with
// status 1 at once; no clean-up runs.
[[noreturn]] void vfatal(fmt::string_view format, fmt::format_args args);
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  vfatal(format, fmt::make_format_args(args...));
}

}  // namespace ferro
