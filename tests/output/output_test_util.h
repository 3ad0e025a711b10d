// Helpers shared by the whitelist output tests: scratch directories, file
// contents, log capture and running code without privileges.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "log_capture.h"

namespace ferro::testing_output {

using ferro::testing::LogCapture;

// A fresh directory under /tmp (a real disk file system), removed at the end.
// Mode 0755 so that an unprivileged child can reach what lies below.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/ferro_output_XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    path_ = p ? p : "/nonexistent";
    ::chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline ino_t inodeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Entry names of dir, sorted, without "." and "..".
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> tempNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : listNames(dir)) {
    if (n.ends_with(".tmp")) out.push_back(n);
  }
  return out;
}


// Runs fn in a forked child and returns its text.  With dropPrivileges the
// child runs as the unprivileged user nobody (65534) when the tests run as
// root (as the current user otherwise); nullopt when that fails.
inline std::optional<std::string> runInChild(const std::function<std::string()>& fn,
                                             bool dropPrivileges = true) {
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    const bool dropFailed = dropPrivileges && ::geteuid() == 0 &&
                            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0);
    if (dropFailed) {
      out = "\x01";
    } else {
      out = fn();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out == "\x01" || !WIFEXITED(status)) return std::nullopt;
  return out;
}

}  // namespace ferro::testing_output
