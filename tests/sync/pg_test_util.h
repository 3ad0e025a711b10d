// The test cluster of tests/pg/pg_cluster.sh, and one fresh database per
// test on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "sync/pg_conn.h"

namespace ferro::sync::testing {

// The cluster's settings (PGHOST, PGPORT, PGUSER), empty when none runs.
inline std::map<std::string, std::string> clusterEnv() {
  std::map<std::string, std::string> env;
  std::ifstream in(std::string(FERRO_PG_CLUSTER_DIR) + "/cluster.env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

inline std::string clusterConninfo(const std::string& dbname) {
  auto env = clusterEnv();
  return "host=" + env["PGHOST"] + " port=" + env["PGPORT"] + " user=" + env["PGUSER"] +
         " dbname=" + dbname;
}

// A database of its own for one test, dropped at the end.
class TestDatabase {
 public:
  TestDatabase() {
    static std::atomic<int> counter{0};
    name_ = "ferro_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  }
  // False (and a reason) when no cluster runs.
  bool create(std::string* reason) {
    if (clusterEnv().count("PGPORT") == 0) {
      *reason = "no PostgreSQL test cluster (tests/pg/pg_cluster.sh did not start one)";
      return false;
    }
    auto admin = pg::Conn::connect(clusterConninfo("postgres"), "ferro_test");
    if (!admin) {
      *reason = admin.error().message();
      return false;
    }
    std::string sql = "CREATE DATABASE " + name_;
    if (Status s = (*admin)->exec(sql.c_str()); !s) {
      *reason = s.error().message();
      return false;
    }
    created_ = true;
    return true;
  }
  ~TestDatabase() {
    if (!created_) return;
    auto admin = pg::Conn::connect(clusterConninfo("postgres"), "ferro_test");
    if (!admin) return;
    std::string sql = "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
    (void)(*admin)->exec(sql.c_str());
  }
  std::string conninfo() const { return clusterConninfo(name_); }
  const std::string& name() const { return name_; }

  // A connection for the test's own statements.
  std::unique_ptr<pg::Conn> connect() const {
    auto c = pg::Conn::connect(conninfo(), "ferro_test");
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

 private:
  std::string name_;
  bool created_ = false;
};

#define FERRO_NEED_DATABASE(db)                          \
  do {                                                   \
    std::string reason_;                                 \
    if (!(db).create(&reason_)) GTEST_SKIP() << reason_; \
  } while (0)

}  // namespace ferro::sync::testing
