// metrics FILE: the figures of stats in the Prometheus text exposition
// format, for node_exporter's textfile collector (which reads "*.prom").
//
// Gauges, every sample without a timestamp (the collector stamps them):
//   ferrowick_helper_entries                      entries in all scopes
//   ferrowick_helper_scopes                       scopes with an entry
//   ferrowick_helper_scope_entries{scope}         entries per scope
//   ferrowick_helper_oldest_report_seconds{scope} earliest first report on record
//   ferrowick_helper_newest_report_seconds{scope} latest report
//   ferrowick_helper_database_bytes, ferrowick_helper_wal_bytes
//   ferrowick_helper_last_publish_ok_seconds      the service's last good run
//   ferrowick_helper_failed_publish_runs          its failed runs since
// (the last two only once the service has recorded them)
// (times as Unix seconds).  A label value escapes "\", '"' and line feed
// as the format asks, and a byte that is not valid UTF-8 becomes U+FFFD;
// scopes that thereby read alike (or a NULL scope, shown as "") are merged
// into one series, as the collector refuses a file with a repeated series.
// The file replaces FILE atomically (core/file_replacement.h) with mode 0644.
#pragma once

#include <string>

#include "admin/entries.h"
#include "core/status.h"

namespace ferro::admin {

std::string prometheusText(const Stats& stats);

Status writeMetrics(const Stats& stats, const std::string& target);

}  // namespace ferro::admin
