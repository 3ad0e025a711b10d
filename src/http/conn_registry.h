// The registry of open connections, through which a graceful stop reaches
// them.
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
#include <list>

#include "core/mutex.h"

namespace ferro {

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

}  // namespace ferro
