// Latency of a request on a fresh connection while other connections sit
// stalled halfway through their request line (one byte each, then nothing):
// connect, send a GET, read the 404, close; p50/p99/max per stalled count.
//   stalled_latency [SAMPLES] [STALLED...]   (defaults: 500; 0 200 1000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "bench_net.h"
#include "core/logger.h"
#include "http/access_log.h"
#include "http/http_server.h"
#include "http/router.h"

using namespace ferro;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how long one request on a new connection takes while a growing number of other
// connections sit open, each holding one byte of a request line. main starts the server on an
// ephemeral port and learns that port through the boundPort callback. For each count it tops up
// the stalled set and then times samples of oneRequest, which connects with Nagle off, sends a GET
// and reads until the handler's 404 text arrives. Stalled connections build up across counts, so a
// count below the current set adds none and is still measured against the larger set.
int connectTo(int port) {
  int fd = ferro::bench::connectTo(port);
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a new connection; its time in microseconds, or -1.
double oneRequest(int port) {
  static const char kReq[] = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
  auto start = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return -1;
  // sizeof counts the terminating NUL, so one is subtracted to send only the request text.
  if (write(fd, kReq, sizeof kReq - 1) != static_cast<ssize_t>(sizeof kReq - 1)) return -1;
  std::string got;
  char buf[1024];
  // The loop ends on the body text rather than on end of stream, because a keep-alive server may
  // leave the connection open; a read returning 0 or an error yields -1.
  while (got.find("page not found\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  close(fd);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  ferro::bench::raiseFdLimit();
  logger().threshold = LogLevel::kError;
  const int samples = argc > 1 ? std::atoi(argv[1]) : 500;
  std::vector<int> counts;
  for (int i = 2; i < argc; i++) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {0, 200, 1000};

  std::promise<int> bound;
  ServerOptions opts;
  opts.boundPort = [&](int p) { bound.set_value(p); };
  RunningServer run =
      runServer("127.0.0.1:0", withAccessLog(newRouter([](ResponseWriter& w, Request&) {
                  writePlainError(w, "404 page not found", 404);
                })),
                opts);
  // Blocks until the server reports the port it bound for ":0".
  const int port = bound.get_future().get();

  std::vector<int> stalled;
  for (int target : counts) {
    while (static_cast<int>(stalled.size()) < target) {
      int fd = connectTo(port);
      // The single "G" begins a request line that never completes, so the server keeps the
      // connection waiting.
      if (fd < 0 || write(fd, "G", 1) != 1) {
        std::fprintf(stderr, "stalled connection %zu failed: %s\n", stalled.size(),
                     std::strerror(errno));
        return 1;
      }
      stalled.push_back(fd);
    }
    // Warm-up results are discarded, failures included.
    for (int i = 0; i < 20; i++) oneRequest(port);  // warm-up
    std::vector<double> us;
    for (int i = 0; i < samples; i++) {
      double t = oneRequest(port);
      if (t < 0) {
        std::fprintf(stderr, "request failed: %s\n", std::strerror(errno));
        return 1;
      }
      us.push_back(t);
    }
    std::sort(us.begin(), us.end());
    // Nearest-rank index floor(q*n), clamped to the last element: with 500 samples, p99 reads
    // index 495 and p50 reads index 250.
    auto at = [&](double q) {
      return us[std::min(us.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(us.size())))];
    };
    std::printf(
        "stalled connections %4d: fresh-connection request p50 %.0f us, p99 %.0f us, max %.0f us "
        "(%d samples)\n",
        target, at(0.50), at(0.99), us.back(), samples);
  }
  for (int fd : stalled) close(fd);
  (void)run.server->Shutdown(Clock::now() + std::chrono::seconds(5));
  return 0;
}
