// Accepted TCP connections, each served by the HTTP session (http_session.h)
// on a thread of its own, and the registry through which a graceful stop
// reaches them.
//
// Under the registry's one lock every open connection is idle (waiting for
// the first byte of a request), active (from that byte until its answer is
// written) or draining (reading and dropping a body the handler left
// unread).  A stop closes idle and draining connections at once, lets each
// active one finish its request with "Connection: close", and waits until
// the registry is empty.  A connection whose socket already holds unread
// bytes when the stop looks at it has a request in progress: it counts as
// active, not idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "api/http_types.h"
#include "core/mutex.h"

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

class ConnRegistry {
 public:
  enum class State { Idle, Active, Draining };
  // One open connection; its fields belong to the registry's lock.
  struct Conn {
    int fd;
    State state;
    bool cut = false;  // its reading side was shut down by the stop
    std::list<Conn>::iterator self;
  };

  // Registers an accepted socket.  Null when the server is stopping and
  // nothing has arrived on the socket yet: the caller closes it unserved.
  Conn* add(int fd);
  // Called by the connection's thread before it closes the socket.
  void remove(Conn* c);

  // The session's states.  idle() returns false when the connection must
  // end instead of waiting (the server is stopping, nothing has arrived).
  bool idle(Conn* c);
  void active(Conn* c);
  void draining(Conn* c);
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Begins the stop (idempotent): closes the idle and draining connections.
  void beginStop();
  // The listening thread has ended; no connection is added after this.
  void listenerDone();
  // Waits until no connection is left and the listener is done; false when
  // the deadline passes first.
  bool waitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  void cut(Conn& c) REQUIRES(mu_);

  // Guards the registry and every Conn's state and cut.
  Mutex mu_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};  // written under mu_
  bool listenerDone_ GUARDED_BY(mu_) = false;
  std::list<Conn> conns_ GUARDED_BY(mu_);
};

// "192.0.2.7:53412", "[::1]:53412", "[fe80::1%eth0]:53412".
std::string peerText(const boost::asio::ip::tcp::endpoint& ep);

// Serves the connection on `fd` until it ends, then deregisters it and
// closes the socket.  Runs on the connection's own thread.
void serveConnection(int fd, ConnRegistry& registry, ConnRegistry::Conn* conn, const Handler& handler);

}  // namespace ferro
