// The admin tool as an operator runs it: the real binary against a database
// of the service's layout.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "admin_test_util.h"

using namespace ferro::testing;
using namespace std::chrono_literals;

namespace {

// Two hours east of UTC, without relying on the zone database.
const std::string kZone = "TZ=ABC-2";
// Bytes the database takes, pages in use times the page size, read through the test's own
// connection so the expected stats text can embed the exact count after fill.
const std::string kDatabaseBytesSQL =
    "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";
// Shape of a status-1 failure on standard error: exactly one line, a date and a time, a space, the
// message and a single newline. Usage errors with status 2 carry no such stamp.
const std::regex kFailureLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n$)");

// Entries with known times: 1700000000 is 2023/11/15 00:13:20 at UTC+2.
void fill(RawDB& raw) {
  // First seen an hour before last seen, so list and stats show different first and last times for
  // this entry: 00:13:20 and 01:13:20.
  insertEntry(raw, "192.0.2.1", "mail", 1700000000, 1700003600);
  // Sixty seconds after the first entry, so it shows as 00:14:20; first and last are equal.
  insertEntry(raw, "2001:db8::1", "mail", 1700000060, 1700000060);
  insertEntry(raw, "192.0.2.1", "web", 1700000000, 1700000000);
  // A scope with a space and an ESC control byte, which output must show escaped. 1699990000 is
  // 10000 s before 1700000000, so 2023/11/14 21:26:40 at UTC+2, the oldest report.
  insertEntry(raw, "198.51.100.7", "a b\x1b[2J", 1699990000, 1699990000);
}

}  // namespace

// Each case runs the binary once. Status 2 marks a usage error and status 1 a failure at run time.
// Every case must leave standard output empty, and afterwards the directory and the table must be
// as they were.
TEST(AdminCli, BadInputGetsItsStatusAndMessageAndWritesNothing) {
  AdminFixture f;
  fill(f.raw);
  // No case creates this path. The open errors name it, and the end of the test checks it still
  // does not exist.
  const std::string missing = (f.dir.path / "missing.db").string();
  const std::string notDb = (f.dir.path / "notes.txt").string();
  {
    // The file exists and has content, so opening it fails with SQLite's code 26 rather than a
    // missing-file error.
    std::ofstream(notDb) << "not a database, but long enough to have a header of one: 0123456789\n";
  }
  // Target of the metrics cases; neither it nor a temporary sibling may appear.
  const std::string out = (f.dir.path / "out.prom").string();
  struct Case {
    std::vector<std::string> args;  // without -db unless given
    int status;
    std::string message;
  } cases[] = {
      {{}, 2, "no command given\n"},
      {{"list", "-db"}, 2, "flag needs an argument: -db\n"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\"\n"},
      {{"-x", "list"}, 2, "flag provided but not defined: -x\n"},
      {{"---db=x", "list"}, 2, "bad flag syntax: ---db=x\n"},
      {{"list", "extra"}, 2, "list takes no arguments, got \"extra\"\n"},
      {{"stats", "-scope", "mail"}, 2, "-scope is an option of list only\n"},
      {{"list", "-scope="}, 2, "empty scope\n"},
      {{"list", "-json=yes"}, 2, "flag -json takes no value\n"},
      {{"backup"}, 2, "backup needs exactly one FILE\n"},
      {{"metrics", out, "more"}, 2, "metrics needs exactly one FILE\n"},
      {{"metrics", "-json", out}, 2, "-json is an option of list and stats only\n"},
      {{"revoke"}, 2, "revoke needs an IP and at most one SCOPE\n"},
      {{"revoke", "192.0.2.010"}, 2, "not an IP address: \"192.0.2.010\"\n"},
      {{"revoke", "fe80::1%eth0", "mail"}, 2, "not an IP address: \"fe80::1%eth0\"\n"},
      {{"revoke", " 192.0.2.1"}, 2, "not an IP address: \" 192.0.2.1\"\n"},
      {{"revoke", "192.0.2.1", ""}, 2, "empty scope\n"},
      {{"-db=", "stats"}, 2, "empty database path\n"},
      {{"-db", missing, "stats"}, 1,
       "cannot open database: open " + missing + ": no such file or directory\n"},
      {{"-db", missing, "metrics", out}, 1,
       "cannot open database: open " + missing + ": no such file or directory\n"},
      {{"-db", missing, "revoke", "192.0.2.1"}, 1,
       "cannot open database: open " + missing + ": no such file or directory\n"},
      {{"-db", notDb, "backup", out}, 1, "cannot open database: file is not a database (26)\n"},
      {{"revoke", "192.0.2.1", "-for", "0s"}, 2, "-for needs a positive duration, got \"0s\"\n"},
      {{"revoke", "192.0.2.1", "-for=-1h"}, 2, "-for needs a positive duration, got \"-1h\"\n"},
      {{"revoke", "192.0.2.1", "-for", "soon"}, 2,
       "invalid value \"soon\" for flag -for: time: invalid duration \"soon\"\n"},
      {{"unrevoke", "192.0.2.1", "-for", "1h"}, 2, "-for is an option of revoke only\n"},
      {{"unrevoke"}, 2, "unrevoke needs an IP and at most one SCOPE\n"},
      {{"unrevoke", "192.0.2.1x"}, 2, "not an IP address: \"192.0.2.1x\"\n"},
      {{"stats", "-revoked"}, 2, "-revoked is an option of list only\n"},
      {{"list", "-revoked", "-scope", "mail"}, 2, "-revoked lists every scope: no -scope with it\n"},
      {{"list", "-revoked=1"}, 2, "flag -revoked takes no value\n"},
      {{"check", "now"}, 2, "check takes no arguments, got \"now\"\n"},
      {{"-db", f.db, "backup", f.db}, 1,
       "cannot back up to " + f.db + ": " + f.db + " is the database's own file " + f.db + "\n"},
      {{"-db", f.db, "metrics", (f.dir.path / "no/such/dir/m.prom").string()}, 1,
       "cannot write metrics to " + (f.dir.path / "no/such/dir/m.prom").string() + ": open " +
           (f.dir.path / "no/such/dir/m.prom.tmp-*").string() + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    AdminRun r = runAdmin(f.dir.path, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // Status 2 means the arguments were rejected before any database work.
    if (c.status == 2) {
      // The message line, then the usage text; no date, as the service's.
      EXPECT_TRUE(r.err.starts_with(c.message + "Usage: ")) << r.err;
    } else {
      // A run-time failure is one dated line. The check below adds a leading space to the expected
      // text, so it matches a whole message and not just a tail of one.
      EXPECT_TRUE(std::regex_match(r.err, kFailureLine)) << r.err;
      EXPECT_TRUE(r.err.ends_with(" " + c.message)) << r.err;
    }
  }
  // Nothing was created: no database at the missing path, no output file,
  // no temporary file; the entries are all still there.
  EXPECT_FALSE(fs::exists(missing));
  // Only the non-database file the test made is reported, so no case left out.prom, a temporary
  // metrics file or a backup copy behind.
  EXPECT_EQ(f.otherFiles(), std::vector<std::string>{"notes.txt"});
  // All four entries from fill remain, so no revoke case reached the table.
  EXPECT_EQ(f.raw.scalar("SELECT COUNT(*) FROM known_ips"), "4");
}

// Help given in any form prints usage to standard output, exits 0 and writes nothing to standard
// error. This holds even before an unknown command or after a valid one.
TEST(AdminCli, HelpGoesToStandardOutputWithStatusZero) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"list", "-help"}, {"-help=1", "frobnicate"}}) {
    AdminRun r = runAdmin(dir.path, args);
    EXPECT_EQ(r.status, 0) << args[0];
    // The usage line names the binary by the path the build gave it.
    EXPECT_TRUE(r.out.starts_with(std::string("Usage: ") + FERRO_ADMIN_BINARY + " [-db path] command"))
        << r.out;
    EXPECT_NE(r.out.find("revoke IP [SCOPE]"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST(AdminCli, ListShowsEntriesWithLocalTimesInTextAndJSON) {
  AdminFixture f;
  fill(f.raw);
  // Text rows are ordered by scope, then address: the escaped scope first, then mail's two, then
  // web. Times are local at UTC+2, so 1700003600, one hour after 1700000000, shows as 01:13:20.
  AdminRun text = f.run({"list"}, {kZone});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "first seen           last seen            scope  ip\n"
            "2023/11/14 21:26:40  2023/11/14 21:26:40  \"a b\\x1b[2J\"  198.51.100.7\n"
            "2023/11/15 00:13:20  2023/11/15 01:13:20  mail  192.0.2.1\n"
            "2023/11/15 00:14:20  2023/11/15 00:14:20  mail  2001:db8::1\n"
            "2023/11/15 00:13:20  2023/11/15 00:13:20  web  192.0.2.1\n");

  // Double-dash flags work as single-dash ones, and -scope keeps only mail. JSON gives each time
  // twice: as Unix seconds and as local ISO 8601 with the +02:00 offset.
  AdminRun json = f.run({"list", "--scope=mail", "--json"}, {kZone});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n"
            "{\"ip\":\"192.0.2.1\",\"scope\":\"mail\",\"first_seen\":1700000000,"
            "\"first_seen_local\":\"2023-11-15T00:13:20+02:00\",\"last_seen\":1700003600,"
            "\"last_seen_local\":\"2023-11-15T01:13:20+02:00\"},\n"
            "{\"ip\":\"2001:db8::1\",\"scope\":\"mail\",\"first_seen\":1700000060,"
            "\"first_seen_local\":\"2023-11-15T00:14:20+02:00\",\"last_seen\":1700000060,"
            "\"last_seen_local\":\"2023-11-15T00:14:20+02:00\"}\n"
            "]\n");

  // A scope the service never wrote, an escaped scope, and NULLs another
  // program may have left: listed, not failed.
  f.raw.exec("INSERT INTO known_ips VALUES (NULL, 'q\"\n', 5, 5)");
  // The scope holds a quote and a real newline character, which JSON shows as \" and \n. The NULL
  // address becomes JSON null, and UTC0 makes 5 seconds read 1970-01-01T00:00:05+00:00.
  AdminRun odd = f.run({"list", "-json", "-scope", "q\"\n"}, {"TZ=UTC0"});
  EXPECT_EQ(odd.status, 0) << odd.err;
  EXPECT_EQ(odd.out,
            "[\n{\"ip\":null,\"scope\":\"q\\\"\\n\",\"first_seen\":5,\"first_seen_local\":"
            "\"1970-01-01T00:00:05+00:00\",\"last_seen\":5,\"last_seen_local\":"
            "\"1970-01-01T00:00:05+00:00\"}\n]\n");
  // No zone given, since an empty result renders no times. It is still a JSON array, not empty
  // output.
  AdminRun none = f.run({"list", "-json", "-scope", "nothing here"});
  EXPECT_EQ(none.out, "[]\n");
}

TEST(AdminCli, StatsGivesEntriesPerScopeOldestNewestAndSizes) {
  AdminFixture f;
  // With no entries every time figure is null and scopes is an empty array. The byte counts fall
  // between the two checked parts and are not pinned.
  AdminRun empty = f.run({"stats", "-json"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(empty.out.starts_with(
      "{\"entries\":0,\"oldest_report\":null,\"oldest_report_local\":null,\"newest_report\":null,"
      "\"newest_report_local\":null,\"next_expiry\":null,\"next_expiry_local\":null,"
      "\"database_bytes\":"))
      << empty.out;
  EXPECT_TRUE(empty.out.ends_with(",\"scopes\":[]}\n")) << empty.out;

  fill(f.raw);
  // Measured after fill, so the expected text uses the figures the files hold at the moment the
  // tool runs.
  const std::string dbBytes = f.raw.scalar(kDatabaseBytesSQL);
  const std::string walBytes = std::to_string(fs::file_size(f.db + "-wal"));
  ASSERT_NE(walBytes, "0");  // the fixture's connection keeps its log
  AdminRun text = f.run({"stats"}, {kZone});
  EXPECT_EQ(text.status, 0) << text.err;
  // Next expiry 2023/11/21 21:26:40 is 1699990000 plus 604800 seconds, seven days. Entry counts
  // are right-aligned, and the totals line counts 4 entries in 3 scopes.
  EXPECT_EQ(text.out,
            "scope           entries  oldest report        newest report\n"
            "\"a b\\x1b[2J\"          1  2023/11/14 21:26:40  2023/11/14 21:26:40\n"
            "mail                  2  2023/11/15 00:13:20  2023/11/15 01:13:20\n"
            "web                   1  2023/11/15 00:13:20  2023/11/15 00:13:20\n"
            "total: 4 entries in 3 scopes; oldest report 2023/11/14 21:26:40, newest report "
            "2023/11/15 01:13:20; next expiry 2023/11/21 21:26:40\n"
            "database: " + dbBytes + " bytes; write-ahead log: " + walBytes + " bytes\n");

  AdminRun json = f.run({"stats", "-json"}, {kZone});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"entries\":4,\"oldest_report\":1699990000,\"oldest_report_local\":\"2023-11-14T21:26:40+02:00\","
            "\"newest_report\":1700003600,\"newest_report_local\":\"2023-11-15T01:13:20+02:00\","
            "\"next_expiry\":1700594800,\"next_expiry_local\":\"2023-11-21T21:26:40+02:00\","
            "\"database_bytes\":" + dbBytes + ",\"wal_bytes\":" + walBytes + ",\"scopes\":[\n"
            "{\"scope\":\"a b\\u001b[2J\",\"entries\":1,\"oldest_report\":1699990000,"
            "\"oldest_report_local\":\"2023-11-14T21:26:40+02:00\",\"newest_report\":1699990000,"
            "\"newest_report_local\":\"2023-11-14T21:26:40+02:00\"},\n"
            "{\"scope\":\"mail\",\"entries\":2,\"oldest_report\":1700000000,"
            "\"oldest_report_local\":\"2023-11-15T00:13:20+02:00\",\"newest_report\":1700003600,"
            "\"newest_report_local\":\"2023-11-15T01:13:20+02:00\"},\n"
            "{\"scope\":\"web\",\"entries\":1,\"oldest_report\":1700000000,"
            "\"oldest_report_local\":\"2023-11-15T00:13:20+02:00\",\"newest_report\":1700000000,"
            "\"newest_report_local\":\"2023-11-15T00:13:20+02:00\"}\n"
            "]}\n");
}

// A command that only reads opens the database read-only.  A database in
// rollback-journal mode (one the service never opened, a restored backup)
// keeps its journal mode, its bytes and its modification time, and gets no
// "-wal", "-shm" or "-journal" file beside it.
TEST(AdminCli, ReadCommandsLeaveARollbackJournalDatabaseAsItWas) {
  // A bare TempDir rather than AdminFixture, whose connection keeps a write-ahead log open.
  TempDir dir;
  const std::string db = (dir.path / "plain.db").string();
  {
    // The block ends before any command runs, so RawDB is closed and only the tool has the file
    // open.
    withCurrentLayout(db);
    RawDB raw(db);
    // Rollback-journal mode; the read commands must not switch it to WAL.
    raw.exec("pragma journal_mode=DELETE");
    fill(raw);
  }
  const std::string bytes = readFile(db);
  ASSERT_EQ(bytes[18], 1);  // the header's write version: rollback journal
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // Nanosecond modification time, compared after each command, so even a write of identical bytes
  // would show.
  const timespec mtime = st.st_mtim;

  const std::string prom = (dir.path / "m.prom").string();
  const std::string copy = (dir.path / "copy.db").string();
  const std::vector<std::string> commands[] = {
      {"list"}, {"list", "-json", "-scope", "mail"}, {"stats"}, {"stats", "-json"},
      {"metrics", prom}, {"backup", copy},
  };
  // Taken by value, so inserting -db below edits a copy, not the array.
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    args.insert(args.begin(), {"-db", db});
    AdminRun r = runAdmin(dir.path, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Compared byte for byte, so a change anywhere in the file fails, header counters included.
    EXPECT_TRUE(readFile(db) == bytes) << "the database's bytes changed";
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(fs::exists(db + suffix)) << suffix;
    }
  }
  // After all six commands the file still reports rollback-journal mode.
  EXPECT_EQ(RawDB(db).scalar("pragma journal_mode"), "delete");
}

TEST(AdminCli, RevokeMatchesTheCanonicalAddressInOneOrEveryScope) {
  AdminFixture f;
  fill(f.raw);
  // A second scope for 2001:db8::1, so the every-scope revoke below removes it from two scopes and
  // names both.
  insertEntry(f.raw, "2001:db8::1", "web", 1, 1);
  // The closing line printed after every successful revoke.
  const std::string later = "the scope files follow at the service's next pass (within a minute)\n";
  struct Step {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> left;     // "ip scope" of the entries left, in order
    std::vector<std::string> revoked;  // "ip scope" of the revocation records, in order
  } steps[] = {
      {{"revoke", "::FFFF:192.0.2.1", "mail"},
       "revoked 192.0.2.1 in scope mail until lifted; removed from scope mail\n" + later,
       {"192.0.2.1 web", "198.51.100.7 a b\x1b[2J", "2001:db8::1 mail", "2001:db8::1 web"},
       {"192.0.2.1 mail"}},
      {{"revoke", "2001:DB8:0:0:0:0:0:1"},
       "revoked 2001:db8::1 in every scope until lifted; removed from scopes mail, web\n" + later,
       {"192.0.2.1 web", "198.51.100.7 a b\x1b[2J"},
       {"192.0.2.1 mail", "2001:db8::1 "}},
      {{"revoke", "::ffff:c000:201"},
       "revoked 192.0.2.1 in every scope until lifted; removed from scope web\n" + later,
       {"198.51.100.7 a b\x1b[2J"},
       {"192.0.2.1 ", "192.0.2.1 mail", "2001:db8::1 "}},
      // No entry: the revocation is recorded all the same.
      {{"revoke", "192.0.2.99", "nope"},
       "revoked 192.0.2.99 in scope nope until lifted; it had no entry\n" + later,
       {"198.51.100.7 a b\x1b[2J"},
       {"192.0.2.1 ", "192.0.2.1 mail", "192.0.2.99 nope", "2001:db8::1 "}},
      {{"revoke", "--", "198.51.100.7", "a b\x1b[2J"},
       "revoked 198.51.100.7 in scope \"a b\\x1b[2J\" until lifted; removed from scope "
       "\"a b\\x1b[2J\"\n" + later,
       {},
       {"192.0.2.1 ", "192.0.2.1 mail", "192.0.2.99 nope", "198.51.100.7 a b\x1b[2J",
        "2001:db8::1 "}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[1]);
    AdminRun r = f.run(s.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
    // The entries left, ordered so the vector comparison is exact.
    EXPECT_EQ(firstColumn(f.raw, "SELECT ip || ' ' || scope FROM known_ips ORDER BY ip, scope"), s.left);
    // Only records still in force with no end time.
    EXPECT_EQ(firstColumn(f.raw, "SELECT ip || ' ' || scope FROM ferro_revocations "
                                 "WHERE lifted IS NULL AND until IS NULL ORDER BY ip, scope"),
              s.revoked);
  }
}

TEST(AdminCli, LockedDatabaseFailsAfterTheBusyTimeoutAndWritesNothing) {
  // Revoke against a write lock held in WAL mode; metrics and backup against
  // a rollback-journal database held exclusively (no reading at all), where
  // the connection set-up itself waits.  All three run at once.
  AdminFixture wal;
  insertEntry(wal.raw, "192.0.2.1", "mail", 1, 1);
  // A second connection. BEGIN IMMEDIATE takes the write lock, which in WAL mode still lets
  // readers in, so revoke can open but cannot write.
  RawDB walHolder(wal.db);
  walHolder.exec("BEGIN IMMEDIATE");

  TempDir dir;
  const std::string plain = (dir.path / "plain.db").string();
  withCurrentLayout(plain);
  RawDB plainHolder(plain);
  plainHolder.exec("pragma journal_mode=DELETE");
  plainHolder.exec("INSERT INTO known_ips VALUES ('192.0.2.1', 'mail', 1, 1)");
  // In rollback-journal mode this lock also shuts out readers, so metrics and backup fail while
  // opening.
  plainHolder.exec("BEGIN EXCLUSIVE");
  const std::string prom = (dir.path / "m.prom").string();
  const std::string copy = (dir.path / "copy.db").string();

  const auto start = std::chrono::steady_clock::now();
  // All three start before the first wait, so their busy waits overlap and allTook stays near one
  // time-out, not three.
  AdminProcess revoke(wal.dir.path, {"-db", wal.db, "revoke", "192.0.2.1"});
  AdminProcess metrics(dir.path, {"-db", plain, "metrics", prom});
  AdminProcess backup(dir.path, {"-db", plain, "backup", copy});
  AdminRun runs[3];
  runs[0] = revoke.wait();
  // Taken as soon as revoke returns, so it bounds revoke's own wait.
  const auto revokeTook = std::chrono::steady_clock::now() - start;
  runs[1] = metrics.wait();
  runs[2] = backup.wait();
  const auto allTook = std::chrono::steady_clock::now() - start;
  const std::string expected[] = {
      "cannot revoke 192.0.2.1: database is locked (5) (SQLITE_BUSY)\n",
      "cannot open database: database is locked (5) (SQLITE_BUSY)\n",
      "cannot open database: database is locked (5) (SQLITE_BUSY)\n",
  };
  // Revoke's message names the address it failed on; the other two fail already at open.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].status, 1) << i << runs[i].err;
    EXPECT_TRUE(runs[i].err.ends_with(" " + expected[i])) << runs[i].err;
  }
  // The tool waited out the busy time-out rather than giving up at once.
  EXPECT_GE(revokeTook, 4900ms);
  EXPECT_GE(allTook, 4900ms);

  // Released only after the checks, so both locks were held through every wait.
  walHolder.exec("COMMIT");
  plainHolder.exec("COMMIT");
  // The one entry survives, so the failed revoke removed nothing.
  EXPECT_EQ(wal.raw.scalar("SELECT COUNT(*) FROM known_ips"), "1");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
  // directory_iterator yields names in no set order; sorting makes the comparison stable.
  std::sort(left.begin(), left.end());
  // Only the database is left: no m.prom, no copy.db and no journal file.
  EXPECT_EQ(left, std::vector<std::string>{"plain.db"});
}
