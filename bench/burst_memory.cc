// Resident memory of the real binary after bursts of connections have
// ended: what the allocator keeps once the threads that served them are
// gone.  Two bursts, each followed by 10 s of quiet before the sample:
//   1. 40 connections at once, each a POST with a 1 MiB header field and a
//      1 MiB body (one item whose address is 1 MiB long, skipped);
//   2. 9,000 keep-alive connections, one small POST each (an item with an
//      empty scope, skipped: no database work), all open at once, then closed.
//   burst_memory BINARY [PORT]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "bench_net.h"

using ferro::bench::residentKiB;

namespace {

bool sendAll(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the end of an answer without a body ("Content-Length: 0").
bool readAnswer(int fd) {
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.1 200 ", 0) == 0;
}

std::string post(const std::string& extraHeader, const std::string& body) {
  return "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\n" + extraHeader +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void sample(const char* what, pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("%-58s resident %6ld KiB\n", what, residentKiB(pid));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: burst_memory BINARY [PORT]\n");
    return 2;
  }
  ferro::bench::raiseFdLimit();
  // The service runs in a directory of its own: the binary's path must not
  // depend on the current one.
  char* binary = realpath(argv[1], nullptr);
  if (binary == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  const int port = argc > 2 ? std::atoi(argv[2]) : 28491;
  char dir[] = "/tmp/burst_memory.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string portText = std::to_string(port);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir) != 0) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(binary, binary, "-port", portText.c_str(), "-log-level", "error",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int probe = -1;
  for (int i = 0; i < 2000 && (probe = ferro::bench::connectTo(port)) < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (probe < 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  close(probe);
  sample("at start", pid);

  {
    const std::string big(1 << 20, 'h');
    const std::string request =
        post("X-Big: " + big + "\r\n",
             "[{\"ip\":\"" + std::string((1 << 20) - 32, '1') + "\",\"scope\":\"a\"}]");
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) fds.push_back(ferro::bench::connectTo(port));
    std::vector<std::thread> senders;
    for (int fd : fds) senders.emplace_back([fd, &request] { sendAll(fd, request); });
    for (auto& t : senders) t.join();
    int ok = 0;
    for (int fd : fds) ok += readAnswer(fd);
    for (int fd : fds) close(fd);
    std::printf("burst 1: %d of 40 large requests answered 200\n", ok);
  }
  sample("10 s after 40 requests with 1 MiB heads and bodies", pid);

  {
    const std::string request = post("", R"([{"ip":"192.0.2.1","scope":""}])");
    std::vector<int> fds;
    int ok = 0;
    for (int i = 0; i < 9000; ++i) {
      int fd = ferro::bench::connectTo(port);
      if (fd < 0 || !sendAll(fd, request)) break;
      fds.push_back(fd);
    }
    for (int fd : fds) ok += readAnswer(fd);
    for (int fd : fds) close(fd);
    std::printf("burst 2: %d of 9000 keep-alive connections answered 200\n", ok);
  }
  sample("10 s after 9,000 keep-alive connections closed", pid);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string rm = std::string("rm -rf ") + dir;
  (void)!std::system(rm.c_str());
  return 0;
}
