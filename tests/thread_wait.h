// Waiting in tests for another thread to be blocked inside a call, instead
// of sleeping and hoping it got there.
//
// The thread announces its id (thisThreadId()) right before the call; once
// the kernel reports it asleep, it is inside that call and waiting.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace ferro::testing {

inline pid_t thisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once thread `tid` of this process is asleep (state S or D); false if
// it never was within `limit` or has ended.
inline bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // "tid (comm) S ...": the state follows the last ')'.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
      const char state = stat[close + 2];
      if (state == 'S' || state == 'D') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace ferro::testing
