// Request heads: the raw head's line-end scan, the read of a head off the
// stream, and the checks of its version, target, Host, framing and Expect.
#include "http/request_head.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "http/url_path.h"

namespace ferro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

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
    for (std::size_t i = static_cast<std::size_t>(pos_ - base); i < data.size() && !done_;
         i++, pos_++) {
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

// One head's read: feeds the parser what is buffered and reads more until
// the head is complete or refused (see readHead in the header).
class HeadReader {
 public:
  HeadReader(SessionStream& stream, ReadBuffer& buf, RequestParser& parser)
      : stream_(stream), buf_(buf), parser_(parser) {}

  beast::error_code read() {
    for (;;) {
      if (!scan_.clean(buffered(), used_)) return http::error::bad_line_ending;
      if (std::optional<beast::error_code> verdict =
              badVersion_ ? afterBadVersion() : parseBuffered()) {
        return *verdict;
      }
      if (beast::error_code ec = readMore()) return ec;
    }
  }

 private:
  std::string_view buffered() const {
    return std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size());
  }

  // Gives the parser the buffered bytes: the verdict once the head is
  // complete ({}) or refused, nullopt while more bytes are needed.
  std::optional<beast::error_code> parseBuffered() {
    if (buf_.size() == 0) return std::nullopt;
    beast::error_code ec;
    const std::size_t n = parser_.put(buf_.data(), ec);
    buf_.consume(n);
    used_ += n;
    if (used_ > kHeaderLimit) return http::error::header_limit;
    if (!ec && parser_.is_header_done()) return beast::error_code{};
    if (ec == http::error::bad_version) {
      badVersion_ = true;
      return afterBadVersion();
    }
    if (ec && ec != http::error::need_more) return ec;
    // Incomplete, so the head is longer than what has come so far.
    if (used_ + buf_.size() >= kHeaderLimit) return http::error::header_limit;
    return std::nullopt;
  }

  // The parser refused the version: the verdict waits for the end of the
  // request line (a line without end is refused once the buffer is full).
  std::optional<beast::error_code> afterBadVersion() const {
    if (buffered().find('\n') != std::string_view::npos || buf_.size() >= buf_.max_size()) {
      return http::error::bad_version;
    }
    return std::nullopt;
  }

  // Reads more of the head; the end of the peer's data is an error here.
  beast::error_code readMore() {
    beast::error_code ec;
    const std::size_t n = stream_.read_some(buf_.prepare(beast::read_size(buf_, 65536)), ec);
    buf_.commit(n);
    if (ec != asio::error::eof) return ec;
    if (badVersion_) return http::error::bad_version;
    return used_ + buf_.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
  }

  SessionStream& stream_;
  ReadBuffer& buf_;
  RequestParser& parser_;
  HeadScan scan_;
  std::uint64_t used_ = 0;  // head bytes the parser has taken
  bool badVersion_ = false;
};

// The codings every Transfer-Encoding field names, in order, empty items
// left out; nullopt when no such field is present.
std::optional<std::vector<std::string_view>> transferCodings(const Request& req) {
  std::optional<std::vector<std::string_view>> codings;
  for (RequestHeaders::Field f : req.header) {
    if (!equalFold(f.name, "Transfer-Encoding")) continue;
    if (!codings) codings.emplace();
    std::string_view rest = f.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings->push_back(item);
    }
  }
  return codings;
}

// The body's framing when Transfer-Encoding is present.  A length that
// cannot be told apart from the next request is the danger: when chunked is
// not the last coding named (an empty value, "gzip", "chunked, gzip"), or
// is named twice, or comes with a Content-Length or in an HTTP/1.0 request,
// the request is malformed (400), whatever else it names.  Only when the
// framing is sound, chunked last, does a coding this server cannot undo in
// front of it ("gzip, chunked") get 501.  Either way the connection closes:
// its remaining bytes cannot be trusted to start a request.
std::optional<Refusal> checkTransferEncoding(const RequestParser& parser, const Request& req) {
  const std::optional<std::vector<std::string_view>> found = transferCodings(req);
  if (!found) return std::nullopt;
  const std::vector<std::string_view>& codings = *found;
  const Refusal malformed{400, "malformed Transfer-Encoding"};
  if (req.versionMinor == 0 || req.header.Get("Content-Length")) return malformed;
  if (codings.empty() || !equalFold(codings.back(), "chunked") || !parser.chunked())
    return malformed;
  for (std::size_t i = 0; i + 1 < codings.size(); i++) {
    if (equalFold(codings[i], "chunked")) return malformed;
  }
  if (codings.size() > 1) return Refusal{501, "unsupported transfer coding"};
  return std::nullopt;
}

}  // namespace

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

bool versionLooksValid(std::string_view data) {
  const std::size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view v = line.substr(line.rfind(' ') + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' &&
         isDigit(v[7]);
}

beast::error_code readHead(SessionStream& stream, ReadBuffer& buf, RequestParser& parser) {
  return HeadReader(stream, buf, parser).read();
}

}  // namespace ferro
