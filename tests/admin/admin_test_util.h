// Helpers for the admin tool's tests: the real binary run as a child
// process, and a database of the service's layout filled by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "raw_db.h"
#include "service_harness.h"
#include "store/layout.h"
#include "store/schema.h"
#include "store/sqlite_conn.h"

namespace ferro::testing {

struct AdminRun {
  int status = -1;  // exit status, -signo after a death by signal
  std::string out, err;
};

// ferrowick_admin (FERRO_ADMIN_BINARY) started with `args` and `env` added
// to the environment; its output goes to files in `dir`.
class AdminProcess {
 public:
  AdminProcess(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env = {})
      : out_(dir / ("admin-out-" + std::to_string(++counter()))),
        err_(dir / ("admin-err-" + std::to_string(counter()))) {
    // Everything the child needs is made before the fork: a test may have
    // other threads running, and the child only calls what is safe then.
    std::string prog = FERRO_ADMIN_BINARY;
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var = *e;
      const std::string_view name = var.substr(0, var.find('=') + 1);  // "NAME="
      auto overrides = [&](const std::string& v) { return v.starts_with(name); };
      if (std::none_of(env.begin(), env.end(), overrides)) envp.push_back(*e);
    }
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      execve(prog.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  AdminRun wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    AdminRun r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    r.out = readFile(out_);
    r.err = readFile(err_);
    fs::remove(out_);
    fs::remove(err_);
    return r;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
};

inline AdminRun runAdmin(const fs::path& dir, std::vector<std::string> args,
                         std::vector<std::string> env = {}) {
  return AdminProcess(dir, std::move(args), std::move(env)).wait();
}

// Adds an entry with the given times, as another program could.
inline void insertEntry(RawDB& db, const std::string& ip, const std::string& scope, int64_t first,
                        int64_t last) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.handle(),
                     "INSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES (?, ?, ?, ?)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, ip.data(), static_cast<int>(ip.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, scope.data(), static_cast<int>(scope.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 3, last);
  sqlite3_bind_int64(stmt, 4, first);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
}

// The first column of every row of `sql`.
inline std::vector<std::string> firstColumn(RawDB& db, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : db.query(sql)) out.push_back(row.at(0));
  return out;
}

// Makes or brings the file at `path` to this system's current layout, as
// the service does at start (WAL mode, a TTL of a week); returns `path`.
inline std::string withCurrentLayout(const std::string& path) {
  auto conn = sqlite::Conn::open(path);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return path;
  }
  if (Status s = migrateForService(**conn, currentLayout(), 604800); !s) {
    ADD_FAILURE() << s.error().message();
  }
  return path;
}

// A directory with a database of the service's layout, in WAL mode.
struct AdminFixture {
  TempDir dir;
  std::string db = withCurrentLayout((dir.path / "known.db").string());
  RawDB raw{db};
  AdminRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"-db", db});
    return runAdmin(dir.path, std::move(args), std::move(env));
  }
  // The names in the directory other than the database's own files.
  std::vector<std::string> otherFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      std::string name = e.path().filename().string();
      if (!name.starts_with("known.db") && !name.starts_with("admin-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace ferro::testing
