// Resident memory per idle keep-alive connection: serves one request on
// each of N connections, leaves them all open and idle, and reports the
// growth of the process's resident set per connection.
//   conn_memory N [N...]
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
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "logger.h"

using namespace ferro;

namespace {

long residentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool oneRequest(int fd) {
  static const char kReq[] = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]";
  if (write(fd, kReq, sizeof kReq - 1) != static_cast<ssize_t>(sizeof kReq - 1)) return false;
  char buf[1024];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos || got.find("page not found\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  logger().threshold = logLevel::ERROR;

  // 404 answers: the router and access log without any endpoint.
  std::promise<int> bound;
  ServerOptions opts;
  opts.boundPort = [&](int p) { bound.set_value(p); };
  ServerRun run = runServerWith("127.0.0.1:0",
                                withAccessLog(newRouter([](ResponseWriter& w, Request&) {
                                  writePlainError(w, "404 page not found", 404);
                                })),
                                opts);
  const int port = bound.get_future().get();

  std::vector<int> fds;
  for (int i = 1; i < argc; i++) {
    const int target = std::atoi(argv[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = residentKiB();
    const std::size_t had = fds.size();
    while (static_cast<int>(fds.size()) < target) {
      int fd = connectTo(port);
      if (fd < 0 || !oneRequest(fd)) {
        std::fprintf(stderr, "connection %zu failed: %s\n", fds.size(), std::strerror(errno));
        return 1;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = residentKiB();
    const double per = static_cast<double>(after - before) / static_cast<double>(fds.size() - had);
    std::printf("idle connections %d: resident %ld KiB (+%ld KiB for %zu new), %.1f KiB per connection\n",
                target, after, after - before, fds.size() - had, per);
  }
  // Room to inspect /proc/<pid>/smaps while the connections are open.
  if (const char* pause = std::getenv("CONN_MEMORY_PAUSE")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  for (int fd : fds) close(fd);
  (void)run.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}
