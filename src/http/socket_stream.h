// A connection's TCP socket as the session's byte stream, and the wait for
// its next request; both give the thread's unused stack back to the system
// while the connection is quiet.  Used by the connection (http_conn.h).
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "http/http_session.h"

namespace ferro {

// A blocking TCP socket as the session's stream.  Reads wait with a time-out
// that costs nothing while a client is busy; when it expires the thread
// gives back its unused stack and waits on without a time-out, which comes
// back with the next bytes.  `afterRead`, if set, runs each time a read has
// taken bytes off the socket; it must outlive the stream.
class SocketStream : public SessionStream {
 public:
  SocketStream(int fd, const std::function<void()>& afterRead);

 protected:
  std::size_t readSome(void* data, std::size_t size, boost::system::error_code& ec) override;
  std::size_t writeSome(const void* data, std::size_t size, boost::system::error_code& ec) override;

 private:
  int fd_;
  const std::function<void()>& afterRead_;
  bool quiet_ = false;  // waiting without a time-out
};

// Waits until `fd` is readable (bytes, end of stream or an error), reading
// nothing.  After a quiet moment the thread gives back its unused stack and
// waits on without a time-out.
void waitReadable(int fd);

// The part of a thread's stack that may be given back to the system while
// the thread waits: from the lowest usable page of the stack [low, high)
// up to `margin` bytes below `frame`, rounded down to a page; empty when
// `frame` is not inside the stack.  Only this file's stream uses it; it is
// declared here for its test, which needs frames no thread can be made to
// have.
struct AddressRange {
  std::uintptr_t begin = 0, end = 0;
};
AddressRange releasableStack(std::uintptr_t low, std::uintptr_t high, std::uintptr_t frame,
                             std::uintptr_t margin, std::uintptr_t page);

}  // namespace ferro
