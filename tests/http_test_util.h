// Test helpers for the HTTP layer: a response writer that records what a
// handler sends, and log capture into an anonymous file.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "http/http_types.h"
#include "core/logger.h"
#include "log_capture.h"

namespace ferro::testing {

// Records what a handler sends; the headers are also kept as they stood
// when the status went out.
struct RecordingWriter : ResponseWriter {
  Headers& Header() override { return header; }
  Status Write(std::string_view bytes) override {
    if (status == 0) WriteHeader(200);
    body.append(bytes);
    return Ok();
  }
  void WriteHeader(int code) override {
    ++writeHeaderCalls;
    if (status != 0) return;
    status = code;
    sentHeaders = header.items();
  }
  Headers header;
  std::vector<std::pair<std::string, std::string>> sentHeaders;
  int status = 0;
  int writeHeaderCalls = 0;
  std::string body;
};


}  // namespace ferro::testing
