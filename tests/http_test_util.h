// Test helpers for the HTTP layer: a response writer that records what a
// handler sends, and log capture into an anonymous file.
#pragma once

#include <unistd.h>

#include <string>

#include "api/http_types.h"
#include "core/logger.h"
#include "log_capture.h"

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


}  // namespace ferro::testing
