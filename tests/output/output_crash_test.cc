// Crash safety of the scope files: a process killed at any point of a run
// leaves every scope file with its complete previous or complete new content
// (never a part of either), and nothing but temporary ".tmp" files besides.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "output/output.h"
#include "output_test_util.h"
#include "scope_map.h"
#include "store/store.h"

namespace ferro {
namespace {

using namespace testing_output;

constexpr int kScopes = 5;
constexpr int kKills = 32;
constexpr int kKillCap = 20 * kKills;

std::string scopeName(int i) { return "s" + std::to_string(100 + i); }

// A database with `lines` addresses per scope, written in one transaction
// (the store's own upserts commit one by one, which is too slow here).
void fillDatabase(const std::string& path, int lines, const std::string& prefix) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE known_ips (ip TEXT, scope TEXT, last_seen INTEGER NOT NULL,"
      " first_seen INTEGER NOT NULL, PRIMARY KEY (ip, scope)); BEGIN;";
  const long now = static_cast<long>(::time(nullptr));
  for (int s = 0; s < kScopes; ++s) {
    for (int i = 0; i < lines; ++i) {
      sql += "INSERT INTO known_ips VALUES ('" + prefix + std::to_string(i) + "','" + scopeName(s) + "'," +
             std::to_string(now) + "," + std::to_string(now) + ");";
    }
  }
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// scope -> the exact file content a run over this database writes.
std::map<std::string, std::string> expectedFiles(const std::string& dbPath) {
  std::map<std::string, std::string> files;
  auto store = Store::openStore(dbPath, Duration{3600 * kSecond.ns}, nullptr);
  EXPECT_TRUE(store.has_value());
  if (!store) return files;
  Result<testing::ScopeMap> all = testing::allIPsMap(**store);
  EXPECT_TRUE(all.has_value());
  if (all) {
    for (const auto& [scope, ips] : *all) {
      std::string& content = files[scope + ".json"];
      for (const std::string& ip : ips) content += whitelistLine(ip);
    }
  }
  (void)(*store)->Close();
  return files;
}

TEST(OutputCrashTest, KilledRunsLeaveCompleteOldOrNewFiles) {
  ScratchDir scratch;
  const std::string dbA = scratch / "a.db", dbB = scratch / "b.db", out = scratch / "out";
  // Many lines, so that a good share of the kills land among the writes.
  fillDatabase(dbA, 1500, "10.1.");
  fillDatabase(dbB, 1000, "2001:db8::");
  const auto filesA = expectedFiles(dbA), filesB = expectedFiles(dbB);
  ASSERT_EQ(filesA.size(), static_cast<size_t>(kScopes));
  ASSERT_EQ(filesB.size(), static_cast<size_t>(kScopes));
  std::chrono::steady_clock::duration runTime{};

  // One run here first: it gives the starting state and the pace of this
  // disk, from which the kill points are spread over about one and a half
  // runs of the child.
  {
    auto store = Store::openStore(dbA, Duration{3600 * kSecond.ns}, nullptr);
    ASSERT_TRUE(store.has_value());
    OutputWriter writer{out};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer.WriteAll(**store).ok());
    runTime = std::chrono::steady_clock::now() - start;
    (void)(*store)->Close();
  }
  const auto runUs = std::chrono::duration_cast<std::chrono::microseconds>(runTime).count();
  std::random_device seed;
  const unsigned seedValue = seed();
  std::mt19937 rng(seedValue);
  std::uniform_int_distribution<long> delayUs(1000, std::max<long>(20000, 3 * runUs / 2));
  SCOPED_TRACE("seed " + std::to_string(seedValue) + ", run " + std::to_string(runUs) + " us");

  int sawA = 0, sawB = 0, sawMixed = 0;
  bool mostlyA = true;  // the first run above wrote A everywhere
  // At least kKills kills, and on until a kill has left each state: all A, all
  // B, and a mix (a kill in the middle of a run).  The cap only stops a run
  // whose kills never land where they should, which the checks below report.
  auto sawEveryState = [&] { return sawA > 0 && sawB > 0 && sawMixed > 0; };
  for (int k = 0; k < kKillCap && (k < kKills || !sawEveryState()); ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Alternates between the two contents until killed, starting with the
      // one the directory holds less of, so that every kill can cut a run
      // that changes files.
      OutputWriter writer{out};
      auto a = Store::openStore(dbA, Duration{3600 * kSecond.ns}, nullptr);
      auto b = Store::openStore(dbB, Duration{3600 * kSecond.ns}, nullptr);
      if (!a || !b) ::_exit(2);
      Store* first = mostlyA ? b->get() : a->get();
      Store* second = mostlyA ? a->get() : b->get();
      for (;;) {
        if (!writer.WriteAll(*first).ok() || !writer.WriteAll(*second).ok()) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer child ended by itself, status " << status;

    int a = 0, b = 0;
    const std::vector<std::string> names = listNames(out);
    for (const auto& [name, content] : filesA) {
      ASSERT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name << " missing";
    }
    for (const std::string& name : names) {
      if (name.ends_with(".tmp")) continue;  // left by a kill; harmless
      ASSERT_TRUE(filesA.contains(name)) << "unexpected entry " << name;
      const std::string content = readFile(out + "/" + name);
      if (content == filesA.at(name)) {
        ++a;
      } else if (content == filesB.at(name)) {
        ++b;
      } else {
        FAIL() << name << " is neither complete content after kill " << k << " (" << content.size()
               << " bytes)";
      }
    }
    mostlyA = a >= b;
    sawA += a > 0;
    sawB += b > 0;
    sawMixed += a > 0 && b > 0;
  }
  // The kills hit runs of both kinds, and some in the middle of one.
  EXPECT_GT(sawA, 0);
  EXPECT_GT(sawB, 0);
  EXPECT_GT(sawMixed, 0);
  RecordProperty("leftover_tmp_files", static_cast<int>(tempNames(out).size()));
  RecordProperty("run_us", static_cast<int>(runUs));
  RecordProperty("mixed_states", sawMixed);
}

}  // namespace
}  // namespace ferro
