// The server: accepts on its own thread from the socket listener.h opens,
// starts a thread per connection, and shuts down gracefully; plus the
// report queue.
#include "http/http_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "core/errno_reason.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "http/http_conn.h"
#include "http/listener.h"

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

// ---- the server ---------------------------------------------------------------

namespace {

// At most one line a second for a failure that may repeat for every
// connection: the lines left out are counted and the next line says how many.
class OncePerSecond {
 public:
  // True when a line may be written at `now`; `skipped` is then how many
  // were left out since the last one.
  bool allow(SteadyTime now, std::uint64_t& skipped) {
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
  SteadyTime next_{};
  std::uint64_t skipped_ = 0;
};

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
        return Error(
            fmt::format("the listening socket on {} failed: {}", address, errnoReason(errno)),
            errno);
      }
      if (fds[1].revents != 0 || registry_.stopping()) {
        takeBacklog(listenFd);
        return std::nullopt;
      }
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (acceptFailurePasses(err, delay, address)) continue;
        return Error(fmt::format("cannot accept connections on {}: {}", address, errnoReason(err)),
                     err);
      }
      delay = std::chrono::milliseconds(0);
      if (options_.seams.accepted) options_.seams.accepted();
      startConnection(fd);
    }
  }

  // After accept4 failed with `err`: true to go on accepting, at once for a
  // failure of that one connection, after a pause of `delay` (growing up
  // to a second) when the process is out of resources for now; false when
  // the listening socket itself failed.
  bool acceptFailurePasses(int err, std::chrono::milliseconds& delay, const std::string& address) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO)
      return true;
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM && err != EPERM)
      return false;
    delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay * 2, std::chrono::milliseconds(1000));
    if (std::uint64_t skipped; acceptFailures_.allow(options_.env->steadyNow(), skipped)) {
      defaultWriter().write(
          fmt::format("cannot accept a connection on {}: {}; trying again in {} ms{}", address,
                      errnoReason(err), delay.count(), leftOut(skipped)));
    }
    std::this_thread::sleep_for(delay);
    return true;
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

  // Registers the connection and starts its thread.  Short of threads or
  // memory for now (the registry's entry, the thread's function and its
  // state all allocate here, on the listening thread), this client is
  // refused and the next one is tried again.  Every client could fail
  // alike, so the line is written at most once a second.
  void startConnection(int fd) noexcept {
    ConnRegistry::Conn* conn = nullptr;
    try {
      conn = registry_.add(fd);
      if (conn == nullptr) {
        ::close(fd);
        return;
      }
      Status started = options_.env->startDetachedThread(
          [self = shared_from_this(), fd, conn] {
            serveConnection(fd, self->registry_, conn, self->handler_, self->connSeams_);
          },
          kConnStack);
      if (started) return;
      if (std::uint64_t skipped; threadFailures_.allow(options_.env->steadyNow(), skipped)) {
        defaultWriter().write(fmt::format(
            "cannot start a thread for the connection from {}: {}; closing it unserved{}",
            peerOfSocket(fd), started.error(), leftOut(skipped)));
      }
    } catch (const std::exception& e) {
      if (std::uint64_t skipped; threadFailures_.allow(options_.env->steadyNow(), skipped)) {
        logRefusal(e.what(), skipped);
      }
    }
    if (conn != nullptr) registry_.remove(conn);
    ::close(fd);
  }

  // The line for a connection refused after an exception, running out of
  // memory included: it allocates nothing (the writer formats into a buffer
  // of its own that holds this line), so it names no peer.
  static void logRefusal(const char* what, std::uint64_t skipped) noexcept {
    try {
      if (skipped == 0) {
        defaultWriter().vwrite({},
                               "cannot start serving a connection: {:.200}; closing it unserved",
                               fmt::make_format_args(what));
      } else {
        defaultWriter().vwrite(
            {},
            "cannot start serving a connection: {:.200}; closing it unserved ({} more like this "
            "not logged)",
            fmt::make_format_args(what, skipped));
      }
    } catch (...) {
    }
  }

  Handler handler_;
  ServerOptions options_;
  ConnSeams connSeams_{options_.seams.afterRead, options_.seams.memoryReturned,
                       options_.seams.readable};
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
  Env& env = *options.env;
  auto server = std::make_shared<HttpServer>(std::move(handler), std::move(options), reports);
  Status started = env.startDetachedThread([server, address] { server->run(address); });
  if (!started) {
    server->startFailed(
        Error(fmt::format("cannot start the server's listening thread: {}", started.error())));
  }
  return RunningServer{server, reports};
}

}  // namespace ferro
