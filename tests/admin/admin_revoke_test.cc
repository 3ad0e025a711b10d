// The admin tool's emergency and upkeep commands through the real binary:
// revoke -for, unrevoke, list -revoked, check, the refusal of files that are
// not this system's, and the service's records in metrics.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "admin_test_util.h"
#include "store/layout.h"

using namespace ferro::testing;

namespace {

const std::string kZone = "TZ=ABC-2";
const std::regex kFailureLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n$)");

std::string records(RawDB& raw) {
  std::string out;
  for (const auto& row :
       raw.query("SELECT ip, scope, until IS NULL, until - issued, lifted IS NOT NULL "
                 "FROM ferro_revocations ORDER BY ip, scope")) {
    out += row[0] + "|" + row[1] + "|" + (row[2] == "1" ? "lifted only" : row[3] + "s") +
           (row[4] == "1" ? "|lifted" : "") + "\n";
  }
  return out;
}

// Revocations in one scope and in every scope, for a time or until lifted;
// lifting one scope under an every-scope revocation fails and names it.
TEST(AdminRevoke, ForUnrevokeAndListRevoked) {
  AdminFixture f;
  // The only entry, removed by the first step.
  insertEntry(f.raw, "192.0.2.7", "mail", 1, 1);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // regex for status 0, the message's end otherwise
    std::string records;
  } steps[] = {
      {{"revoke", "192.0.2.7", "mail", "-for", "1.5h"}, 0,
       "revoked 192\\.0\\.2\\.7 in scope mail until \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d; "
       "removed from scope mail\\n.*\\n",
       "192.0.2.7|mail|5400s\n"},
      // Whole seconds, rounded up.
      {{"revoke", "2001:db8::5", "-for=1ms"}, 0, "revoked 2001:db8::5 in every scope until [\\s\\S]*",
       "192.0.2.7|mail|5400s\n2001:db8::5||1s\n"},
      {{"revoke", "192.0.2.7"}, 0,
       "revoked 192\\.0\\.2\\.7 in every scope until lifted; it had no entry\\n.*\\n",
       "192.0.2.7||lifted only\n192.0.2.7|mail|5400s\n2001:db8::5||1s\n"},
      {{"unrevoke", "192.0.2.7", "mail"}, 1,
       "cannot lift 192.0.2.7 in scope mail alone: it is revoked in every scope (issued ",
       "192.0.2.7||lifted only\n192.0.2.7|mail|5400s\n2001:db8::5||1s\n"},
      {{"unrevoke", "192.0.2.8"}, 1, "192.0.2.8 is not revoked\n",
       "192.0.2.7||lifted only\n192.0.2.7|mail|5400s\n2001:db8::5||1s\n"},
      {{"unrevoke", "::ffff:192.0.2.7"}, 0,
       "lifted the revocation of 192\\.0\\.2\\.7 in every scope, mail; its reports are stored "
       "again\\n",
       "192.0.2.7||lifted only|lifted\n192.0.2.7|mail|5400s|lifted\n2001:db8::5||1s\n"},
      {{"unrevoke", "192.0.2.7", "mail"}, 1, "192.0.2.7 is not revoked in scope mail\n",
       "192.0.2.7||lifted only|lifted\n192.0.2.7|mail|5400s|lifted\n2001:db8::5||1s\n"},
      // Revoked again: the lifted record is replaced.
      {{"revoke", "192.0.2.7", "web"}, 0, "revoked 192\\.0\\.2\\.7 in scope web until lifted[\\s\\S]*",
       "192.0.2.7||lifted only|lifted\n192.0.2.7|mail|5400s|lifted\n192.0.2.7|web|lifted only\n"
       "2001:db8::5||1s\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.args[1]);
    AdminRun r = f.run(s.args, {kZone});
    EXPECT_EQ(r.status, s.status) << r.err;
    if (s.status == 0) {
      // Success output contains an end time taken from the current clock, so it is matched as a
      // regex.
      EXPECT_TRUE(std::regex_match(r.out, std::regex(s.out))) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(std::regex_match(r.err, kFailureLine)) << r.err;
      // A failure is one dated line. The message follows a space, and its tail can vary, e.g. with
      // the issue time.
      EXPECT_NE(r.err.find(" " + s.out), std::string::npos) << r.err;
    }
    EXPECT_EQ(records(f.raw), s.records);
  }
  // The first step's revoke removed the only entry.
  EXPECT_EQ(f.raw.scalar("SELECT count(*) FROM known_ips"), "0");

  // In force: the web scope until lifted (and 2001:db8::5 for one second,
  // which may have ended already).
  f.raw.exec("DELETE FROM ferro_revocations WHERE ip = '2001:db8::5'");
  // An every-scope revocation ending far ahead (4000000000 is 2096/10/02 09:06:40 at UTC+2). Also
  // a scoped one that ended one second after issue, which must not be listed.
  f.raw.exec(
      "INSERT INTO ferro_revocations VALUES ('198.51.100.1', '', 1700000000, 4000000000, NULL),"
      "('198.51.100.2', 'x', 1700000000, 1700000001, NULL)");  // ended
  // A fixed issue time for web, so the listing is the same on every run.
  f.raw.exec("UPDATE ferro_revocations SET issued = 1700000000 WHERE scope = 'web'");
  AdminRun text = f.run({"list", "-revoked"}, {kZone});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "issued               until                scope  ip\n"
            "2023/11/15 00:13:20  (no end)             web  192.0.2.7\n"
            "2023/11/15 00:13:20  2096/10/02 09:06:40  (every scope)  198.51.100.1\n");
  AdminRun json = f.run({"list", "-revoked", "-json"}, {kZone});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n{\"ip\":\"192.0.2.7\",\"scope\":\"web\",\"issued\":1700000000,"
            "\"issued_local\":\"2023-11-15T00:13:20+02:00\",\"until\":null,\"until_local\":null},\n"
            "{\"ip\":\"198.51.100.1\",\"scope\":null,\"issued\":1700000000,"
            "\"issued_local\":\"2023-11-15T00:13:20+02:00\",\"until\":4000000000,"
            "\"until_local\":\"2096-10-02T09:06:40+02:00\"}\n]\n");
}

// check: every aspect on its own line; status 0 only when all hold.  The
// other commands refuse the same files on open, backup included.
TEST(AdminCheck, ReportsEachAspectAndOtherCommandsRefuseWhatFails) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int status;
    std::vector<std::string> lines;  // check's output, each a prefix of its line
    std::string refusal;             // of stats and backup; empty: they work
  } cases[] = {
      {"current layout", [](const std::string& p) { withCurrentLayout(p); }, 0,
       {"integrity: ok: ", "identity: ok: application_id 0x46525749", fmt::format("version: ok: layout version {}", ferro::kLayoutVersion),
        "layout: ok: every table and trigger"},
       ""},
      {"another program's database",
       [](const std::string& p) { RawDB(p).exec("pragma application_id = 42; CREATE TABLE t (x)"); },
       1,
       {"integrity: ok: ", "identity: FAILED: not a ferrowick_helper database: its application_id "
                           "is 0x0000002a",
        fmt::format("version: FAILED: layout version 0, older than {}", ferro::kLayoutVersion),
        "layout: FAILED: table known_ips is missing"},
       "not a ferrowick_helper database: its application_id is 0x0000002a"},
      {"earlier release's file, service not started since",
       [](const std::string& p) { RawDB(p).exec(ferro::kCreateTableSQL); }, 1,
       {"integrity: ok: ", "identity: FAILED: no application_id",
        fmt::format("version: FAILED: layout version 0, older than {}: starting ferrowick_helper "
                    "brings it up to date",
                    ferro::kLayoutVersion),
        "layout: ok: table known_ips as this system keeps it"},
       "no application_id: not yet taken over by ferrowick_helper"},
      {"a trigger dropped",
       [](const std::string& p) {
         withCurrentLayout(p);
         // Layout otherwise complete, so only the layout line fails.
         RawDB(p).exec("DROP TRIGGER ferro_generation_after_delete");
       },
       1,
       {"integrity: ok: ", "identity: ok: ", "version: ok: ",
        "layout: FAILED: trigger ferro_generation_after_delete is missing"},
       "trigger ferro_generation_after_delete is missing"},
  };
  // Each case gets a fresh directory and file. Check prints one line per aspect, compared by
  // prefix, and then stats and backup run against the same file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = (dir.path / "c.db").string();
    c.make(db);
    AdminRun r = runAdmin(dir.path, {"-db", db, "check"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    // Splits the output at newlines; text after the last newline is dropped.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(r.out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), c.lines.size()) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
    const std::string copy = (dir.path / "copy.db").string();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"stats"}, std::vector<std::string>{"backup", copy}}) {
      args.insert(args.begin(), {"-db", db});
      AdminRun other = runAdmin(dir.path, args);
      // An empty refusal means the file is acceptable and both commands succeed.
      if (c.refusal.empty()) {
        EXPECT_EQ(other.status, 0) << other.err;
        continue;
      }
      EXPECT_EQ(other.status, 1);
      // The open error gives the same reason check gave, e.g. application_id 42 shown as
      // 0x0000002a.
      EXPECT_NE(other.err.find("cannot open database: " + c.refusal), std::string::npos)
          << other.err;
      // A refused backup leaves no copy behind.
      EXPECT_FALSE(fs::exists(copy));
    }
  }
}

TEST(AdminCheck, DamagedFileFailsTheIntegrityCheck) {
  AdminFixture f;
  f.raw.exec("BEGIN");
  // One transaction for all 2000 inserts.
  for (int i = 0; i < 2000; ++i) insertEntry(f.raw, "192.0.2." + std::to_string(i), "s", 1, 1);
  f.raw.exec("COMMIT");
  // Moves the logged pages into the main file and empties the log, so the damage below falls on
  // pages the check reads and no newer log copy stands in for them.
  f.raw.exec("pragma wal_checkpoint(TRUNCATE)");
  // Overwrite a page in the middle of the file, inside the table's tree
  // (the 2000 entries fill most pages, whatever the other tables take).
  {
    // The page halfway through, at 4096 bytes a page. For example, a 409600-byte file gives page
    // 50, overwritten for 200 bytes from byte 204900.
    const auto middlePage = static_cast<std::streamoff>(fs::file_size(f.db) / 4096 / 2);
    std::fstream file(f.db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(middlePage * 4096 + 100);
    file << std::string(200, '\x55');
  }
  AdminRun r = f.run({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("integrity: FAILED: ")) << r.out;
}

TEST(AdminMetrics, PublishingRecordOfTheService) {
  AdminFixture f;
  const std::string prom = (f.dir.path / "m.prom").string();
  ASSERT_EQ(f.run({"metrics", prom}).status, 0);
  // Before the service has recorded anything, no publish metric appears at all, not even a zero.
  EXPECT_EQ(readFile(prom).find("publish"), std::string::npos);  // none recorded yet
  // Each setting the service records becomes a gauge: the time gets a _seconds name, and the
  // failure count keeps its own.
  f.raw.exec(
      "INSERT INTO ferro_settings VALUES ('last_publish_ok', 1700000000), "
      "('failed_publish_runs', 3)");
  ASSERT_EQ(f.run({"metrics", prom}).status, 0);
  const std::string text = readFile(prom);
  EXPECT_NE(text.find("# TYPE ferrowick_helper_last_publish_ok_seconds gauge\n"
                      "ferrowick_helper_last_publish_ok_seconds 1700000000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE ferrowick_helper_failed_publish_runs gauge\n"
                      "ferrowick_helper_failed_publish_runs 3\n"),
            std::string::npos)
      << text;
}

}  // namespace
