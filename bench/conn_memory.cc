// Resident memory per idle keep-alive connection: serves one request on
// each of N connections, leaves them all open and idle, and reports the
// growth of the process's resident set per connection (each connection's
// thread and the stack pages it keeps included; a connection idle for a
// quarter of a second gives back the stack pages below its idle wait).  By default the request
// is answered 404 by the router; with --endpoint DIR it is a POST of one
// item through the real endpoint into a store in DIR, so each thread has
// run SQLite before it goes idle.
//   conn_memory [--endpoint DIR] N [N...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/known_ip_api.h"
#include "bench_measure.h"
#include "bench_net.h"
#include "core/logger.h"
#include "http/access_log.h"
#include "http/http_server.h"
#include "http/router.h"
#include "store/store.h"

using namespace ferro;
using ferro::bench::residentKiB;

namespace {

bool oneRequest(int fd, std::size_t i, bool endpoint) {
  std::string body = endpoint ? fmt::format(R"([{{"ip":"10.{}.{}.{}","scope":"idle"}}])",
                                            i >> 16 & 255, i >> 8 & 255, i & 255)
                              : "[]";
  std::string req = fmt::format(
      "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  const char* end = endpoint ? "Content-Length: 0\r\n\r\n" : "page not found\n";
  char buf[1024];
  std::string got;
  while (got.find(end) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.rfind(endpoint ? "HTTP/1.1 200 " : "HTTP/1.1 404 ", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::raiseFdLimit();
  logger().threshold = LogLevel::kError;
  int first = 1;
  std::unique_ptr<Store> store;
  std::unique_ptr<Api> endpoint;
  if (argc > 2 && std::string(argv[1]) == "--endpoint") {
    auto opened =
        Store::openStore(std::string(argv[2]) + "/conn_memory.db",
                         Duration{7 * 24 * 3600 * kSecond.ns}, [](Store&) { return Ok(); });
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
      return 1;
    }
    store = std::move(*opened);
    endpoint = std::make_unique<Api>(Api{*store});
    first = 3;
  }

  std::promise<int> bound;
  ServerOptions opts;
  opts.boundPort = [&](int p) { bound.set_value(p); };
  // Without an endpoint, 404 answers: the router and access log alone.
  Handler inner = endpoint ? knownIPHandler(*endpoint) : [](ResponseWriter& w, Request&) {
    writePlainError(w, "404 page not found", 404);
  };
  RunningServer run = runServer("127.0.0.1:0", withAccessLog(newRouter(std::move(inner))), opts);
  const int port = bound.get_future().get();

  std::vector<int> fds;
  for (int i = first; i < argc; i++) {
    const int target = std::atoi(argv[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = residentKiB();
    const std::size_t had = fds.size();
    while (static_cast<int>(fds.size()) < target) {
      int fd = bench::connectTo(port);
      if (fd < 0 || !oneRequest(fd, fds.size(), endpoint != nullptr)) {
        std::fprintf(stderr, "connection %zu failed: %s\n", fds.size(), std::strerror(errno));
        return 1;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = residentKiB();
    const double per = static_cast<double>(after - before) / static_cast<double>(fds.size() - had);
    std::printf(
        "idle connections %d: resident %ld KiB (+%ld KiB for %zu new), %.1f KiB per connection\n",
        target, after, after - before, fds.size() - had, per);
  }
  // Room to inspect /proc/<pid>/smaps while the connections are open.
  if (const char* pause = std::getenv("CONN_MEMORY_PAUSE"))
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  for (int fd : fds) close(fd);
  (void)run.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (store) (void)store->Close();
  return 0;
}
