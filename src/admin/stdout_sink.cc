// Buffered writing of the tool's results to standard output.
#include "admin/stdout_sink.h"

#include "core/errno_reason.h"
#include "core/file_system.h"

namespace ferro::admin {

namespace {
constexpr size_t kFlushAt = 64 * 1024;
}

void StdoutSink::add(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
}

void StdoutSink::flush() {
  // After the first failure the rest is dropped: that failure is the report.
  if (error_ == 0 && !buffer_.empty()) error_ = FileSystem::real().write(fd_, buffer_);
  buffer_.clear();
}

Status StdoutSink::finish() {
  flush();
  if (error_ != 0) return Error("write standard output: " + errnoReason(error_), error_);
  return Ok();
}

}  // namespace ferro::admin
