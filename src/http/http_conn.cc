// One connection's thread: serves the session over the socket stream,
// keeps the registry told of where it stands, and closes the socket.
#include "http/http_conn.h"

#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "core/ip_address.h"
#include "core/logger.h"
#include "http/http_session.h"
#include "http/socket_stream.h"

namespace ferro {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

class RegisteredConn : public SessionControl {
 public:
  RegisteredConn(ConnRegistry& r, ConnRegistry::Conn* c, int fd, const ConnSeams& seams)
      : r_(r), c_(c), fd_(fd), seams_(seams) {}
  // Waits for the next request without reading any of it, then takes it
  // only if the stop has not cut the connection meanwhile.
  bool awaitNextRequest() override {
    if (!r_.idle(c_)) return false;
    waitReadable(fd_);
    if (seams_.readable) seams_.readable();
    return r_.begin(c_);
  }
  void active() override { r_.active(c_); }
  void draining() override { r_.draining(c_); }
  bool stopping() override { return r_.stopping(); }
  // What a large request freed goes back to the system now, not when the
  // last connection closes: an idle keep-alive client (a pooled one, or an
  // attacker's) would otherwise keep it resident for good, and each arena
  // would ratchet up to the largest request it ever served.
  void largeRequestDone() override {
    malloc_trim(0);
    if (seams_.memoryReturned) seams_.memoryReturned();
  }

 private:
  ConnRegistry& r_;
  ConnRegistry::Conn* c_;
  int fd_;
  const ConnSeams& seams_;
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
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

void serveConnection(int fd, ConnRegistry& registry, ConnRegistry::Conn* conn,
                     const Handler& handler, const ConnSeams& seams) noexcept {
  std::string peer;
  try {
    peer = peerOfSocket(fd);
    SocketStream stream(fd, seams.afterRead);
    RegisteredConn control(registry, conn, fd, seams);
    if (serveSession(stream, handler, control, peer) == AfterRequest::kClose) lingerClose(fd);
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
