// metrics: the Prometheus text form of the figures and its atomic file.
#include "admin/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/env.h"
#include "core/file_replacement.h"
#include "core/unicode.h"

namespace ferro::admin {

namespace {

// Readable by other users, so a collector running as another user can read the file.
constexpr unsigned kMetricsMode = 0644;

// Walks the text one decoded character at a time and escapes what the exposition format needs; for
// example a"b becomes a\"b.
std::string labelValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t c = unicode::decodeUTF8(text.substr(i), &len);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == unicode::kReplacement && len == 1) {
      unicode::appendUTF8(out, unicode::kReplacement);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

void appendHeader(std::string& out, std::string_view name, std::string_view help) {
  out += fmt::format("# HELP {0} {1}\n# TYPE {0} gauge\n", name, help);
}

}  // namespace

std::string prometheusText(const Stats& stats) {
  // Escaped label value -> figures, merged where two scopes read alike.
  std::map<std::string, ScopeFigures> byLabel;
  for (const ScopeFigures& s : stats.scopes) {
    std::string label = labelValue(s.scope.value_or(""));
    // The first scope with a label is copied; each later scope with the same label adds its
    // entries and widens the oldest and newest times.
    auto [it, fresh] = byLabel.try_emplace(std::move(label), s);
    if (fresh) continue;
    ScopeFigures& m = it->second;
    m.entries += s.entries;
    m.oldestReport = std::min(m.oldestReport, s.oldestReport);
    m.newestReport = std::max(m.newestReport, s.newestReport);
  }

  std::string out;
  appendHeader(out, "ferrowick_helper_entries", "Known-IP entries in all scopes.");
  out += fmt::format("ferrowick_helper_entries {}\n", stats.entries());
  appendHeader(out, "ferrowick_helper_scopes", "Scopes with at least one entry.");
  out += fmt::format("ferrowick_helper_scopes {}\n", stats.scopes.size());
  struct PerScope {
    std::string_view name, help;
    int64_t ScopeFigures::*field;
  };
  // Each per-scope gauge gets its header once, then one sample per merged label, read through the
  // member pointer.
  const PerScope perScope[] = {
      {"ferrowick_helper_scope_entries", "Known-IP entries per scope.", &ScopeFigures::entries},
      {"ferrowick_helper_oldest_report_seconds",
       "Unix time of the earliest first report still on record, per scope.",
       &ScopeFigures::oldestReport},
      {"ferrowick_helper_newest_report_seconds", "Unix time of the latest report, per scope.",
       &ScopeFigures::newestReport},
  };
  for (const PerScope& m : perScope) {
    appendHeader(out, m.name, m.help);
    for (const auto& [label, figures] : byLabel) {
      // The doubled braces are literal braces in fmt; for example
      // ferrowick_helper_scope_entries{scope="web"} 3.
      out += fmt::format("{}{{scope=\"{}\"}} {}\n", m.name, label, figures.*m.field);
    }
  }
  appendHeader(out, "ferrowick_helper_database_bytes",
               "Size of the database: pages in use times the page size.");
  out += fmt::format("ferrowick_helper_database_bytes {}\n", stats.databaseBytes);
  appendHeader(out, "ferrowick_helper_wal_bytes", "Size of the database's write-ahead log file.");
  out += fmt::format("ferrowick_helper_wal_bytes {}\n", stats.walBytes);
  // Recorded by the service; absent until it has recorded them.
  if (stats.lastPublishOk) {
    appendHeader(out, "ferrowick_helper_last_publish_ok_seconds",
                 "Unix time of the service's last successful publishing run.");
    out += fmt::format("ferrowick_helper_last_publish_ok_seconds {}\n", *stats.lastPublishOk);
  }
  if (stats.failedPublishRuns) {
    appendHeader(out, "ferrowick_helper_failed_publish_runs",
                 "Publishing runs that failed since the last successful one.");
    out += fmt::format("ferrowick_helper_failed_publish_runs {}\n", *stats.failedPublishRuns);
  }
  // Companion gauges appear only after at least one exchange, not as zeros before it.
  if (stats.syncShown()) {
    const std::pair<std::string_view, std::string_view> help[] = {
        {"ferrowick_sync_last_exchange_ok_seconds",
         "Unix time of the companion's last successful exchange with the shared database."},
        {"ferrowick_sync_rows_pushed", "Rows the shared database took from this host."},
        {"ferrowick_sync_rows_pulled", "Rows this host's file took from the shared database."},
        {"ferrowick_sync_lag_seconds", "Age of the oldest local change not yet pushed."},
    };
    // The values are in the same order as the names in help, which the loop pairs by index.
    const int64_t values[] = {stats.sync.lastExchange, stats.sync.rowsPushed, stats.sync.rowsPulled,
                              stats.sync.lagSeconds};
    for (size_t i = 0; i < std::size(values); ++i) {
      appendHeader(out, help[i].first, help[i].second);
      out += fmt::format("{} {}\n", help[i].first, values[i]);
    }
  }
  return out;
}

Status writeMetrics(const Stats& stats, const std::string& target) {
  // The new text is written beside the target and only takes its place at commit, so a failure
  // before commit leaves FILE as it was.
  Result<FileReplacement> file =
      FileReplacement::besideTarget(Env::real().fileSystem(), target, kMetricsMode);
  if (!file) return file.error();
  if (Status s = file->append(prometheusText(stats)); !s) return s;
  return file->commit();
}

}  // namespace ferro::admin
