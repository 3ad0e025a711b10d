// Raw bytes through the request parser, the head checks, the router and the
// access log, as the server runs them, without sockets.  Every input must end
// in an answer or a refusal, never a crash or a hang.
#include <fcntl.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "http_conn.h"
#include "http_server.h"
#include "logger.h"

namespace http = boost::beast::http;
using namespace ferro;

namespace {

using Parser = http::request_parser<http::buffer_body>;

// The body as the handler sees it, fed from the rest of the input.
class InputBody : public ByteSource {
 public:
  InputBody(Parser& p, std::string_view& rest) : p_(p), rest_(rest) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    while (!p_.is_done() && n > 0) {
      p_.get().body().data = buf;
      p_.get().body().size = n;
      boost::beast::error_code ec;
      std::size_t used = p_.put(boost::asio::buffer(rest_.data(), rest_.size()), ec);
      rest_.remove_prefix(used);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = n - p_.get().body().size;
      p_.get().body().data = nullptr;
      if (got > 0) return got;
      if (ec == http::error::need_more && rest_.empty()) {
        p_.put_eof(ec);
        if (ec) return Error("unexpected EOF");
        continue;
      }
      if (ec && ec != http::error::need_more) return Error(ec.message());
      if (used == 0 && !p_.is_done()) return Error("unexpected EOF");
    }
    return std::size_t{0};
  }

 private:
  Parser& p_;
  std::string_view& rest_;
};

struct NullWriter : ResponseWriter {
  Headers& Header() override { return h; }
  Status Write(std::string_view b) override {
    size += b.size();
    return Ok();
  }
  void WriteHeader(int code) override { status = code; }
  Headers h;
  int status = 0;
  std::size_t size = 0;
};

void readAll(ResponseWriter& w, Request& r) {
  char buf[113];
  for (;;) {
    Result<std::size_t> n = r.body->read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  w.WriteHeader(200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Handler handler = [] {
    int devnull = open("/dev/null", O_WRONLY);
    logger().writer.setFd(devnull);
    defaultWriter().setFd(devnull);
    return withAccessLog(newRouter(readAll));
  }();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Several requests may follow one another, as on a kept-alive connection.
  for (int i = 0; i < 8 && !rest.empty(); i++) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::beast::error_code ec;
    try {
      std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
    if (ec || !parser.is_header_done()) {
      std::string answer = refusalResponse({ec == http::error::header_limit ? 431 : 400, ""});
      if (answer.empty()) __builtin_trap();
      return 0;
    }
    Request req;
    req.remoteAddr = "192.0.2.7:1";
    if (std::optional<Refusal> refusal = requestFromHead(parser.get().base(), req)) {
      (void)refusalResponse(*refusal);
      return 0;
    }
    InputBody body(parser, rest);
    req.body = &body;
    NullWriter w;
    handler(w, req);
    if (w.status < 100 || w.status > 999) __builtin_trap();
    if (!parser.is_done()) return 0;  // the connection would close here
  }
  return 0;
}
