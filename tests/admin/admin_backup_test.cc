// backup FILE: a consistent, checked copy, made while the database is being
// written, and FILE left alone on every failure.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "admin_test_util.h"
#include "store/known_ip_table.h"

using namespace ferro::testing;

namespace {

// What a restored copy must satisfy: SQLite finds it intact, and it is one
// self-contained file (rollback journal: header bytes 18 and 19 are 1).
void expectSoundCopy(const std::string& path) {
  std::string bytes = readFile(path);
  ASSERT_GE(bytes.size(), 100u);
  EXPECT_EQ(bytes[18], 1);
  EXPECT_EQ(bytes[19], 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawDB copy(path);
  EXPECT_EQ(copy.scalar("pragma integrity_check"), "ok");
}

// Fills the database with 40000 entries of a long scope: several thousand
// pages, so a copy takes several steps.
void fillManyPages(RawDB& db) {
  const std::string scope(250, 's');
  db.exec("BEGIN");
  for (int i = 0; i < 40000; ++i) {
    insertEntry(db, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), scope, 1, 1);
  }
  db.exec("COMMIT");
}

}  // namespace

TEST(AdminBackup, CopiesCommittedLogAndLeavesOutAnOpenWrite) {
  // Committed rows that are still only in the write-ahead log (a copy of
  // the main file alone would miss them), and a write transaction held open
  // by another connection (the copy must neither wait for it nor show it).
  AdminFixture f;
  f.raw.exec("pragma wal_autocheckpoint=0");
  for (int i = 0; i < 200; ++i) insertEntry(f.raw, "10.0.0." + std::to_string(i), "logged", 1, 1);
  ASSERT_GT(fs::file_size(f.db + "-wal"), 0u);
  RawDB writer(f.db);
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO known_ips VALUES ('192.0.2.1', 'open', 2, 2)");

  const std::string target = (f.dir.path / "copy.db").string();
  { std::ofstream(target) << "yesterday's backup"; }
  AdminRun r = f.run({"backup", target});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  writer.exec("COMMIT");

  expectSoundCopy(target);
  RawDB copy(target);
  EXPECT_EQ(firstColumn(copy, "SELECT scope || ' ' || COUNT(*) FROM known_ips GROUP BY scope"),
            std::vector<std::string>{"logged 200"});
  EXPECT_EQ(f.otherFiles(), std::vector<std::string>{"copy.db"});  // no temporary file left
}

TEST(AdminBackup, CopiesAreConsistentWhileWritesGoOn) {
  // Every transaction of the writer adds one entry to scope a and one to b:
  // a copy of one moment holds as many of each.  The database is large
  // enough for the copy to take several steps, between which the writer
  // commits: every step must copy from the one snapshot.
  AdminFixture f;
  fillManyPages(f.raw);
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::thread writer([&] {
    RawDB db(f.db);
    for (int i = 0; !stop.load(); ++i) {
      const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                             "." + std::to_string(i % 256);
      db.exec("BEGIN IMMEDIATE");
      insertEntry(db, ip, "a", i, i);
      insertEntry(db, ip, "b", i, i);
      db.exec("COMMIT");
      committed.store(i + 1);
    }
  });
  while (committed.load() < 50) std::this_thread::yield();
  for (int round = 0; round < 3; ++round) {
    const std::string target = (f.dir.path / ("copy" + std::to_string(round) + ".db")).string();
    const int before = committed.load();
    AdminRun r = f.run({"backup", target});
    EXPECT_EQ(r.status, 0) << r.err;
    expectSoundCopy(target);
    RawDB copy(target);
    const std::string a = copy.scalar("SELECT COUNT(*) FROM known_ips WHERE scope = 'a'");
    EXPECT_EQ(a, copy.scalar("SELECT COUNT(*) FROM known_ips WHERE scope = 'b'"));
    EXPECT_GE(std::stoi(a), before);
  }
  stop.store(true);
  writer.join();
}

TEST(AdminBackup, FailuresLeaveTheTargetAsItWas) {
  AdminFixture f;
  insertEntry(f.raw, "192.0.2.1", "mail", 1, 1);
  fs::create_directory(f.dir.path / "adir");
  { std::ofstream(f.dir.path / "adir" / "inside") << "keep"; }
  struct Case {
    std::string target;
    std::string reason;
  } cases[] = {
      // Renaming over the live database or its log would cut the service off.
      {f.db, f.db + " is the database's own file " + f.db},
      {f.db + "-wal", f.db + "-wal is the database's own file " + f.db + "-wal"},
      // The rename fails only after the copy is made and checked.
      {(f.dir.path / "adir").string(),
       "rename " + (f.dir.path / "adir").string() + ".tmp-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    AdminRun r = f.run({"backup", c.target});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot back up to " + c.target + ": " + c.reason), std::string::npos) << r.err;
  }
  EXPECT_EQ(f.otherFiles(), std::vector<std::string>{"adir"});
  EXPECT_EQ(readFile(f.dir.path / "adir" / "inside"), "keep");
  EXPECT_EQ(f.raw.scalar("pragma integrity_check"), "ok");
  EXPECT_EQ(f.raw.scalar("SELECT COUNT(*) FROM known_ips"), "1");
}

// The copy of a database of many pages goes in steps.  On a terminal (a
// pseudo-terminal made by script(1)) each step shows how far it has got, on
// one line rewritten in place; with standard error on a file, as under a
// timer, the tool writes nothing at all.
TEST(AdminBackup, ProgressOnATerminalOnly) {
  AdminFixture f;
  fillManyPages(f.raw);
  const int pages = std::stoi(f.raw.scalar("pragma page_count"));
  ASSERT_GT(pages, 3 * ferro::KnownIPTable::kBackupStepPages);

  const std::string quiet = (f.dir.path / "quiet.db").string();
  AdminRun r = f.run({"backup", quiet});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expectSoundCopy(quiet);

  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is missing";
  const std::string shown = (f.dir.path / "shown.db").string();
  const std::string screen = (f.dir.path / "screen.txt").string();
  // script runs the command on a new pseudo-terminal and copies what the
  // terminal showed to its own standard output.
  const std::string command = "script -qec '" + std::string(FERRO_ADMIN_BINARY) + " -db " + f.db +
                              " backup " + shown + "' /dev/null </dev/null >" + screen;
  ASSERT_EQ(std::system(command.c_str()), 0) << readFile(screen);
  expectSoundCopy(shown);
  std::vector<std::string> steps;
  const std::string text = readFile(screen);
  const std::regex update("\rbackup: (\\d+) of (\\d+) pages copied \\((\\d+)%\\)\x1b\\[K");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), update); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ(std::stoi((*it)[2]), pages);
    steps.push_back((*it)[1]);
  }
  ASSERT_GE(steps.size(), 4u) << text;
  EXPECT_EQ(steps.front(), std::to_string(ferro::KnownIPTable::kBackupStepPages));
  EXPECT_EQ(steps.back(), std::to_string(pages));
  EXPECT_TRUE(text.ends_with("\r\n")) << text;  // the line is ended (the terminal adds "\r")
}
