// The access log: one line per request, written after the handler so the
// handler's own lines come first; INFO below status 400, WARN from 400.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"
#include "http/http_types.h"

namespace ferro {

// Serves through next, then logs the access line.
Handler withAccessLog(Handler next);

// `peer - - "METHOD escaped-path[?query] PROTO" status`
std::string accessLogLine(const Request& r, int status);

// Passes everything through to the inner writer and keeps the status sent.
struct StatusRecorder : ResponseWriter {
  explicit StatusRecorder(ResponseWriter& w) : inner(w) {}
  Headers& Header() override { return inner.Header(); }
  Status Write(std::string_view bytes) override { return inner.Write(bytes); }
  void WriteHeader(int code) override {
    status = code;
    inner.WriteHeader(code);
  }

  ResponseWriter& inner;
  int status = 200;
};

}  // namespace ferro
