// The server: binds and listens, accepts on its own thread, starts a thread
// per connection, and shuts down gracefully; plus the report queue.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/errno_reason.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/quote.h"
#include "core/thread_util.h"
#include "http/http_conn.h"

namespace ferro {

// ---- report queue -------------------------------------------------------------

struct ReportQueue::State {
  Mutex mu;
  std::condition_variable changed;
  std::optional<Error> error GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

ReportQueue::ReportQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), state_(new State) {}

ReportQueue::~ReportQueue() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportQueue::put(Error error) {
  MutexLock lock(state_->mu);
  if (state_->closed || state_->error) return;  // one slot, writes never wait
  state_->error = std::move(error);
  uint64_t one = 1;
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
  state_->changed.notify_all();
}

void ReportQueue::close() {
  MutexLock lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  uint64_t one = 1;
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
  state_->changed.notify_all();
}

std::optional<Error> ReportQueue::receive() {
  MutexLock lock(state_->mu);
  while (!state_->error && !state_->closed) state_->mu.wait(state_->changed);
  std::optional<Error> e = std::move(state_->error);
  state_->error.reset();
  // The descriptor stays readable: a closed queue keeps answering at once.
  return e;
}

// ---- listening ------------------------------------------------------------------

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" at the last colon; an IPv6 host needs its brackets.
Result<HostPort> splitHostPort(const std::string& address) {
  auto addrError = [&](std::string_view why) {
    return Error(fmt::format("invalid listen address {}: {}", quote(address), why));
  };
  constexpr std::string_view kNoPort = "it does not end in a colon and a port";
  constexpr std::string_view kBrackets = "an IPv6 host must be written in brackets, as in [::1]:8080";
  constexpr std::string_view kStrayBracket = "a bracket may only enclose the whole host";
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return addrError(kNoPort);
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string::npos) return addrError("its opening bracket is never closed");
    if (end + 1 != colon) {
      return addrError(end + 1 < address.size() && address[end + 1] == ':' ? kBrackets : kNoPort);
    }
    hp.host = address.substr(1, end - 1);
    if (hp.host.find('[') != std::string::npos) return addrError(kStrayBracket);
  } else {
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return addrError(kBrackets);
    if (hp.host.find_first_of("[]") != std::string::npos) return addrError(kStrayBracket);
  }
  if (address.find(']', colon) != std::string::npos) return addrError(kStrayBracket);
  hp.port = address.substr(colon + 1);
  return hp;
}

std::string sockaddrText(const sockaddr_storage& ss, bool anyHost) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return anyHost ? fmt::format(":{}", ntohs(in->sin_port)) : fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return anyHost ? fmt::format(":{}", ntohs(in6->sin6_port))
                 : fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// Resolves, binds and listens; returns the listening descriptor.
Result<int> listenOn(const std::string& address) {
  Result<HostPort> hp = splitHostPort(address);
  if (!hp) return hp.error();

  // A decimal port only: start-up formats the validated number, and the
  // server looks up no service names.
  if (hp->port.empty() || hp->port.size() > 5 ||
      hp->port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(hp->port) > 65535) {
    return Error(fmt::format("invalid listen address {}: the port must be a number from 0 to 65535",
                             quote(address)));
  }
  const int port = std::stoi(hp->port);

  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool anyHost = hp->host.empty();
  if (anyHost) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
      return Error(fmt::format("cannot resolve the listen host {}: {}", quote(hp->host), why));
    }
    // Like common servers, an IPv4 address of the host is preferred.
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
    }
  }

  const std::string where = sockaddrText(ss, anyHost);
  auto sysError = [&](std::string_view what, int err) {
    return Error(fmt::format("cannot {} {}: {}", what, where, errnoReason(err)), err);
  };
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && anyHost && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all IPv4 addresses instead.
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ss = {};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return sysError("open a socket for", errno);
  int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (anyHost && ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int err = errno;
    ::close(fd);
    return sysError("bind to", err);
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    ::close(fd);
    return sysError("listen on", err);
  }
  return fd;
}

// At most one line a second for a failure that may repeat for every
// connection: the lines left out are counted and the next line says how many.
class OncePerSecond {
 public:
  // True when a line may be written now; `skipped` is then how many were
  // left out since the last one.
  bool allow(std::uint64_t& skipped) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      skipped_++;
      return false;
    }
    next_ = now + std::chrono::seconds(1);
    skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t skipped_ = 0;
};

// How many completed connections wait on the listening socket to be
// accepted (the kernel reports a listener's accept queue in its TCP info);
// 0 when it cannot tell.
std::uint32_t queuedConnections(int listenFd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

int boundPortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

class HttpServer : public Server, public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(Handler handler, ServerOptions options, std::shared_ptr<ReportQueue> reports)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        reports_(std::move(reports)),
        wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HttpServer() override { ::close(wakeFd_); }

  void run(const std::string& address) {
    Result<int> fd = listenOn(address);
    if (!fd) {
      finish(fd.error());
      return;
    }
    if (registry_.stopping()) {
      ::close(*fd);
      finish(std::nullopt);
      return;
    }
    if (options_.boundPort) options_.boundPort(boundPortOf(*fd));
    if (options_.onListening) options_.onListening();
    std::optional<Error> failure = acceptLoop(*fd, address);
    ::close(*fd);
    finish(failure);
  }

  // Ends a server whose listening thread never started.
  void startFailed(Error error) { finish(std::move(error)); }

  Status Shutdown(std::chrono::steady_clock::time_point deadline) override {
    registry_.beginStop();
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    if (!registry_.waitEmpty(deadline)) return Error("context deadline exceeded");
    return Ok();
  }

 private:
  void finish(std::optional<Error> failure) {
    if (failure) reports_->put(*failure);
    reports_->close();
    registry_.listenerDone();
  }

  std::optional<Error> acceptLoop(int listenFd, const std::string& address) {
    auto delay = std::chrono::milliseconds(0);
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return Error(fmt::format("the listening socket on {} failed: {}", address, errnoReason(errno)), errno);
      }
      if (fds[1].revents != 0 || registry_.stopping()) {
        takeBacklog(listenFd);
        return std::nullopt;
      }
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) {
          continue;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPERM) {
          // Out of resources for now: wait a little, growing up to a second.
          delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(delay * 2, std::chrono::milliseconds(1000));
          if (std::uint64_t skipped; acceptFailures_.allow(skipped)) {
            defaultWriter().write(fmt::format(
                "cannot accept a connection on {}: {}; trying again in {} ms{}", address,
                errnoReason(err), delay.count(), leftOut(skipped)));
          }
          std::this_thread::sleep_for(delay);
          continue;
        }
        return Error(fmt::format("cannot accept connections on {}: {}", address, errnoReason(err)), err);
      }
      delay = std::chrono::milliseconds(0);
      if (options_.seams.accepted) options_.seams.accepted();
      startConnection(fd);
    }
  }

  static std::string leftOut(std::uint64_t skipped) {
    return skipped == 0 ? std::string() : fmt::format(" ({} more like this not logged)", skipped);
  }

  // The connections the kernel completed before the stop and this thread
  // had not taken yet, as many as were queued when it looked, in one pass:
  // clients that keep connecting must not keep the server accepting.  One
  // that already holds a request is served (and answered with "Connection:
  // close"), the others are closed; what arrives later is refused when the
  // listening socket closes.
  void takeBacklog(int listenFd) {
    for (std::uint32_t left = queuedConnections(listenFd); left > 0;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == ECONNABORTED) {
          left--;
          continue;
        }
        return;  // EAGAIN: none left
      }
      left--;
      if (options_.seams.accepted) options_.seams.accepted();
      startConnection(fd);
    }
  }

  void startConnection(int fd) {
    ConnRegistry::Conn* conn = registry_.add(fd);
    if (conn == nullptr) {
      ::close(fd);
      return;
    }
    Status started =
        options_.seams.threadStartFails && options_.seams.threadStartFails()
            ? Status(Error("thread start refused by a test", EAGAIN))
            : startDetachedThread(
                  [self = shared_from_this(), fd, conn] {
                    serveConnection(fd, self->registry_, conn, self->handler_, self->connSeams_);
                  },
                  kConnStack);
    if (!started) {
      // Short of threads (or memory) for now: this client is refused, the
      // next one is tried again.  Every client could fail alike, so the line
      // is written at most once a second.
      if (std::uint64_t skipped; threadFailures_.allow(skipped)) {
        defaultWriter().write(fmt::format(
            "cannot start a thread for the connection from {}: {}; closing it unserved{}",
            peerOfSocket(fd), started.error(), leftOut(skipped)));
      }
      registry_.remove(conn);
      ::close(fd);
    }
  }

  Handler handler_;
  ServerOptions options_;
  ConnSeams connSeams_{options_.seams.afterRead};
  std::shared_ptr<ReportQueue> reports_;
  int wakeFd_;
  ConnRegistry registry_;
  // Used by the listening thread only.
  OncePerSecond acceptFailures_;
  OncePerSecond threadFailures_;
};

}  // namespace

RunningServer runServer(const std::string& address, Handler handler, ServerOptions options) {
  auto reports = std::make_shared<ReportQueue>();
  auto server = std::make_shared<HttpServer>(std::move(handler), std::move(options), reports);
  Status started = startDetachedThread([server, address] { server->run(address); });
  if (!started) {
    server->startFailed(Error(fmt::format("cannot start the server's listening thread: {}", started.error())));
  }
  return RunningServer{server, reports};
}

}  // namespace ferro
