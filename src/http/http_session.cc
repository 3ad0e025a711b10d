// The socket-free part of a connection: reads and checks request heads,
// streams bodies to the handler, and sends the answers response_framing.h
// frames.
#include "http/http_session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/ascii.h"
#include "core/logger.h"
#include "http/beast_http.h"
#include "http/response_framing.h"
#include "http/url_path.h"

namespace ferro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// A connection's read buffer: a head's worth at most, its large sizes mapped
// on their own so that they are given back whole.
using ReadBuffer = beast::basic_flat_buffer<MappedAllocator<char>>;

// Read buffers above this size are given back once a head is parsed.
constexpr std::size_t kIdleBuffer = 64 * 1024;
// Unread body the server reads and drops to keep a connection alive.
constexpr std::size_t kMaxDrain = 256 * 1024;

// ---- request heads ----------------------------------------------------------

// Beast's own request parser keeps the fields in basic_fields, which stores
// at most 64 KiB per field; a request head may hold a single field of almost
// the whole head limit, so this parser hands every field straight to the
// request's packed header block instead.  It also streams the body into
// whatever buffer the handler's read offers (as Beast's buffer_body does),
// and counts what a chunked body carries besides its data: extensions and
// trailer fields are read and dropped, and together may take no more than a
// head may (Beast alone would gather them without bound).  Trailers are not
// added to the request's fields: nothing here uses them.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
  }

  int version() const { return version_; }
  // The chunk extensions and trailer fields passed the limit.
  bool framingOverLimit() const { return framing_ > kHeaderLimit; }

  // Body bytes go to [out, out + n) until the next call.
  void setSink(char* out, std::size_t n) {
    out_ = out;
    room_ = n;
  }
  std::size_t roomLeft() const { return room_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (!is_header_done()) {
      req_.header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    } else {
      countFraming(name.size() + value.size() + 4, ec);  // a trailer field and its line end
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) override {
    countFraming(extensions.size(), ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  void countFraming(std::size_t n, beast::error_code& ec) {
    framing_ += n;
    if (framingOverLimit()) ec = http::error::header_limit;
  }

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    const std::size_t n = std::min(room_, body.size());
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n < body.size()) ec = http::error::need_buffer;  // the rest waits for the next read
    return n;
  }

  Request& req_;
  int version_ = 0;
  std::uint64_t framing_ = 0;
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

// Line ends and folds in the raw head, checked before Beast parses it, which
// takes a bare CR or LF as a line end in places and joins folded lines.  A
// head whose lines two parsers could split differently is refused: every
// line ends in CRLF, and no line (past the request line) begins with
// whitespace, which would be an obsolete fold or junk before the first field.
class HeadScan {
 public:
  // Scans the new bytes of `data`, which holds the head from offset `base`
  // on; false when one breaks the rules above.
  bool clean(std::string_view data, std::uint64_t base) {
    for (std::size_t i = static_cast<std::size_t>(pos_ - base); i < data.size() && !done_; i++, pos_++) {
      const char c = data[i];
      if (prev_ == '\r' && c != '\n') return false;
      if (c == '\n' && prev_ != '\r') return false;
      if (prev_ == '\n' && (c == ' ' || c == '\t')) return false;
      if (c == '\n') {
        done_ = lineLength_ == 1 && pos_ > 1;  // an empty line ends the head
        lineLength_ = 0;
      } else {
        lineLength_++;
      }
      prev_ = c;
    }
    return true;
  }

 private:
  std::uint64_t pos_ = 0;  // head bytes scanned so far
  std::size_t lineLength_ = 0;
  char prev_ = 0;
  bool done_ = false;
};

// The body's framing when Transfer-Encoding is present.  A length that
// cannot be told apart from the next request is the danger: when chunked is
// not the last coding named (an empty value, "gzip", "chunked, gzip"), or
// is named twice, or comes with a Content-Length or in an HTTP/1.0 request,
// the request is malformed (400), whatever else it names.  Only when the
// framing is sound, chunked last, does a coding this server cannot undo in
// front of it ("gzip, chunked") get 501.  Either way the connection closes:
// its remaining bytes cannot be trusted to start a request.
std::optional<Refusal> checkTransferEncoding(const RequestParser& parser, const Request& req) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (RequestHeaders::Field f : req.header) {
    if (!equalFold(f.name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  if (!present) return std::nullopt;
  const Refusal malformed{400, "malformed Transfer-Encoding"};
  if (req.versionMinor == 0 || req.header.Get("Content-Length")) return malformed;
  if (codings.empty() || !equalFold(codings.back(), "chunked") || !parser.chunked()) return malformed;
  for (std::size_t i = 0; i + 1 < codings.size(); i++) {
    if (equalFold(codings[i], "chunked")) return malformed;
  }
  if (codings.size() > 1) return Refusal{501, "unsupported transfer coding"};
  return std::nullopt;
}

// Completes `req` from its parsed head, or says why the request is refused.
std::optional<Refusal> checkHead(const RequestParser& parser, Request& req) {
  const int version = parser.version();
  if (version / 10 != 1) return Refusal{505, "unsupported protocol version"};
  req.proto = fmt::format("HTTP/{}.{}", version / 10, version % 10);
  req.versionMinor = version % 10;

  std::optional<url::TargetParts> parts = url::splitTarget(req.method, req.target);
  if (!parts) return Refusal{400, ""};
  req.path = std::move(parts->path);
  req.rawQuery = std::move(parts->rawQuery);
  req.hasQuery = parts->hasQuery;

  int hosts = 0;
  for (RequestHeaders::Field f : req.header) {
    if (!equalFold(f.name, "Host")) continue;
    hosts++;
    if (!url::validHost(f.value)) return Refusal{400, "malformed Host header"};
  }
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  if (version >= 11 && hosts == 0 && req.method != "CONNECT") {
    return Refusal{400, "missing required Host header"};
  }
  if (std::optional<Refusal> r = checkTransferEncoding(parser, req)) return r;
  if (std::optional<std::string_view> expect = req.header.Get("Expect")) {
    if (!equalFold(*expect, "100-continue")) return Refusal{417, ""};
  }
  return std::nullopt;
}

// True when the whole request line in `data` is well formed, method SP
// target SP "HTTP/" digit "." digit CRLF, so that only its version number
// was refused (505 rather than 400).  A space inside the target makes three.
bool versionLooksValid(std::string_view data) {
  const std::size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view v = line.substr(line.rfind(' ') + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]);
}

// ---- bodies and answers ----------------------------------------------------

bool sendAll(SessionStream& stream, std::string_view bytes) {
  beast::error_code ec;
  asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// The request body, read from the parser as the handler asks for it.
class BodyReader : public ByteSource {
 public:
  BodyReader(SessionStream& stream, ReadBuffer& buf, RequestParser& parser, bool continuePending)
      : stream_(stream), buf_(buf), parser_(parser), continuePending_(continuePending) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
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
        // The body ended early whichever side noticed: the parser (Beast's
        // codes; comparing with an enumerator matches its category and value)
        // or the stream, which reports the end of the peer's data as Asio's eof.
        bool eof = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                   ec == asio::error::eof;
        const bool overLimit = parser_.framingOverLimit() || ec == http::error::buffer_overflow;
        Error e = fail(eof         ? "unexpected EOF"
                       : overLimit ? fmt::format("chunk framing beyond {} bytes", kHeaderLimit)
                                   : ec.message());
        if (got > 0) return got;  // the error comes with the next read
        return e;
      }
      if (got > 0) return got;
      if (parser_.is_done()) return std::size_t{0};
    }
  }

  bool failed() const { return !error_.empty(); }
  bool continuePending() const { return continuePending_; }

 private:
  Error fail(std::string message) {
    error_ = std::move(message);
    return Error(error_);
  }

  SessionStream& stream_;
  ReadBuffer& buf_;
  RequestParser& parser_;
  bool continuePending_;
  std::string error_;
};

// Reads and drops what is left of the body; true when it ended in bounds.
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

// The answer to "OPTIONS *", given by the server itself.
void answerOptionsStar(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

// Reads the request head into the parser: {} once it is complete, or why
// not.  The head may take kHeaderLimit bytes in all (Beast bounds the
// request line and the field block each on its own).  A refused version is
// reported once its line is complete, so the caller can tell a malformed
// line from an unsupported version.
beast::error_code readHead(SessionStream& stream, ReadBuffer& buf, RequestParser& parser) {
  HeadScan scan;
  std::uint64_t used = 0;  // head bytes the parser has taken
  bool badVersion = false;
  for (;;) {
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    if (!scan.clean(data, used)) return http::error::bad_line_ending;
    if (badVersion) {
      if (data.find('\n') != std::string_view::npos) return http::error::bad_version;
    } else if (!data.empty()) {
      beast::error_code ec;
      const std::size_t n = parser.put(buf.data(), ec);
      buf.consume(n);
      used += n;
      if (used > kHeaderLimit) return http::error::header_limit;
      if (!ec && parser.is_header_done()) return {};
      if (ec == http::error::bad_version) {
        badVersion = true;
        continue;
      }
      if (ec && ec != http::error::need_more) return ec;
      // Incomplete, so the head is longer than what has come so far.
      if (used + buf.size() >= kHeaderLimit) return http::error::header_limit;
    }
    if (badVersion && buf.size() >= buf.max_size()) return http::error::bad_version;  // a line without end
    beast::error_code ec;
    const std::size_t n = stream.read_some(buf.prepare(beast::read_size(buf, 65536)), ec);
    buf.commit(n);
    if (ec == asio::error::eof) {
      if (badVersion) return http::error::bad_version;
      return used + buf.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) return ec;
  }
}

enum class Next { kKeepOpen, kClose, kGone };

// Serves the request whose first bytes are in `buf`.
Next serveOne(SessionStream& stream, ReadBuffer& buf, const std::string& peer,
              const Handler& handler, SessionControl& control) {
  Request req;
  req.remoteAddr = peer;
  RequestParser parser(req);
  if (beast::error_code ec = readHead(stream, buf, parser)) {
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    if (ec == http::error::bad_version && versionLooksValid(data)) {
      sendAll(stream, refusalResponse({505, "unsupported protocol version"}));
      return Next::kClose;
    }
    if (ec == http::error::header_limit) {
      sendAll(stream, refusalResponse({431, ""}));
      return Next::kClose;
    }
    // Beast's HTTP errors, readHead's own refusals among them, all share one
    // category (Beast names it only through a code of it): any of them but
    // the two that mean the peer stopped sending says the bytes broke the
    // grammar, and earns a 400.  Any other category is the stream's own
    // failure; the client is gone and nothing can be answered.
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      sendAll(stream, refusalResponse({400, ""}));
      return Next::kClose;
    }
    return Next::kGone;  // the client went away
  }
  if (std::optional<Refusal> refusal = checkHead(parser, req)) {
    sendAll(stream, refusalResponse(*refusal));
    return Next::kClose;
  }
  // While the request is served it holds its head once, packed: the read
  // buffer gives back what the head made it grow to.
  if (buf.capacity() > kIdleBuffer) buf.shrink_to_fit();
  req.header.shrinkToFit();
  const bool expectContinue = req.header.Get("Expect").has_value() && req.versionMinor >= 1;
  BodyReader body(stream, buf, parser, expectContinue && !parser.is_done());
  req.body = &body;

  BufferedResponse writer(req.method == "HEAD", peer);
  if (req.method == "OPTIONS" && req.target == "*") {
    answerOptionsStar(writer, req);
  } else {
    handler(writer, req);
  }

  bool keepAlive = parser.keep_alive() && !writer.handlerAsksClose() && !control.stopping();
  bool mustDrain = false;
  if (!parser.is_done()) {
    // A client still waiting for "100 Continue" will not send the body, and
    // a long or broken rest is not worth reading.
    auto remaining = parser.content_length_remaining();
    if (body.failed() || body.continuePending() || (remaining && *remaining > kMaxDrain)) {
      keepAlive = false;
    } else {
      mustDrain = true;
    }
  }
  const bool keepAlive10 = keepAlive && req.versionMinor == 0;
  if (!sendAll(stream, writer.serialize(req.versionMinor, !keepAlive, keepAlive10))) return Next::kGone;
  if (!keepAlive) return Next::kClose;
  if (mustDrain) {
    control.draining();
    if (!drainBody(stream, buf, parser)) return Next::kClose;
  }
  return Next::kKeepOpen;
}

}  // namespace

SessionEnd serveSession(SessionStream& stream, const Handler& handler, SessionControl& control,
                        const std::string& peer) {
  // A fault anywhere in a request, even an allocation that fails, ends this
  // connection, never the process.
  try {
    // Holds at most a head's worth of unparsed bytes: a head, or a chunk line
    // or trailer section that has not ended yet.
    ReadBuffer buf(kHeaderLimit);
    for (;;) {
      if (buf.size() == 0) {
        // Between requests a connection may wait for hours: it keeps only a
        // small buffer meanwhile, whatever the last request needed.
        buf.shrink_to_fit();
        if (!control.idle()) return SessionEnd::kGone;
        beast::error_code ec;
        const std::size_t n = stream.read_some(buf.prepare(512), ec);
        if (ec || n == 0) return SessionEnd::kGone;
        buf.commit(n);
      }
      control.active();
      const Next next = serveOne(stream, buf, peer, handler, control);
      if (next == Next::kClose) return SessionEnd::kClose;
      if (next == Next::kGone) return SessionEnd::kGone;
    }
  } catch (const std::exception& e) {
    logConnectionFault(peer, e.what());
  } catch (...) {
    logConnectionFault(peer, "unknown exception");
  }
  return SessionEnd::kGone;
}

void logConnectionFault(std::string_view peer, const char* what) noexcept {
  // Formatted into the writer's fixed-size line buffer, the cause cut to 200
  // bytes: nothing here allocates.
  try {
    if (peer.empty()) peer = "an unknown peer";
    defaultWriter().vwrite({}, "connection from {} closed after an internal error: {:.200}",
                           fmt::make_format_args(peer, what));
  } catch (...) {
  }
}

}  // namespace ferro
