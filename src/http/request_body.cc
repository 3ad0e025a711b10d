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
    readSome(ec);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = n - parser_.roomLeft();
    parser_.setSink(nullptr, 0);
    bytesRead_ += got;
    if (ec) {
      Error e = fail(failureText(ec));
      if (got > 0) return got;  // the error comes with the next read
      return e;
    }
    if (got > 0) return got;
    if (parser_.is_done()) return std::size_t{0};
  }
}

namespace {

// True when `framing` holds a line feed without a carriage return before it.
bool bareLineFeed(std::string_view framing) {
  for (std::size_t at = framing.find('\n'); at != std::string_view::npos;
       at = framing.find('\n', at + 1)) {
    if (at == 0 || framing[at - 1] != '\r') return true;
  }
  return false;
}

}  // namespace

// Feeds the parser what is buffered and reads more until it makes progress,
// as Beast's read_some does, with one check added before each wait: while
// the parser waits for the end of a chunked body's framing, every byte it
// holds belongs to that framing, which Beast ends only at a CRLF.  A bare LF
// there would make it wait for a line end the client has already sent, and
// the client for an answer; it fails the body at once instead.
void BodyReader::readSome(beast::error_code& ec) {
  for (;;) {
    if (buf_.size() > 0) {
      buf_.consume(parser_.put(buf_.data(), ec));
      if (ec != http::error::need_more) return;
      ec = {};
    }
    const std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (parser_.inChunkFraming() && bareLineFeed(held)) {
      ec = http::error::bad_line_ending;
      return;
    }
    const std::size_t size = beast::read_size(buf_, 65536);
    if (size == 0) {
      ec = http::error::buffer_overflow;
      return;
    }
    const std::size_t n = stream_.read_some(buf_.prepare(size), ec);
    buf_.commit(n);
    if (ec == asio::error::eof) {
      // The body is under way (its head was parsed), so the parser decides
      // whether this end is the body's end or cuts it short.
      ec = {};
      parser_.put_eof(ec);
      return;
    }
    if (ec) return;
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
  if (ec == http::error::bad_line_ending) return "a line of the chunk framing does not end in CRLF";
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
