// One connection's thread: reads requests off the socket, runs the handler
// and writes the answers until the peer or the server ends it.
#include "http/http_conn.h"

#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "core/ip_address.h"
#include "core/logger.h"
#include "http/http_session.h"

namespace ferro {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// True when the socket holds bytes nobody has read yet.
bool bytesQueued(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

// ---- registry ---------------------------------------------------------------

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
      if (bytesQueued(c.fd)) c.state = State::kActive;
      else cut(c);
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

// ---- one connection ---------------------------------------------------------

std::string peerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return fmt::format("{}:{}", a.to_v4().to_string(), ep.port());
  asio::ip::address_v6 v6 = a.to_v6();
  std::string text = canonicalText(v6.to_bytes());
  if (unsigned long scope = v6.scope_id(); scope != 0) {
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
      text += fmt::format("%{}", name);
    } else {
      text += fmt::format("%{}", scope);
    }
  }
  return fmt::format("[{}]:{}", text, ep.port());
}

namespace {

// A read that has waited this long gives back the thread's unused stack.
constexpr int kQuietAfterMs = 250;

void setReadTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

AddressRange releasableStack(std::uintptr_t low, std::uintptr_t high, std::uintptr_t frame,
                             std::uintptr_t margin, std::uintptr_t page) {
  if (frame <= low || frame > high || frame - low <= margin) return {};
  const std::uintptr_t end = (frame - margin) & ~(page - 1);
  if (end <= low) return {};
  return {low, end};
}

namespace {

// Gives the pages of this thread's stack below the current frame back to
// the system.  A request touches a few pages deep in the stack; a
// connection that then waits idle for long need not keep them, since
// thousands of idle ones may exist.  The pages fault back in, zeroed, when a
// later call goes that deep again.  The bound is this function's frame as
// the hardware stack pointer sees it (a sanitizer may move locals onto a
// heap "fake stack"), and it is clamped to this thread's own stack, so
// nothing outside it is ever touched.  It stays well below the frame, so the
// system call's own few bytes of stack (and a sanitizer's wrapper around
// it) are never released.
constexpr uintptr_t kStackMargin = kSanitizedBuild ? 16384 : 512;

__attribute__((noinline)) void releaseStackBelowHere() {
  static const long kPage = sysconf(_SC_PAGESIZE);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  const auto low = reinterpret_cast<uintptr_t>(base) + guard;
  const auto high = reinterpret_cast<uintptr_t>(base) + size;
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const AddressRange r = releasableStack(low, high, frame, kStackMargin, static_cast<uintptr_t>(kPage));
  if (r.end > r.begin) ::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED);
}

// Waits until `fd` is readable (bytes, end of stream or an error), reading
// nothing.  After a quiet moment the thread gives back its unused stack and
// waits on without a time-out.
void waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int timeout = kQuietAfterMs;
  for (;;) {
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return;
    if (n < 0 && errno != EINTR) return;  // the read that follows reports it
    if (n == 0) {
      releaseStackBelowHere();
      timeout = -1;
    }
  }
}

// A blocking TCP socket as the session's stream.  Reads wait with a time-out
// that costs nothing while a client is busy; when it expires the thread
// gives back its unused stack and waits on without a time-out, which comes
// back with the next bytes.
class SocketStream : public SessionStream {
 public:
  SocketStream(int fd, const ConnSeams& seams) : fd_(fd), seams_(seams) { setReadTimeout(fd_, kQuietAfterMs); }

 protected:
  std::size_t readSome(void* data, std::size_t size, boost::system::error_code& ec) override {
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) {
        if (seams_.afterRead) seams_.afterRead();
        if (quiet_) {
          quiet_ = false;
          setReadTimeout(fd_, kQuietAfterMs);
        }
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        quiet_ = true;
        releaseStackBelowHere();
        setReadTimeout(fd_, 0);
        continue;
      }
      if (errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }
  std::size_t writeSome(const void* data, std::size_t size, boost::system::error_code& ec) override {
    for (;;) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

 private:
  int fd_;
  const ConnSeams& seams_;
  bool quiet_ = false;  // waiting without a time-out
};

class RegisteredConn : public SessionControl {
 public:
  RegisteredConn(ConnRegistry& r, ConnRegistry::Conn* c, int fd) : r_(r), c_(c), fd_(fd) {}
  // Waits for the next request without reading any of it, then takes it
  // only if the stop has not cut the connection meanwhile.
  bool idle() override {
    if (!r_.idle(c_)) return false;
    waitReadable(fd_);
    return r_.begin(c_);
  }
  void active() override { r_.active(c_); }
  void draining() override { r_.draining(c_); }
  bool stopping() override { return r_.stopping(); }

 private:
  ConnRegistry& r_;
  ConnRegistry::Conn* c_;
  int fd_;
};

// Ends a connection the server decided to close while the client may still
// be sending: half-close, then read and drop for a moment, so the client
// reads the answer instead of a reset.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  std::size_t dropped = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (dropped < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string peerOfSocket(int fd) {
  tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getpeername(fd, ep.data(), &len) != 0) return "unknown:0";
  ep.resize(len);
  return peerText(ep);
}

void serveConnection(int fd, ConnRegistry& registry, ConnRegistry::Conn* conn, const Handler& handler,
                     const ConnSeams& seams) noexcept {
  std::string peer;
  try {
    peer = peerOfSocket(fd);
    SocketStream stream(fd, seams);
    RegisteredConn control(registry, conn, fd);
    if (serveSession(stream, handler, control, peer) == SessionEnd::kClose) lingerClose(fd);
  } catch (const std::exception& e) {
    logConnectionFault(peer, e.what());
  } catch (...) {
    logConnectionFault(peer, "unknown exception");
  }
  // Out of the registry before the descriptor is closed: the stop must never
  // shut down a number that a new connection has already reused.
  const std::size_t left = registry.remove(conn);
  ::close(fd);
  // Threads that served large requests leave freed memory in the
  // allocator's pools; once no connection is left, it goes back to the
  // system instead of staying resident until the next burst.
  if (left == 0) malloc_trim(0);
}

}  // namespace ferro
