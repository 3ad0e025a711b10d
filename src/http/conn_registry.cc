// The connection registry: each connection's state under one lock, and the
// stop that cuts the idle and draining ones.
#include "http/conn_registry.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace ferro {

namespace {

// True when the socket holds bytes nobody has read yet.
bool bytesQueued(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

ConnRegistry::Conn* ConnRegistry::add(int fd) {
  MutexLock lock(mu_);
  State state = State::kIdle;
  if (stopping_.load(std::memory_order_relaxed)) {
    // Accepted during the stop: served only if a request has arrived.
    if (!bytesQueued(fd)) return nullptr;
    state = State::kActive;
  }
  conns_.push_front(Conn{fd, state, false, {}});
  conns_.front().self = conns_.begin();
  return &conns_.front();
}

std::size_t ConnRegistry::remove(Conn* c) {
  MutexLock lock(mu_);
  conns_.erase(c->self);
  changed_.notify_all();
  return conns_.size();
}

bool ConnRegistry::idle(Conn* c) {
  MutexLock lock(mu_);
  if (!stopping_.load(std::memory_order_relaxed)) {
    c->state = State::kIdle;
    return true;
  }
  // The stop began while this connection was busy: the next request is
  // served only if it has begun to arrive.
  if (!bytesQueued(c->fd)) return false;
  c->state = State::kActive;
  return true;
}

bool ConnRegistry::begin(Conn* c) {
  MutexLock lock(mu_);
  if (c->cut) return false;
  c->state = State::kActive;
  return true;
}

void ConnRegistry::active(Conn* c) {
  MutexLock lock(mu_);
  c->state = State::kActive;
}

void ConnRegistry::draining(Conn* c) {
  MutexLock lock(mu_);
  c->state = State::kDraining;
  if (stopping_.load(std::memory_order_relaxed)) cut(*c);
}

// Shuts the reading side only: a thread waiting on the socket wakes at once,
// and answers can still be written.  Only idle connections with nothing
// unread and draining ones are cut.  An idle connection's thread has read
// nothing of a next request (it reads only after begin() has marked it
// active), so a request whose first byte the server has taken is never cut:
// it is read to its end and answered, with "Connection: close".
void ConnRegistry::cut(Conn& c) {
  if (c.cut) return;
  c.cut = true;
  ::shutdown(c.fd, SHUT_RD);
}

void ConnRegistry::beginStop() {
  MutexLock lock(mu_);
  stopping_.store(true, std::memory_order_release);
  for (Conn& c : conns_) {
    if (c.state == State::kDraining) {
      cut(c);
    } else if (c.state == State::kIdle) {
      // Bytes waiting on an idle connection are a request in progress.
      if (bytesQueued(c.fd))
        c.state = State::kActive;
      else
        cut(c);
    }
  }
  changed_.notify_all();
}

void ConnRegistry::listenerDone() {
  MutexLock lock(mu_);
  listenerDone_ = true;
  changed_.notify_all();
}

bool ConnRegistry::waitEmpty(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!(listenerDone_ && conns_.empty())) {
    if (mu_.waitUntil(changed_, deadline) == std::cv_status::timeout) {
      return listenerDone_ && conns_.empty();
    }
  }
  return true;
}

}  // namespace ferro
