// One HTTP/1.x connection's requests.
//
// Requests are read one after another with Beast's parser (header block at
// most kHeaderLimit bytes, body unlimited and streamed to the handler),
// answered with a Date and a Content-Length, and the connection is kept
// open when both sides allow it.  Requests this layer refuses (malformed,
// oversized head, bad version, missing Host, unknown Expect) get a short
// plain-text answer and the connection closes; they never reach the handler.
// The socket is blocking: whoever serves a connection may be held up by a
// slow client or handler (conn_loop.h deals with that).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http_types.h"

namespace ferro {

constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// Unread body the server reads and drops to keep a connection alive.
constexpr std::size_t kMaxDrain = 256 * 1024;

// A request the HTTP layer answers itself instead of the handler.
struct Refusal {
  int code;
  std::string text;  // body after "<code> <reason>", may be empty
};

// Fills `out` from a parsed request head, or says why the request is refused.
std::optional<Refusal> requestFromHead(const boost::beast::http::request_header<>& head,
                                       Request& out);

// "192.0.2.7:53412", "[::1]:53412", "[fe80::1%eth0]:53412".
std::string peerText(const boost::asio::ip::tcp::endpoint& ep);

// The whole answer for a refused request, closing the connection.
std::string refusalResponse(const Refusal& r);

// A connection's socket as Beast reads it and Asio writes it.  It notes
// whether the last read emptied the kernel's queue (a short read), so that
// a connection can go back to waiting for an edge without asking the kernel
// again, and it can make the next read give up at once (would_block) when
// nothing has arrived.
class ConnSocket {
 public:
  explicit ConnSocket(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return recvInto(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return sock_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return sock_.write_some(buffers);
  }

  // The next read returns would_block instead of waiting when nothing is there.
  void giveUpIfEmpty(bool on) { tryOnly_ = on; }
  // True when the last read took less than it could, or found nothing.
  bool drained() const { return drained_; }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  std::size_t recvInto(void* data, std::size_t size, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket sock_;
  bool drained_ = true;
  bool tryOnly_ = false;
};

// An open connection and what it has read but not yet parsed.
struct ConnStream {
  explicit ConnStream(boost::asio::ip::tcp::socket s);
  ConnSocket sock;
  boost::beast::flat_buffer buf;
  std::string peer;  // as the access line shows it
};

// Park: wait for the next request.  Close: the server ends the connection
// (the client may still be sending).  CloseNow: the client is gone.
enum class ConnNext { Park, Close, CloseNow };

// Serves the requests that have begun to arrive: returns Park at once when
// nothing has (a stale wake-up), waits for the rest of a request once part
// of it is there, and goes on while more requests are buffered or may be
// in the kernel (pipelining).  Returns Park only when the kernel's queue was
// found empty.  Once shuttingDown is set, the request in progress is
// answered with "Connection: close" and the connection ends.
ConnNext serveReady(ConnStream& c, const Handler& handler, const std::atomic<bool>& shuttingDown);

// Ends the connection as `how` says (Close lingers so the client reads the
// answer); the socket is closed on return.
void endConnection(ConnStream& c, ConnNext how);

}  // namespace ferro
