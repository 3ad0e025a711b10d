// The socket-free part of a connection: parses requests from bytes, builds
// the Request, and frames the handler's answer.
#include "http/http_session.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/ascii.h"
#include "core/logger.h"
#include "http/beast_http.h"
#include "http/url_path.h"

namespace ferro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

std::string reasonPhrase(int code) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(code));
  if (r == "<unknown-status>") return fmt::format("status code {}", code);
  return std::string(r);
}

// ---- request heads ----------------------------------------------------------

// Beast's own request parser keeps the fields in basic_fields, which stores
// at most 64 KiB per field; a request head may hold a single field of almost
// the whole head limit, so this parser hands every field straight to the
// request's Headers instead.  It also streams the body into whatever buffer
// the handler's read offers (as Beast's buffer_body does).
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
  }

  int version() const { return version_; }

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
                     beast::error_code&) override {
    req_.header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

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
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

// A request the HTTP layer answers itself instead of the handler.
struct Refusal {
  int code;
  std::string text;  // body after "<code> <reason>", may be empty
};

bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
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
  for (const auto& [name, value] : req.header.items()) {
    if (!equalFold(name, "Host")) continue;
    hosts++;
    if (!validHost(value)) return Refusal{400, "malformed Host header"};
  }
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  if (version >= 11 && hosts == 0 && req.method != "CONNECT") {
    return Refusal{400, "missing required Host header"};
  }
  if (const std::string* expect = req.header.Get("Expect")) {
    if (!equalFold(*expect, "100-continue")) return Refusal{417, ""};
  }
  return std::nullopt;
}

// The whole answer for a refused request, closing the connection.
std::string refusalResponse(const Refusal& r) {
  std::string status = fmt::format("{} {}", r.code, reasonPhrase(r.code));
  std::string body = r.text.empty() ? status : status + ": " + r.text;
  if (r.code == 417) body.clear();
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

// True when the request line in `buf` ends in a well-formed "HTTP/d.d" that
// the parser refused only for its number.
bool versionLooksValid(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// ---- answers ----------------------------------------------------------------

// The Date header of this second, kept per thread since every answer has one.
std::string_view httpDate() {
  thread_local time_t second = -1;
  thread_local char text[64];
  time_t now = time(nullptr);
  if (now != second) {
    struct tm t;
    gmtime_r(&now, &t);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    second = now;
  }
  return text;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool bodyAllowedFor(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

bool hasToken(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool sendAll(SessionStream& stream, std::string_view bytes) {
  beast::error_code ec;
  asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// The request body, read from the parser as the handler asks for it.
class BodyReader : public ByteSource {
 public:
  BodyReader(SessionStream& stream, beast::flat_buffer& buf, RequestParser& parser, bool continuePending)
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
        bool eof = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                   ec == asio::error::eof;
        Error e = fail(eof ? "unexpected EOF" : ec.message());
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
  beast::flat_buffer& buf_;
  RequestParser& parser_;
  bool continuePending_;
  std::string error_;
};

// Collects the answer; the session sends it once the handler returns.
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(bool head) : head_(head) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wroteHeader_) {
      defaultWriter().write("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) {
      defaultWriter().write(fmt::format("http: invalid WriteHeader code {}", code));
      code = 500;
    }
    wroteHeader_ = true;
    status_ = code;
  }

  Status Write(std::string_view bytes) override {
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowedFor(status_)) {
      return Error("http: request method or response status code does not allow body");
    }
    if (!head_) body_.append(bytes);
    else headBodySize_ += bytes.size();
    return Ok();
  }

  bool handlerAsksClose() const { return hasToken(header_.Get("Connection"), "close"); }

  // The status line, headers and body.
  std::string serialize(int versionMinor, bool close, bool keepAlive10) {
    if (!wroteHeader_) WriteHeader(200);
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", versionMinor >= 1 ? 1 : 0, status_,
                                  reasonPhrase(status_));
    auto items = header_.items();
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
    });
    const std::string* handlerLength = header_.Get("Content-Length");
    for (const auto& [name, value] : items) {
      if (!validFieldName(name) || equalFold(name, "Connection") ||
          equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) {
        continue;
      }
      out.append(name).append(": ");
      const std::size_t at = out.size();
      out.append(value);
      std::replace(out.begin() + at, out.end(), '\r', ' ');
      std::replace(out.begin() + at, out.end(), '\n', ' ');
      out.append("\r\n");
    }
    if (header_.Get("Date") == nullptr) out.append("Date: ").append(httpDate()).append("\r\n");
    if (bodyAllowedFor(status_)) {
      if (!head_) {
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body_.size());
      } else if (handlerLength != nullptr) {
        out.append("Content-Length: ").append(*handlerLength).append("\r\n");
      } else if (headBodySize_ > 0) {
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", headBodySize_);
      }
    }
    if (close && versionMinor >= 1) {
      out += "Connection: close\r\n";
    } else if (keepAlive10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (!head_ && bodyAllowedFor(status_)) out += body_;
    return out;
  }

 private:
  bool head_;
  Headers header_;
  bool wroteHeader_ = false;
  int status_ = 200;
  std::string body_;
  std::size_t headBodySize_ = 0;
};

// Reads and drops what is left of the body; true when it ended in bounds.
bool drainBody(SessionStream& stream, beast::flat_buffer& buf, RequestParser& parser) {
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

enum class Next { KeepOpen, Close, Gone };

// Serves the request whose first bytes are in `buf`.
Next serveOne(SessionStream& stream, beast::flat_buffer& buf, const std::string& peer,
              const Handler& handler, SessionControl& control) {
  Request req;
  req.remoteAddr = peer;
  RequestParser parser(req);
  beast::error_code ec;
  // Beast applies its header limit to the request line and to the header
  // block each on its own; the limit here is for both together.
  const std::uint64_t startIn = stream.bytesIn() - buf.size();
  http::read_header(stream, buf, parser, ec);
  if (!ec && stream.bytesIn() - buf.size() - startIn > kHeaderLimit) ec = http::error::header_limit;
  if (ec) {
    if (ec == http::error::bad_version && versionLooksValid(buf)) {
      sendAll(stream, refusalResponse({505, "unsupported protocol version"}));
      return Next::Close;
    }
    if (ec == http::error::header_limit) {
      sendAll(stream, refusalResponse({431, ""}));
      return Next::Close;
    }
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      sendAll(stream, refusalResponse({400, ""}));
      return Next::Close;
    }
    return Next::Gone;  // the client went away
  }
  if (std::optional<Refusal> refusal = checkHead(parser, req)) {
    sendAll(stream, refusalResponse(*refusal));
    return Next::Close;
  }
  const bool expectContinue = req.header.Get("Expect") != nullptr && req.versionMinor >= 1;
  BodyReader body(stream, buf, parser, expectContinue && !parser.is_done());
  req.body = &body;

  ConnWriter writer(req.method == "HEAD");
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
  if (!sendAll(stream, writer.serialize(req.versionMinor, !keepAlive, keepAlive10))) return Next::Gone;
  if (!keepAlive) return Next::Close;
  if (mustDrain) {
    control.draining();
    if (!drainBody(stream, buf, parser)) return Next::Close;
  }
  return Next::KeepOpen;
}

}  // namespace

SessionEnd serveSession(SessionStream& stream, const Handler& handler, SessionControl& control,
                        const std::string& peer) {
  // A fault anywhere in a request, even an allocation that fails, ends this
  // connection, never the process.
  try {
    beast::flat_buffer buf;
    for (;;) {
      if (buf.size() == 0) {
        // Between requests a connection may wait for hours: it keeps only a
        // small buffer meanwhile, whatever the last request needed.
        buf.shrink_to_fit();
        if (!control.idle()) return SessionEnd::Gone;
        beast::error_code ec;
        const std::size_t n = stream.read_some(buf.prepare(512), ec);
        if (ec || n == 0) return SessionEnd::Gone;
        buf.commit(n);
      }
      control.active();
      const Next next = serveOne(stream, buf, peer, handler, control);
      if (next == Next::Close) return SessionEnd::Close;
      if (next == Next::Gone) return SessionEnd::Gone;
    }
  } catch (const std::exception& e) {
    logConnectionFault(peer, e.what());
  } catch (...) {
    logConnectionFault(peer, "unknown exception");
  }
  return SessionEnd::Gone;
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
