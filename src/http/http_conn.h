// Accepted TCP connections, each served by the HTTP session (http_session.h)
// on a thread of its own and registered in the connection registry
// (conn_registry.h), through which a graceful stop reaches them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "http/conn_registry.h"
#include "http/http_types.h"

namespace ferro {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERRO_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FERRO_SANITIZED_BUILD 1
#endif
#endif
#ifdef FERRO_SANITIZED_BUILD
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Each connection's thread has a small stack of its own: the session, the
// router, the endpoint (whose JSON reader is iterative) and SQLite never
// recurse deeply; a POST of 100 items touches 16 KiB.  Sanitizers make
// every frame several times larger.
inline constexpr std::size_t kConnStack = kSanitizedBuild ? 1024 * 1024 : 128 * 1024;

// The peer of a connected socket as "192.0.2.7:53412", "[::1]:53412" or
// "[fe80::1%eth0]:53412" (an IPv4-mapped address in its IPv4 form, a zone
// by its interface's name or else its number); "unknown:0" when it has none.
std::string peerOfSocket(int fd);
// That text for an endpoint.  Only peerOfSocket uses it; it is declared
// here for its test, which needs endpoints no socket can be made to have.
std::string peerText(const boost::asio::ip::tcp::endpoint& ep);

// Observation points in a connection's life, empty in the service.
struct ConnSeams {
  // On the connection's thread, each time a read has taken bytes off its socket.
  std::function<void()> afterRead;
  // On the connection's thread, right after it gave freed memory back to
  // the system after a large request.
  std::function<void()> memoryReturned;
  // On the connection's thread, once its idle socket is readable, before the
  // registry is told that a request begins.
  std::function<void()> readable;
};

// Serves the connection on `fd` until it ends, then deregisters it and
// closes the socket.  Runs on the connection's own thread and is its entry:
// whatever goes wrong while serving (an exception, even running out of
// memory) ends this connection alone, with one line on standard error
// written without allocating.
void serveConnection(int fd, ConnRegistry& registry, ConnRegistry::Conn* conn,
                     const Handler& handler, const ConnSeams& seams = {}) noexcept;

}  // namespace ferro
