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
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ferro {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// The printed name of a level: "DEBUG", "INFO", "WARN", "ERROR".
std::string_view levelName(LogLevel level);

// Converts the text of the -log-level option, matching after Unicode
// lower-casing.  The error shows the text as typed.
Result<LogLevel> parseLogLevel(std::string_view text);

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes one line: date-and-time header, the optional "[tag] ", the
  // formatted message, and a line feed unless the message ends in one.
  void vwrite(std::string_view tag, fmt::string_view format, fmt::format_args args);
  void write(std::string_view message) { vwrite({}, "{}", fmt::make_format_args(message)); }

  // Redirects the writer (tests capture lines through a pipe or file).
  void setFd(int fd) { fd_.store(fd); }
  int fd() const { return fd_.load(); }

 private:
  // Held across the write of one line (logger.cc says how it is taken).
  std::mutex mu_;
  std::atomic<int> fd_;
};

struct Logger {
  // Set once by start-up before any other thread exists; only read afterwards.
  LogLevel threshold = LogLevel::kInfo;
  LineWriter writer{2};

  bool enabled(LogLevel level) const { return level >= threshold; }

  template <class... Args>
  void logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    writer.vwrite(levelName(level), format, fmt::make_format_args(args...));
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
