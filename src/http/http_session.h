// One HTTP/1.x connection's requests, over any synchronous byte stream.
//
// serveSession reads requests one after another (head at most kHeaderLimit
// bytes, body unlimited and streamed to the handler), answers each with a
// Date and a Content-Length, and keeps the connection open while both sides
// allow it.  Requests this layer refuses (malformed line or field, oversized
// head, bad version, missing or malformed Host, framing whose end is in
// doubt, a transfer coding other than chunked, unknown Expect) get a short
// plain-text answer and the session ends; they never reach the handler.
// Empty lines before a request line (CRLF or LF, a few at most between two
// requests) are dropped; more than that are refused alike.  A
// chunked body's extensions and trailers may together take a head's worth
// of bytes; past that its read fails.  Reads and writes block;
// the session returns when the connection is over.  It knows nothing of
// sockets: the server runs it over a TCP socket on the connection's own
// thread, tests and the fuzzer over an in-memory stream.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace ferro {

// Request line and header block together, up to and including the blank line.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;

// A request whose head or body is larger than this leaves enough freed
// memory behind that it is worth giving back to the system at once.
constexpr std::size_t kLargeRequest = 256 * 1024;

// The byte stream of one connection, in the shape Beast's synchronous
// reads and writes expect.  Implementations move bytes between one buffer
// and the connection, blocking until at least one byte moved, and report
// the end of the peer's data as boost::asio::error::eof.
class SessionStream {
 public:
  virtual ~SessionStream() = default;

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return readSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) return writeSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 protected:
  virtual std::size_t readSome(void* data, std::size_t size, boost::system::error_code& ec) = 0;
  virtual std::size_t writeSome(const void* data, std::size_t size,
                                boost::system::error_code& ec) = 0;
};

// Any synchronous Beast or Asio stream (for example boost::beast::test::stream).
template <class Stream>
class StreamRef : public SessionStream {
 public:
  explicit StreamRef(Stream& s) : s_(s) {}

 protected:
  std::size_t readSome(void* data, std::size_t size, boost::system::error_code& ec) override {
    return s_.read_some(boost::asio::buffer(data, size), ec);
  }
  std::size_t writeSome(const void* data, std::size_t size,
                        boost::system::error_code& ec) override {
    return s_.write_some(boost::asio::buffer(data, size), ec);
  }

 private:
  Stream& s_;
};

// What the session tells its owner about where it stands, and asks it.  A
// connection is idle between requests, active from the first byte of a
// request until its answer is written, and draining while it reads and
// drops a body the handler left unread.  Called on the session's thread.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Between requests: blocks until the next request may be read (or returns
  // at once, leaving the read to wait); false ends the session instead.
  virtual bool awaitNextRequest() { return true; }
  // A request has begun.
  virtual void active() {}
  // The answer is out; the rest of its body is being read and dropped.
  virtual void draining() {}
  // Asked when an answer goes out: true answers with "Connection: close".
  virtual bool stopping() { return false; }
  // A request whose head or body took more than kLargeRequest bytes is
  // over, and what it held is freed.
  virtual void largeRequestDone() {}
};

// What becomes of the connection after a request.  kKeepOpen: the next
// request may follow.  kClose: the server ends the connection while the
// client may still be sending (its owner should read a little more before
// closing, so the client reads the answer rather than a reset).  kGone: the
// client ended it, the stream failed, or an idle connection was told to end;
// there is nothing more to read.
enum class AfterRequest { kKeepOpen, kClose, kGone };

// Serves requests until the connection is over; returns kClose or kGone
// for how it ended.  Ends the session at the first exception (running out
// of memory included), after logConnectionFault.
AfterRequest serveSession(SessionStream& stream, const Handler& handler, SessionControl& control,
                          const std::string& peer);

// The one line for a connection ended by an internal error, on standard
// error.  It allocates nothing, so it can report an allocation failure.
void logConnectionFault(std::string_view peer, const char* what) noexcept;

}  // namespace ferro
