// One connection's requests: the loop between requests, and each request's
// way from its head (request_head.h) through the handler to its answer,
// with the body (request_body.h) read or drained on the way.
#include "http/http_session.h"

#include <optional>

#include "core/logger.h"
#include "http/beast_http.h"
#include "http/request_body.h"
#include "http/request_head.h"
#include "http/response_framing.h"

namespace ferro {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Read buffers above this size are given back once a head is parsed.
constexpr std::size_t kIdleBuffer = 64 * 1024;

// Empty lines a client may send before a request line (some end a body
// with an extra CRLF); past this many, between two requests, the bytes are
// not taken for a request's start.
constexpr int kMaxEmptyLines = 8;

// Where the bytes before a request stand once its empty lines are dropped.
enum class Leading { kRequest, kNeedMore, kTooMany };

// Drops the empty lines (CRLF or a bare LF) at the front of `buf`, counting
// them in `dropped`: kRequest when another byte follows them, kNeedMore when
// the buffer is used up or holds only the CR of a line end, kTooMany past
// kMaxEmptyLines.
Leading dropEmptyLines(ReadBuffer& buf, int& dropped) {
  for (;;) {
    const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    const std::size_t len = data.starts_with("\r\n") ? 2 : data.starts_with('\n') ? 1 : 0;
    if (len == 0) return data.empty() || data == "\r" ? Leading::kNeedMore : Leading::kRequest;
    if (++dropped > kMaxEmptyLines) return Leading::kTooMany;
    buf.consume(len);
  }
}

// Reads what has arrived (a small piece) into `buf`; false when the client
// is gone.
bool readMore(SessionStream& stream, ReadBuffer& buf) {
  beast::error_code ec;
  const std::size_t n = stream.read_some(buf.prepare(512), ec);
  if (ec || n == 0) return false;
  buf.commit(n);
  return true;
}

// The answer to "OPTIONS *", given by the server itself.
void answerOptionsStar(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

// Answers a head readHead gave up on with `ec`, if the client can still
// read an answer.
AfterRequest answerBrokenHead(SessionStream& stream, const ReadBuffer& buf,
                              const beast::error_code& ec) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  if (ec == http::error::bad_version && versionLooksValid(data)) {
    sendAll(stream, refusalResponse({505, "unsupported protocol version"}));
    return AfterRequest::kClose;
  }
  if (ec == http::error::header_limit) {
    sendAll(stream, refusalResponse({431, ""}));
    return AfterRequest::kClose;
  }
  // Beast's HTTP errors, readHead's own refusals among them, all share one
  // category (Beast names it only through a code of it): any of them but
  // the two that mean the peer stopped sending says the bytes broke the
  // grammar, and earns a 400.  Any other category is the stream's own
  // failure; the client is gone and nothing can be answered.
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    sendAll(stream, refusalResponse({400, ""}));
    return AfterRequest::kClose;
  }
  return AfterRequest::kGone;  // the client went away
}

// Serves the request whose first bytes are in `buf`; `large` tells whether
// its head or the body the handler read passed kLargeRequest bytes.
AfterRequest serveOne(SessionStream& stream, ReadBuffer& buf, const std::string& peer,
                      const Handler& handler, SessionControl& control, bool& large) {
  Request req;
  req.remoteAddr = peer;
  RequestParser parser(req);
  const beast::error_code headError = readHead(stream, buf, parser);
  large = parser.headBytes() > kLargeRequest;
  if (headError) return answerBrokenHead(stream, buf, headError);
  if (std::optional<Refusal> refusal = checkHead(parser, req)) {
    sendAll(stream, refusalResponse(*refusal));
    return AfterRequest::kClose;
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
  large = large || body.bytesRead() > kLargeRequest;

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
  if (!sendAll(stream, writer.serialize(req.versionMinor, !keepAlive, keepAlive10)))
    return AfterRequest::kGone;
  if (!keepAlive) return AfterRequest::kClose;
  if (mustDrain) {
    control.draining();
    if (!drainBody(stream, buf, parser)) return AfterRequest::kClose;
  }
  return AfterRequest::kKeepOpen;
}

}  // namespace

AfterRequest serveSession(SessionStream& stream, const Handler& handler, SessionControl& control,
                          const std::string& peer) {
  // A fault anywhere in a request, even an allocation that fails, ends this
  // connection, never the process.
  try {
    // Holds at most a head's worth of unparsed bytes: a head, or a chunk line
    // or trailer section that has not ended yet.
    ReadBuffer buf(kHeaderLimit);
    int emptyLines = 0;  // dropped since the last request
    for (;;) {
      if (buf.size() == 0) {
        // Between requests a connection may wait for hours: it keeps only a
        // small buffer meanwhile, whatever the last request needed.
        buf.shrink_to_fit();
        if (!control.awaitNextRequest()) return AfterRequest::kGone;
        if (!readMore(stream, buf)) return AfterRequest::kGone;
      }
      // An empty line is no request: with nothing else buffered the
      // connection goes back to idle (where the stop may close it).  Only the
      // CR of a line end is waited for as part of a request.
      const Leading leading = dropEmptyLines(buf, emptyLines);
      if (leading == Leading::kNeedMore) {
        if (buf.size() == 0) continue;
        control.active();
        if (!readMore(stream, buf)) return AfterRequest::kGone;
        continue;
      }
      if (leading == Leading::kTooMany) {
        sendAll(stream, refusalResponse({400, "too many empty lines before the request line"}));
        return AfterRequest::kClose;
      }
      emptyLines = 0;
      control.active();
      bool large = false;
      const AfterRequest next = serveOne(stream, buf, peer, handler, control, large);
      // Here the request's memory is freed, the handler's included.
      if (large) control.largeRequestDone();
      if (next != AfterRequest::kKeepOpen) return next;
    }
  } catch (const std::exception& e) {
    logConnectionFault(peer, e.what());
  } catch (...) {
    logConnectionFault(peer, "unknown exception");
  }
  return AfterRequest::kGone;
}

void logConnectionFault(std::string_view peer, const char* what) noexcept {
  // The cause is cut to 200 bytes, so the whole line fits the 500 bytes the
  // writer's fmt::memory_buffer holds inline: nothing here allocates.
  try {
    if (peer.empty()) peer = "an unknown peer";
    defaultWriter().vwrite({}, "connection from {} closed after an internal error: {:.200}",
                           fmt::make_format_args(peer, what));
  } catch (...) {
  }
}

}  // namespace ferro
