// The socket stream: blocking reads and writes on a connection's socket,
// the wait for its next request, and the release of the thread's unused
// stack while either waits.
#include "http/socket_stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "http/http_conn.h"

namespace ferro {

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
  const AddressRange r =
      releasableStack(low, high, frame, kStackMargin, static_cast<uintptr_t>(kPage));
  // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page's address.
  if (r.end > r.begin) ::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED);
}

}  // namespace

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

SocketStream::SocketStream(int fd, const std::function<void()>& afterRead)
    : fd_(fd), afterRead_(afterRead) {
  setReadTimeout(fd_, kQuietAfterMs);
}

std::size_t SocketStream::readSome(void* data, std::size_t size, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      if (afterRead_) afterRead_();
      if (quiet_) {
        quiet_ = false;
        setReadTimeout(fd_, kQuietAfterMs);
      }
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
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

std::size_t SocketStream::writeSome(const void* data, std::size_t size,
                                    boost::system::error_code& ec) {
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

}  // namespace ferro
