/*
 * Serves HTTP/1.x requests on a blocking connection. Beast's parser reads each request head, and
 * requestFromHead turns it into a Request or a Refusal. The handler runs with a BodyReader that
 * pulls body bytes through the same parser on demand, and a ConnWriter collects the answer, which
 * is sent whole once the handler returns. The parser and the connection's flat_buffer are shared
 * by head reading, BodyReader and drainBody, so any unread body must be drained or the connection
 * closed before the next head is parsed. serveReady repeats serveOne while more requests may be
 * waiting, then parks the connection, and endConnection closes it.
 */
#include "http_conn.h"

#include <net/if.h>
#include <poll.h>
#include <unistd.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "beast_http.h"
#include "ip_address.h"
#include "logger.h"
#include "url_path.h"

namespace ferro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- request heads ----------------------------------------------------------

namespace {

// Case-insensitive comparison: strings of different lengths are unequal without comparing bytes,
// so "host" matches "Host" but "Hosts" does not.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Rejects only whitespace, control bytes, DEL and the bytes '/', '?', '#' and '\\', so
// "example.com:80" passes, "a b" fails, and an empty value passes.
bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

// Beast's phrase for the code, or "status code N" for a code it has no phrase for, such as 799.
std::string reasonPhrase(int code) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(code));
  if (r == "<unknown-status>") return fmt::format("status code {}", code);
  return std::string(r);
}

}  // namespace

// Checks run in order and the first failure returns its Refusal, so `out` may be partly filled;
// nullopt means the request goes to the handler.
std::optional<Refusal> requestFromHead(const http::request_header<>& head, Request& out) {
  const unsigned version = head.version();
  // Beast packs the version as major*10+minor: 11 gives HTTP/1.1 with versionMinor 1, while 20 is
  // refused with 505.
  if (version / 10 != 1) return Refusal{505, "unsupported protocol version"};
  out.method = std::string(head.method_string());
  out.target = std::string(head.target());
  out.proto = fmt::format("HTTP/{}.{}", version / 10, version % 10);
  out.versionMinor = static_cast<int>(version % 10);

  std::optional<url::TargetParts> parts = url::splitTarget(out.method, out.target);
  if (!parts) return Refusal{400, ""};
  out.path = std::move(parts->path);
  out.rawQuery = std::move(parts->rawQuery);
  out.hasQuery = parts->hasQuery;

  // Each Host is validated as it is met, but the count is only judged after the loop; every field,
  // Host included, is copied into out.header.
  int hosts = 0;
  for (const auto& field : head) {
    std::string_view name = field.name_string();
    std::string_view value = field.value();
    if (equalFold(name, "Host")) {
      hosts++;
      if (!validHost(value)) return Refusal{400, "malformed Host header"};
    }
    out.header.Add(name, value);
  }
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  // HTTP/1.0 requests and CONNECT may omit Host.
  if (version >= 11 && hosts == 0 && out.method != "CONNECT") {
    return Refusal{400, "missing required Host header"};
  }
  // Only the value Get returns is checked; "100-continue" in any case passes, and anything else is
  // answered with 417.
  if (const std::string* expect = out.header.Get("Expect")) {
    if (!equalFold(*expect, "100-continue")) return Refusal{417, ""};
  }
  return std::nullopt;
}

// The body repeats the status line's text, e.g. {400, "malformed Host header"} gives body "400 Bad
// Request: malformed Host header" and Content-Length 38.
std::string refusalResponse(const Refusal& r) {
  std::string status = fmt::format("{} {}", r.code, reasonPhrase(r.code));
  std::string body = r.text.empty() ? status : status + ": " + r.text;
  if (r.code == 417) body.clear();
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

std::string peerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return fmt::format("{}:{}", a.to_v4().to_string(), ep.port());
  asio::ip::address_v6 v6 = a.to_v6();
  std::string text = canonicalText(v6.to_bytes());
  if (unsigned long scope = v6.scope_id(); scope != 0) {
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
      text += fmt::format("%{}", name);
    } else {
      text += fmt::format("%{}", scope);
    }
  }
  return fmt::format("[{}]:{}", text, ep.port());
}

// ---- one connection ---------------------------------------------------------

namespace {

using Parser = http::request_parser<http::buffer_body>;

// The Date header of this second, kept per thread since every answer has one.
std::string_view httpDate() {
  // Formatted at most once per second per thread; the returned view points into this thread's
  // buffer and is overwritten at a later second's call, so callers append it at once.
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

// Names containing a byte outside the token set are dropped by serialize instead of being sent.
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

// Searches a comma-separated list, trimming spaces and tabs around each item and comparing
// case-insensitively: "keep-alive, Close" contains "close"; a null value contains nothing.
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

// The request body, read from the parser as the handler asks for it.
class BodyReader : public ByteSource {
 public:
  // `continuePending` means a "100 Continue" is owed; it is sent only at the first read that needs
  // body bytes, so a handler that never reads never invites the body.
  BodyReader(ConnSocket& sock, beast::flat_buffer& buf, Parser& parser, bool continuePending)
      : sock_(sock), buf_(buf), parser_(parser), continuePending_(continuePending) {}

  // Each call lends `out` to the parser's buffer_body and reads until bytes land or the message
  // ends; need_buffer only means the window filled. The count is n minus the space left, e.g. n
  // 4096 with 96 left gives 4000. Once an error is stored, every later call returns it.
  Result<std::size_t> read(char* out, std::size_t n) override {
    if (!error_.empty()) return Error(error_);
    if (parser_.is_done() || n == 0) return std::size_t{0};
    if (continuePending_) {
      continuePending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(sock_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return fail(ec.message());
      sentContinue_ = true;
    }
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      beast::error_code ec;
      http::read_some(sock_, buf_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = n - parser_.get().body().size;
      // The pointer is cleared so the parser never keeps the caller's buffer past this call.
      parser_.get().body().data = nullptr;
      if (ec) {
        // Every way the stream can end early reads as "unexpected EOF"; bytes already received are
        // returned first, and the stored error comes with the next call.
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

  // serveOne reads both flags after the handler to decide whether the rest of the body can be
  // drained.
  bool failed() const { return !error_.empty(); }
  bool continuePending() const { return continuePending_; }

 private:
  Error fail(std::string message) {
    error_ = std::move(message);
    return Error(error_);
  }

  ConnSocket& sock_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool continuePending_;
  bool sentContinue_ = false;
  std::string error_;
};

// Collects the answer; the connection sends it once the handler returns.
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(bool head) : head_(head) {}

  Headers& Header() override { return header_; }

  // The first status wins; later calls are logged and ignored, and a code outside 100..999, such
  // as 42, becomes 500.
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

  // Writing before WriteHeader implies 200. For HEAD the bytes are only counted, so serialize can
  // still announce a length.
  Status Write(std::string_view bytes) override {
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowedFor(status_)) {
      return Error("http: request method or response status code does not allow body");
    }
    if (!head_) body_.append(bytes);
    else headBodySize_ += bytes.size();
    return Ok();
  }

  int status() const { return status_; }
  bool handlerAsksClose() const { return hasToken(header_.Get("Connection"), "close"); }

  // The status line, headers and body.
  std::string serialize(int versionMinor, bool close, bool keepAlive10) {
    // A handler that set no status and wrote nothing still answers 200.
    if (!wroteHeader_) WriteHeader(200);
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", versionMinor >= 1 ? 1 : 0, status_,
                                  reasonPhrase(status_));
    // The stable, case-insensitive sort keeps fields of one name in the order they were added.
    auto items = header_.items();
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
    });
    // The handler's Content-Length is looked up before the loop drops it, since a HEAD answer may
    // still send it.
    const std::string* handlerLength = header_.Get("Content-Length");
    for (const auto& [name, value] : items) {
      if (!validFieldName(name) || equalFold(name, "Connection") ||
          equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) {
        continue;
      }
      out.append(name).append(": ");
      const std::size_t at = out.size();
      out.append(value);
      // Only the value, from `at` on, is touched: CR and LF become spaces so a value cannot start
      // a new header line.
      std::replace(out.begin() + at, out.end(), '\r', ' ');
      std::replace(out.begin() + at, out.end(), '\n', ' ');
      out.append("\r\n");
    }
    if (header_.Get("Date") == nullptr) out.append("Date: ").append(httpDate()).append("\r\n");
    // Non-HEAD answers give the real body size. HEAD gives the handler's value, else the counted
    // bytes, e.g. 120 written gives "Content-Length: 120"; with neither, no length is sent.
    if (bodyAllowedFor(status_)) {
      if (!head_) {
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body_.size());
      } else if (handlerLength != nullptr) {
        out.append("Content-Length: ").append(*handlerLength).append("\r\n");
      } else if (headBodySize_ > 0) {
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", headBodySize_);
      }
    }
    // "close" is only sent to HTTP/1.1 clients; an HTTP/1.0 connection closes unless "keep-alive"
    // is sent.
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

// Ends a connection the server decided to close while the client may still
// be sending: half-close, then read and drop for a moment, so the client
// reads the answer instead of a reset.
void lingerClose(ConnSocket& sock) {
  // Drops at most 1 MiB (1 << 20 bytes) for at most 500 ms, stopping early at a poll time-out, end
  // of stream or error.
  const int fd = sock.socket().native_handle();
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  std::size_t dropped = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (dropped < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

// asio::write keeps writing until every byte is sent or an error occurs.
bool sendAll(ConnSocket& sock, std::string_view bytes) {
  beast::error_code ec;
  asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// Reads and drops what is left of the body; true when it ended in bounds.
bool drainBody(ConnSocket& sock, beast::flat_buffer& buf, Parser& parser) {
  // The reader owes no Continue here. A zero or failed read returns whether the parser reached the
  // end; more than kMaxDrain dropped bytes gives false.
  char scratch[4096];
  std::size_t total = 0;
  BodyReader rest(sock, buf, parser, false);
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
  // serialize drops this field for non-HEAD answers and sends the body size instead, which is 0
  // here.
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

// KeepOpen: another request may follow; NothingYet: no bytes were waiting; Close: answered, then
// lingering close; CloseNow: close without lingering.
enum class Next { KeepOpen, NothingYet, Close, CloseNow };

// True when the request line in `buf` ends in a well-formed "HTTP/d.d" that
// the parser refused only for its number.
bool versionLooksValid(const beast::flat_buffer& buf) {
  // Takes the last space-separated word of the first line (the whole line when it has no space):
  // "HTTP/2.0" passes and gets 505, while "HTTP/1.10" has 9 characters and does not.
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

Next serveOne(ConnSocket& sock, beast::flat_buffer& buf, const std::string& peer,
              const Handler& handler, const std::atomic<bool>& shuttingDown) {
  Parser parser;
  // No body limit is set on the parser; only drainBody bounds how much of a body is read unasked.
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  beast::error_code ec;
  try {
    http::read_header(sock, buf, parser, ec);
  } catch (const std::length_error&) {
    // Beast stores a field in at most 64 KiB; a longer one counts as an
    // oversized head.
    ec = http::error::header_limit;
  }
  sock.giveUpIfEmpty(false);  // the rest of the request is waited for
  // The one-shot non-blocking receive found nothing, so the connection goes back to waiting.
  if (ec == asio::error::would_block) return Next::NothingYet;
  if (ec) {
    if (ec == http::error::bad_version && versionLooksValid(buf)) {
      sendAll(sock, refusalResponse({505, "unsupported protocol version"}));
      return Next::Close;
    }
    if (ec == http::error::header_limit) {
      sendAll(sock, refusalResponse({431, ""}));
      return Next::Close;
    }
    // Errors in Beast's HTTP category, other than the two that mean the stream ended, are
    // malformed requests and get 400; socket errors and end of stream close without an answer.
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      sendAll(sock, refusalResponse({400, ""}));
      return Next::Close;
    }
    return Next::CloseNow;  // the client went away
  }

  Request req;
  req.remoteAddr = peer;
  if (std::optional<Refusal> refusal = requestFromHead(parser.get().base(), req)) {
    sendAll(sock, refusalResponse(*refusal));
    return Next::Close;
  }
  // Any Expect reaching this point is "100-continue", since other values were refused; no Continue
  // is owed when the parser already holds the whole body.
  const bool expectContinue = req.header.Get("Expect") != nullptr && req.versionMinor >= 1;
  BodyReader body(sock, buf, parser, expectContinue && !parser.is_done());
  req.body = &body;

  ConnWriter writer(req.method == "HEAD");
  // "OPTIONS *" is answered here and never reaches the handler.
  if (req.method == "OPTIONS" && req.target == "*") {
    answerOptionsStar(writer, req);
  } else {
    handler(writer, req);
  }

  // keep_alive() reflects the request's version and Connection field.
  bool keepAlive = parser.get().keep_alive() && !writer.handlerAsksClose() &&
                   !shuttingDown.load(std::memory_order_acquire);
  bool mustDrain = false;
  if (!parser.is_done()) {
    // A client still waiting for "100 Continue" will not send the body, and
    // a long or broken rest is not worth reading.
    auto remaining = parser.content_length_remaining();
    // Answered without the unread body: a failed reader, an unsent Continue or a declared
    // remainder over kMaxDrain closes the connection; otherwise the rest is drained after the
    // answer.
    if (body.failed() || body.continuePending() || (remaining && *remaining > kMaxDrain)) {
      keepAlive = false;
    } else {
      mustDrain = true;
    }
  }
  const bool keepAlive10 = keepAlive && req.versionMinor == 0;
  // `close` is !keepAlive, so the Connection field matches what happens next; a failed send closes
  // at once.
  if (!sendAll(sock, writer.serialize(req.versionMinor, !keepAlive, keepAlive10))) {
    return Next::CloseNow;
  }
  if (!keepAlive) return Next::Close;
  // Draining follows the answer so the client gets it first; a body that cannot be drained within
  // bounds ends the connection.
  if (mustDrain && !drainBody(sock, buf, parser)) return Next::Close;
  return Next::KeepOpen;
}

}  // namespace

// tryOnly_ makes only this receive non-blocking and is cleared at every call. drained_ is set when
// recv returns fewer bytes than asked (8192 asked, 300 read) or would block.
std::size_t ConnSocket::recvInto(void* data, std::size_t size, boost::system::error_code& ec) {
  const int flags = tryOnly_ ? MSG_DONTWAIT : 0;
  tryOnly_ = false;
  for (;;) {
    ssize_t n = ::recv(sock_.native_handle(), data, size, flags);
    if (n > 0) {
      drained_ = static_cast<std::size_t>(n) < size;
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained_ = true;
      ec = asio::error::would_block;
      return 0;
    }
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

ConnStream::ConnStream(tcp::socket s) : sock(std::move(s)) {
  beast::error_code ec;
  tcp::endpoint ep = sock.socket().remote_endpoint(ec);
  // The peer text is computed once per connection; "unknown:0" stands when the remote endpoint
  // cannot be read.
  peer = ec ? std::string("unknown:0") : peerText(ep);
}

ConnNext serveReady(ConnStream& c, const Handler& handler, const std::atomic<bool>& shuttingDown) {
  // The wake-up may be stale, or for bytes an earlier read already took.
  c.sock.giveUpIfEmpty(true);
  for (;;) {
    Next next;
    try {
      // Any exception from serveOne, the handler included, is logged and closes only this
      // connection.
      next = serveOne(c.sock, c.buf, c.peer, handler, shuttingDown);
    } catch (const std::exception& e) {
      // A fault in one request ends its connection, never the process.
      defaultWriter().write(fmt::format("http: panic serving {}: {}", c.peer, e.what()));
      next = Next::CloseNow;
    }
    if (next == Next::Close) return ConnNext::Close;
    if (next == Next::CloseNow) return ConnNext::CloseNow;
    if (next == Next::NothingYet) break;
    // Stops when nothing is buffered and the last receive suggested the kernel queue is empty.
    if (c.buf.size() == 0 && c.sock.drained()) break;
    // Part of a request is buffered, or more may wait in the kernel: look
    // for the next request without waiting for it.
    c.sock.giveUpIfEmpty(true);
  }
  // A parked connection may idle for hours: it keeps no spare buffer.
  c.buf.shrink_to_fit();
  // Park: the connection waits for its next bytes.
  return ConnNext::Park;
}

void endConnection(ConnStream& c, ConnNext how) {
  // Only a server-chosen Close lingers; CloseNow closes at once, and a failing close is ignored.
  if (how == ConnNext::Close) lingerClose(c.sock);
  beast::error_code ec;
  c.sock.socket().close(ec);
}

}  // namespace ferro
