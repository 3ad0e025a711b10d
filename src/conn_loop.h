// Serves accepted connections, each request on whichever worker thread
// picks it up, so that a busy server needs few threads and few wake-ups.
//
// Between requests a connection waits parked in one epoll set, without a
// thread.  A fixed number of slots (one per core) each run a worker that
// takes ready connections from the set and serves them inline.  The socket
// reads are blocking, so a slow client or handler holds its worker: a
// monitor hands the slot to another worker once one connection has held it
// for kHandOffAfter.  The held worker goes on serving that connection alone
// (as a thread of its own would), then joins the spares.  Requests on
// different connections are thus never held up for long by one another.
//
// Shutdown closes parked connections at once and lets every connection that
// is being served finish its request, then closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "http_types.h"
#include "status.h"

namespace ferro {

constexpr auto kHandOffAfter = std::chrono::milliseconds(2);

class ConnLoop {
 public:
  // Starts the workers and the monitor.
  static Result<std::shared_ptr<ConnLoop>> start(Handler handler);
  virtual ~ConnLoop() = default;

  // Takes a newly accepted socket; closes it at once when shutting down.
  virtual void add(int fd) = 0;
  // Set once shutdown begins; the request in progress on a connection is
  // then answered with "Connection: close".
  virtual const std::atomic<bool>& shuttingDown() const = 0;
  // Begins the shutdown (idempotent) and waits until no connection is open
  // or the deadline passes; false in the latter case.
  virtual bool shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace ferro
