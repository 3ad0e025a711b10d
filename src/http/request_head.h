// Reading and checking a request head: the parser that fills a Request
// (and later streams its body), the read of the head off the stream, and
// the checks a head must pass before a handler sees the request.  Used by
// the session (http_session.h) alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "http/beast_http.h"
#include "http/http_session.h"
#include "http/http_types.h"
#include "http/mapped_allocator.h"
#include "http/response_framing.h"

namespace ferro {

// A connection's read buffer: a head's worth at most, its large sizes mapped
// on their own so that they are given back whole.
using ReadBuffer = boost::beast::basic_flat_buffer<MappedAllocator<char>>;

// Beast's own request parser keeps the fields in basic_fields, which stores
// at most 64 KiB per field; a request head may hold a single field of almost
// the whole head limit, so this parser hands every field straight to the
// request's packed header block instead.  It also streams the body into
// whatever buffer the handler's read offers (as Beast's buffer_body does),
// and counts what a chunked body carries besides its data: extensions and
// trailer fields are read and dropped, and together may take no more than a
// head may (Beast alone would gather them without bound).  Trailers are not
// added to the request's fields: nothing here uses them.
class RequestParser : public boost::beast::http::basic_parser<true> {
  using ErrorCode = boost::beast::error_code;
  using StringView = boost::beast::string_view;
  using Verb = boost::beast::http::verb;
  using FieldName = boost::beast::http::field;
  using HttpError = boost::beast::http::error;

 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
  }

  int version() const { return version_; }
  // Bytes of the request line's parts and of the header fields taken so far.
  std::uint64_t headBytes() const { return headBytes_; }
  // The chunk extensions and trailer fields passed the limit.
  bool framingOverLimit() const { return framing_ > kHeaderLimit; }

  // True while the parser waits in a chunked body's framing (a chunk-size
  // line with the line end before it, or the last chunk's line and trailer
  // section): every byte it has not taken yet belongs to that framing.
  bool inChunkFraming() const {
    return chunked() && is_header_done() && !is_done() && chunkLeft_ == 0;
  }

  // Body bytes go to [out, out + n) until the next call.
  void setSink(char* out, std::size_t n) {
    out_ = out;
    room_ = n;
  }
  std::size_t roomLeft() const { return room_; }

 private:
  void on_request_impl(Verb, StringView method, StringView target, int version,
                       ErrorCode&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
    headBytes_ += method.size() + target.size();
  }
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(FieldName, StringView name, StringView value, ErrorCode& ec) override {
    if (!is_header_done()) {
      req_.header.Add(std::string_view(name.data(), name.size()),
                      std::string_view(value.data(), value.size()));
      headBytes_ += name.size() + value.size();
    } else {
      countFraming(name.size() + value.size() + 4, ec);  // a trailer field and its line end
    }
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(StringView body, ErrorCode& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, StringView extensions, ErrorCode& ec) override {
    chunkLeft_ = size;
    countFraming(extensions.size(), ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, StringView body, ErrorCode& ec) override {
    const std::size_t n = take(body, ec);
    chunkLeft_ = remain - n;
    return n;
  }
  void on_finish_impl(ErrorCode&) override {}

  void countFraming(std::size_t n, ErrorCode& ec) {
    framing_ += n;
    if (framingOverLimit()) ec = HttpError::header_limit;
  }

  std::size_t take(StringView body, ErrorCode& ec) {
    const std::size_t n = std::min(room_, body.size());
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n < body.size()) ec = HttpError::need_buffer;  // the rest waits for the next read
    return n;
  }

  Request& req_;
  int version_ = 0;
  std::uint64_t headBytes_ = 0;
  std::uint64_t framing_ = 0;
  std::uint64_t chunkLeft_ = 0;  // data bytes of the current chunk not taken yet
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

// Reads the request head into the parser: {} once it is complete, or why
// not.  The head may take kHeaderLimit bytes in all (Beast bounds the
// request line and the field block each on its own).  A refused version is
// reported once its line is complete, so the caller can tell a malformed
// line from an unsupported version.
boost::beast::error_code readHead(SessionStream& stream, ReadBuffer& buf, RequestParser& parser);

// Completes `req` from its parsed head, or says why the request is refused.
std::optional<Refusal> checkHead(const RequestParser& parser, Request& req);

// True when the whole request line in `data` is well formed, method SP
// target SP "HTTP/" digit "." digit CRLF, so that only its version number
// was refused (505 rather than 400).  A space inside the target makes three.
bool versionLooksValid(std::string_view data);

}  // namespace ferro
