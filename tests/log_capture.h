// Captures the lines of both log writers while alive (tests only).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/logger.h"

namespace ferro::testing {

class LogCapture {
 public:
  // Points the logger's and the default writer at a memory file; with a
  // threshold, also sets the logger's threshold.  What it changed is
  // restored afterwards (and only that: a test may set the threshold itself).
  explicit LogCapture(std::optional<LogLevel> threshold = std::nullopt)
      : fd_(::memfd_create("log", MFD_CLOEXEC)),
        savedLeveled_(logger().writer.fd()),
        savedDefault_(defaultWriter().fd()),
        restoreThreshold_(threshold.has_value()),
        savedThreshold_(logger().threshold) {
    logger().writer.setFd(fd_);
    defaultWriter().setFd(fd_);
    if (threshold) logger().threshold = *threshold;
  }
  ~LogCapture() {
    logger().writer.setFd(savedLeveled_);
    defaultWriter().setFd(savedDefault_);
    if (restoreThreshold_) logger().threshold = savedThreshold_;
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, without its "YYYY/MM/DD HH:MM:SS " header.
  std::vector<std::string> lines() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      out.push_back(line.size() >= kHeader ? line.substr(kHeader) : line);
      start = end + 1;
    }
    return out;
  }
  // The same lines, each followed by a line feed.
  std::string text() const {
    std::string out;
    for (const std::string& l : lines()) out += l + "\n";
    return out;
  }

 private:
  static constexpr std::size_t kHeader = sizeof("2006/01/02 15:04:05 ") - 1;
  int fd_;
  int savedLeveled_;
  int savedDefault_;
  bool restoreThreshold_;
  LogLevel savedThreshold_;
};

}  // namespace ferro::testing
