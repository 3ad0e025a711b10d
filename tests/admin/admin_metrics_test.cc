// metrics FILE: the Prometheus text format of the figures, replaced atomically.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "admin/metrics.h"
#include "admin_test_util.h"

using namespace ferro::testing;
using ferro::admin::ScopeFigures;
using ferro::admin::Stats;

// Five scope rows, two of which share a label once invalid UTF-8 is replaced. The \xff row (2
// entries, 10..20) and the literal U+FFFD row (3 entries, 5..15) merge into one series: 2+3=5
// entries, oldest min(10,5)=5, newest max(20,15)=20. The scopes gauge still counts all five rows,
// and entries sums 1+2+3+4+5=15. Series follow byte order of the label, so the U+FFFD bytes sort
// after "mail". Quote, backslash and newline are escaped.
TEST(AdminMetrics, TextFormatEscapesLabelsAndMergesLookAlikes) {
  Stats stats;
  stats.scopes = {
      {std::nullopt, 1, 50, 60},                // NULL scope: label ""
      {std::string("\xff"), 2, 10, 20},         // not UTF-8: U+FFFD ...
      {std::string("\xef\xbf\xbd"), 3, 5, 15},  // ... same label as U+FFFD itself
      {std::string("a\"b\\c\nd"), 4, 100, 200},
      {std::string("mail"), 5, 1000, 2000},
  };
  stats.databaseBytes = 4096;
  // A zero log size is still written as its own series.
  stats.walBytes = 0;
  EXPECT_EQ(ferro::admin::prometheusText(stats),
            "# HELP ferrowick_helper_entries Known-IP entries in all scopes.\n"
            "# TYPE ferrowick_helper_entries gauge\n"
            "ferrowick_helper_entries 15\n"
            "# HELP ferrowick_helper_scopes Scopes with at least one entry.\n"
            "# TYPE ferrowick_helper_scopes gauge\n"
            "ferrowick_helper_scopes 5\n"
            "# HELP ferrowick_helper_scope_entries Known-IP entries per scope.\n"
            "# TYPE ferrowick_helper_scope_entries gauge\n"
            "ferrowick_helper_scope_entries{scope=\"\"} 1\n"
            "ferrowick_helper_scope_entries{scope=\"a\\\"b\\\\c\\nd\"} 4\n"
            "ferrowick_helper_scope_entries{scope=\"mail\"} 5\n"
            "ferrowick_helper_scope_entries{scope=\"\xef\xbf\xbd\"} 5\n"
            "# HELP ferrowick_helper_oldest_report_seconds Unix time of the earliest first report "
            "still on record, per scope.\n"
            "# TYPE ferrowick_helper_oldest_report_seconds gauge\n"
            "ferrowick_helper_oldest_report_seconds{scope=\"\"} 50\n"
            "ferrowick_helper_oldest_report_seconds{scope=\"a\\\"b\\\\c\\nd\"} 100\n"
            "ferrowick_helper_oldest_report_seconds{scope=\"mail\"} 1000\n"
            "ferrowick_helper_oldest_report_seconds{scope=\"\xef\xbf\xbd\"} 5\n"
            "# HELP ferrowick_helper_newest_report_seconds Unix time of the latest report, per scope.\n"
            "# TYPE ferrowick_helper_newest_report_seconds gauge\n"
            "ferrowick_helper_newest_report_seconds{scope=\"\"} 60\n"
            "ferrowick_helper_newest_report_seconds{scope=\"a\\\"b\\\\c\\nd\"} 200\n"
            "ferrowick_helper_newest_report_seconds{scope=\"mail\"} 2000\n"
            "ferrowick_helper_newest_report_seconds{scope=\"\xef\xbf\xbd\"} 20\n"
            "# HELP ferrowick_helper_database_bytes Size of the database: pages in use times the page size.\n"
            "# TYPE ferrowick_helper_database_bytes gauge\n"
            "ferrowick_helper_database_bytes 4096\n"
            "# HELP ferrowick_helper_wal_bytes Size of the database's write-ahead log file.\n"
            "# TYPE ferrowick_helper_wal_bytes gauge\n"
            "ferrowick_helper_wal_bytes 0\n");
}

TEST(AdminMetrics, FileHoldsTheDatabaseFiguresAndIsReplacedWhole) {
  AdminFixture f;
  insertEntry(f.raw, "192.0.2.1", "mail", 100, 300);
  insertEntry(f.raw, "192.0.2.2", "mail", 200, 250);
  const std::string prom = (f.dir.path / "ferrowick.prom").string();
  { std::ofstream(prom) << "old\n"; }
  struct stat before;
  ASSERT_EQ(stat(prom.c_str(), &before), 0);

  // Success prints nothing on either stream.
  AdminRun r = f.run({"metrics", prom});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string text = readFile(prom);
  const std::string dbBytes =
      f.raw.scalar("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  // Two entries in one scope. Oldest is the smaller first seen, 100. Newest is the larger last
  // seen, 300 rather than 250.
  for (const std::string& line :
       {std::string("ferrowick_helper_entries 2\n"), std::string("ferrowick_helper_scopes 1\n"),
        std::string("ferrowick_helper_scope_entries{scope=\"mail\"} 2\n"),
        std::string("ferrowick_helper_oldest_report_seconds{scope=\"mail\"} 100\n"),
        std::string("ferrowick_helper_newest_report_seconds{scope=\"mail\"} 300\n"),
        "ferrowick_helper_database_bytes " + dbBytes + "\n",
        "ferrowick_helper_wal_bytes " + std::to_string(fs::file_size(f.db + "-wal")) + "\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // A new file renamed into place, readable by the collector whatever the umask.
  struct stat after;
  ASSERT_EQ(stat(prom.c_str(), &after), 0);
  // A new inode shows the file was replaced by rename, not rewritten in place, so a reader never
  // sees a partial file.
  EXPECT_NE(after.st_ino, before.st_ino);
  // Mode 0644 regardless of the test process's umask.
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  // No temporary file is left beside the metrics file.
  EXPECT_EQ(f.otherFiles(), std::vector<std::string>{"ferrowick.prom"});
}
