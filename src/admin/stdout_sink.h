// The admin tool's standard output: results are gathered in a buffer and
// written in large pieces; finish() writes the rest and reports the first
// failed write (a full disk behind a redirection, say), so that the tool
// does not end with status 0 after losing part of its output.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace ferro::admin {

class StdoutSink {
 public:
  explicit StdoutSink(int fd = 1) : fd_(fd) {}
  void add(std::string_view text);
  Status finish();

 private:
  void flush();

  int fd_;
  std::string buffer_;
  int error_ = 0;  // errno of the first failed write
};

}  // namespace ferro::admin
