// Accepted TCP connections, each served by the HTTP session (http_session.h)
// on a thread of its own, and the registry through which a graceful stop
// reaches them.
//
// Under the registry's one lock every open connection is idle (waiting for
// the first byte of a request), active (from that byte until its answer is
// written) or draining (reading and dropping a body the handler left
// unread).  A stop closes idle and draining connections at once, lets each
// active one finish its request with "Connection: close", and waits until
// the registry is empty.  An idle connection's thread never reads: it waits
// until the socket is readable and then, under the lock, either finds its
// connection cut (and ends) or marks it active, and only then reads.  So a
// request whose first byte the server has taken is always active, and one
// whose bytes wait unread on an idle socket when the stop looks counts as
// active too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/http_types.h"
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
  enum class State { kIdle, kActive, kDraining };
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
  // Called by the connection's thread before it closes the socket; returns
  // how many connections are left.
  std::size_t remove(Conn* c);

  // The session's states.  idle() returns false when the connection must
  // end instead of waiting (the server is stopping, nothing has arrived).
  // begin() is called once the idle socket is readable, before anything is
  // read from it: false when the stop has cut the connection meanwhile,
  // otherwise the connection is active from here on.
  bool idle(Conn* c);
  bool begin(Conn* c);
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

// The peer of a connected socket as "192.0.2.7:53412", "[::1]:53412" or
// "[fe80::1%eth0]:53412" (an IPv4-mapped address in its IPv4 form, a zone
// by its interface's name or else its number); "unknown:0" when it has none.
std::string peerOfSocket(int fd);
// That text for an endpoint.  Only peerOfSocket uses it; it is declared
// here for its test, which needs endpoints no socket can be made to have.
std::string peerText(const boost::asio::ip::tcp::endpoint& ep);

// Points where tests step into a connection's life; all empty in service.
struct ConnSeams {
  // On the connection's thread, each time a read has taken bytes off its socket.
  std::function<void()> afterRead;
};

// Serves the connection on `fd` until it ends, then deregisters it and
// closes the socket.  Runs on the connection's own thread and is its entry:
// whatever goes wrong while serving (an exception, even running out of
// memory) ends this connection alone, with one line on standard error
// written without allocating.
void serveConnection(int fd, ConnRegistry& registry, ConnRegistry::Conn* conn, const Handler& handler,
                     const ConnSeams& seams = {}) noexcept;

// The part of a thread's stack that may be given back to the system while
// the thread waits: from the lowest usable page of the stack [low, high)
// up to `margin` bytes below `frame`, rounded down to a page; empty when
// `frame` is not inside the stack.
struct AddressRange {
  std::uintptr_t begin = 0, end = 0;
};
AddressRange releasableStack(std::uintptr_t low, std::uintptr_t high, std::uintptr_t frame,
                             std::uintptr_t margin, std::uintptr_t page);

}  // namespace ferro
