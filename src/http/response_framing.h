// The bytes of the answers a session sends.
//
// BufferedResponse is the ResponseWriter a handler writes through: it keeps
// the status, the header fields and the body, and serialize() gives the whole
// answer at once: status line, the handler's fields (sorted by name), a Date,
// a Content-Length this layer computes, and the Connection field the session
// decides.  A handler's own Connection, Content-Length and Transfer-Encoding
// fields never go out as set, and neither does a field whose name is not a
// token; CR and LF inside a value go out as spaces.  An answer to HEAD keeps
// no body; its length is the handler's Content-Length, or else the size of
// what it wrote.  Status codes 1xx, 204 and 304 carry no body.
//
// refusalResponse frames the short plain-text answer to a request the
// session refuses itself; such an answer always closes the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"
#include "http/http_types.h"

namespace ferro {

// A request the HTTP layer answers itself instead of the handler.
struct Refusal {
  int code;
  std::string text;  // body after "<code> <reason>", may be empty
};

// The whole answer for a refused request, with "Connection: close".
std::string refusalResponse(const Refusal& r);

// Collects the handler's answer; the session sends it once the handler
// returns.  `peer` names the client in the lines logged about a handler's
// misuse (a second status, a status that is not three digits) and must
// outlive the writer.
class BufferedResponse : public ResponseWriter {
 public:
  BufferedResponse(bool head, const std::string& peer) : head_(head), peer_(peer) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int code) override;
  Status Write(std::string_view bytes) override;

  // The handler set a Connection field that lists "close".
  bool handlerAsksClose() const;

  // The status line, header block and body, for a request of HTTP/1.<versionMinor>.
  // `close` adds "Connection: close" (HTTP/1.1), `keepAlive10` adds
  // "Connection: keep-alive" (HTTP/1.0).
  std::string serialize(int versionMinor, bool close, bool keepAlive10);

 private:
  bool head_;
  const std::string& peer_;
  Headers header_;
  bool wroteHeader_ = false;
  int status_ = 200;
  std::string body_;
  std::size_t headBodySize_ = 0;
};

}  // namespace ferro
