// One HTTP/1.x connection, served on its own thread.
//
// Requests are read one after another with Beast's parser (header block at
// most kHeaderLimit bytes, body unlimited and streamed to the handler),
// answered with a Date and a Content-Length, and the connection is kept
// open when both sides allow it.  Requests this layer refuses (malformed,
// oversized head, bad version, missing Host, unknown Expect) get a short
// plain-text answer and the connection closes; they never reach the handler.
// The registry lets a graceful shutdown close idle connections at once and
// wait for busy ones.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http_types.h"

namespace ferro {

constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// Unread body the server reads and drops to keep a connection alive.
constexpr std::size_t kMaxDrain = 256 * 1024;

// Connections of one server and whether each waits idle for a request.
struct ConnRegistry {
  std::mutex mu;
  std::condition_variable changed;
  bool shuttingDown = false;
  bool listenerDone = false;
  std::map<int, bool> idle;  // socket fd -> idle

  // False (and nothing registered) once shutting down.
  bool add(int fd);
  void remove(int fd);
  // Each returns false when the connection must close because of a shutdown.
  bool setIdle(int fd);
  bool setActive(int fd);
  bool isShuttingDown();
};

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

// Serves the connection until either side ends it; registered in `reg`
// already, deregistered and closed on return.
void serveConnection(boost::asio::ip::tcp::socket sock, const Handler& handler,
                     ConnRegistry& reg);

}  // namespace ferro
