// Buffered writing of the tool's results to standard output.
#include "admin/stdout_sink.h"

#include <unistd.h>

#include <cerrno>

#include "core/errno_reason.h"

namespace ferro::admin {

namespace {
constexpr size_t kFlushAt = 64 * 1024;
}

void StdoutSink::add(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
}

void StdoutSink::flush() {
  std::string_view rest = buffer_;
  while (!rest.empty() && error_ == 0) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  buffer_.clear();
}

Status StdoutSink::finish() {
  flush();
  if (error_ != 0) return Error("write standard output: " + errnoReason(error_), error_);
  return Ok();
}

}  // namespace ferro::admin
