// Request bodies: reads through the parser into the handler's buffer, the
// "100 Continue" a waiting client is owed, and the drain of an unread rest.
#include "http/request_body.h"

#include <fmt/format.h>

namespace ferro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

bool sendAll(SessionStream& stream, std::string_view bytes) {
  beast::error_code ec;
  asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

Result<std::size_t> BodyReader::read(char* out, std::size_t n) {
  if (!error_.empty()) return Error(error_);
  if (parser_.is_done() || n == 0) return std::size_t{0};
  if (continuePending_) {
    continuePending_ = false;
    if (!sendAll(stream_, "HTTP/1.1 100 Continue\r\n\r\n")) return fail("cannot send 100 Continue");
  }
  for (;;) {
    parser_.setSink(out, n);
    beast::error_code ec;
    http::read_some(stream_, buf_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = n - parser_.roomLeft();
    parser_.setSink(nullptr, 0);
    if (ec) {
      Error e = fail(failureText(ec));
      if (got > 0) return got;  // the error comes with the next read
      return e;
    }
    if (got > 0) return got;
    if (parser_.is_done()) return std::size_t{0};
  }
}

std::string BodyReader::failureText(const beast::error_code& ec) const {
  // The body ended early whichever side noticed: the parser (Beast's codes;
  // comparing with an enumerator matches its category and value) or the
  // stream, which reports the end of the peer's data as Asio's eof.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof) {
    return "unexpected EOF";
  }
  if (parser_.framingOverLimit() || ec == http::error::buffer_overflow) {
    return fmt::format("chunk framing beyond {} bytes", kHeaderLimit);
  }
  return ec.message();
}

bool drainBody(SessionStream& stream, ReadBuffer& buf, RequestParser& parser) {
  char scratch[4096];
  std::size_t total = 0;
  BodyReader rest(stream, buf, parser, false);
  while (!parser.is_done()) {
    Result<std::size_t> n = rest.read(scratch, sizeof scratch);
    if (!n || *n == 0) return parser.is_done();
    total += *n;
    if (total > kMaxDrain) return false;
  }
  return true;
}

}  // namespace ferro
