// Running the real binary in tests: a child process per service, its
// standard error captured in a file, and plain TCP clients on loopback.
// A test whose service printed a sanitizer report fails, whatever it
// expected of the service's exit status.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ferro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first line of a sanitizer report in a service's standard error, or ""
// when there is none.  A report starts a line with a form that no line of
// the service has (those begin with the date):
//   ==1234==ERROR: AddressSanitizer: ...    ==1234==ERROR: LeakSanitizer: ...
//   WARNING: ThreadSanitizer: ...           src/x.cc:12:5: runtime error: ...
inline std::string sanitizerReport(const std::string& log) {
  static const std::regex pid(R"(==\d+==ERROR: (AddressSanitizer|LeakSanitizer):.*)");
  static const std::regex ub(R"([^ ]+:\d+:\d+: runtime error: .*)");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Lines are matched whole and only when short, so that a long line of
    // the service cannot take the matcher's time.
    if (line.size() > 4096) continue;
    if (line.rfind("WARNING: ThreadSanitizer: ", 0) == 0 || std::regex_match(line, pid) ||
        std::regex_match(line, ub)) {
      return line;
    }
  }
  return "";
}

// A fresh directory, removed afterwards.  In memory (/dev/shm) on request,
// for tests whose many synced transactions would otherwise measure the disk.
struct TempDir {
  enum Where { kDisk, kPreferMemory };
  fs::path path;
  explicit TempDir(Where where = kDisk) {
    fs::path base = (where == kPreferMemory && access("/dev/shm", W_OK) == 0)
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    std::string tmpl = (base / "ferro-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A loopback port that was free a moment ago, taken from below the kernel's
// ephemeral range: ports there are handed to every client socket of the
// machine (and of tests running in parallel), so one found free there may be
// gone by the time the service binds it.
inline int freePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = 10000, count = std::max(1000, low - first);
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = first + static_cast<int>(rng() % static_cast<unsigned>(count));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// A connection to 127.0.0.1:port whose reads give up after 20 s; -1 when
// nothing accepts.
inline int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The service binary (FERRO_BINARY) running in `cwd` with `args`, its
// standard error in cwd/stderr.log, or on `stderrFd` when one is given (log()
// then reads nothing).  Killed if still running at the end.
class Service {
 public:
  Service(const fs::path& cwd, std::vector<std::string> args, std::vector<std::string> env = {},
          int stderrFd = -1)
      : log_(cwd / "stderr.log") {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      int fd = stderrFd >= 0 ? stderrFd : open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      if (fd != 2) close(fd);
      for (auto& e : env) putenv(e.data());
      std::vector<char*> argv;
      std::string prog = FERRO_BINARY;
      argv.push_back(prog.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Service() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (std::string report = sanitizerReport(log()); !report.empty()) {
      ADD_FAILURE() << "the service printed a sanitizer report: " << report << "\n" << log();
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string log() const { return readFile(log_); }
  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }
  bool alive() { return !exited_ && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Waits until the log holds `text`; false on a time-out.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until something accepts connections on port.
  bool waitListening(int port, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int fd = connectTo(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit status (-signo after a death by signal), or nullopt on a time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace ferro::testing
