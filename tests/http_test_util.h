// Test helpers for the HTTP layer: a response writer that records what a
// handler sends, and log capture into an anonymous file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "http_types.h"
#include "logger.h"

namespace ferro::testing {

struct RecordingWriter : ResponseWriter {
  Headers& Header() override { return header; }
  Status Write(std::string_view bytes) override {
    if (status == 0) WriteHeader(200);
    body.append(bytes);
    return Ok();
  }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  Headers header;
  int status = 0;
  std::string body;
};

// Points both log writers at a fresh anonymous file while alive.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", 0)) {
    oldLeveled_ = logger().writer.fd();
    oldDefault_ = defaultWriter().fd();
    logger().writer.setFd(fd_);
    defaultWriter().setFd(fd_);
  }
  ~LogCapture() {
    logger().writer.setFd(oldLeveled_);
    defaultWriter().setFd(oldDefault_);
    ::close(fd_);
  }
  // Everything logged so far, without the date-and-time headers.
  std::string text() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    std::string out;
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      out += (line.size() >= 20 ? line.substr(20) : line) + "\n";
      pos = end + 1;
    }
    return out;
  }

 private:
  int fd_;
  int oldLeveled_;
  int oldDefault_;
};

}  // namespace ferro::testing
