// Running one admin command: the calls, the messages and the exit status.
#include "admin/commands.h"

#include <fmt/format.h>

#include "admin/backup.h"
#include "admin/entries.h"
#include "admin/metrics.h"
#include "admin/report.h"
#include "admin/revoke.h"
#include "admin/stdout_sink.h"
#include "core/logger.h"
#include "store/sqlite_pool.h"

namespace ferro::admin {

namespace {

int finish(StdoutSink& out) {
  if (Status s = out.finish(); !s) return failed(s.error().message());
  return 0;
}

int list(const AdminCommand& cmd, sqlite::Database& db) {
  StdoutSink out;
  ListFormat format(cmd.json);
  out.add(format.begin());
  Status st = forEachEntry(db, cmd.scope, [&](const EntryRow& row) {
    out.add(format.entry(row));
    return Ok();
  });
  if (!st) {
    (void)out.finish();  // what was listed so far, then the failure
    return failed("cannot list the entries: " + st.error().message());
  }
  out.add(format.end());
  return finish(out);
}

int stats(const AdminCommand& cmd, sqlite::Database& db) {
  Result<Stats> figures = readStats(db);
  if (!figures) return failed("cannot read the figures: " + figures.error().message());
  StdoutSink out;
  out.add(cmd.json ? statsJSON(*figures) : statsText(*figures));
  return finish(out);
}

int metrics(const AdminCommand& cmd, sqlite::Database& db) {
  Result<Stats> figures = readStats(db);
  if (!figures) return failed("cannot read the figures: " + figures.error().message());
  if (Status s = writeMetrics(*figures, cmd.file); !s) {
    return failed(fmt::format("cannot write metrics to {}: {}", cmd.file, s.error()));
  }
  return 0;
}

int backup(const AdminCommand& cmd, sqlite::Database& db) {
  if (Status s = backupDatabase(db, cmd.file); !s) {
    return failed(fmt::format("cannot back up to {}: {}", cmd.file, s.error()));
  }
  return 0;
}

int revoke(const AdminCommand& cmd, sqlite::Database& db) {
  auto removed = revokeAddress(db, cmd.ip, cmd.scope);
  if (!removed) return failed(fmt::format("cannot revoke {}: {}", cmd.ip, removed.error()));
  if (removed->empty()) {
    if (cmd.scope) {
      return failed(fmt::format("{} has no entry in scope {}", cmd.ip, shownText(*cmd.scope)));
    }
    return failed(fmt::format("{} has no entry", cmd.ip));
  }
  std::string scopes;
  for (const auto& scope : *removed) {
    if (!scopes.empty()) scopes += ", ";
    scopes += shownText(scope);
  }
  StdoutSink out;
  out.add(fmt::format(
      "revoked {} in {} {}\n"
      "the scope files change at the service's next rewrite (when addresses expire or new ones "
      "arrive) or restart\n",
      cmd.ip, removed->size() == 1 ? "scope" : "scopes", scopes));
  return finish(out);
}

}  // namespace

int failed(const std::string& message) {
  defaultWriter().write(message);
  return 1;
}

int runCommand(const AdminCommand& cmd, sqlite::Database& db) {
  switch (cmd.kind) {
    case CommandKind::kList: return list(cmd, db);
    case CommandKind::kStats: return stats(cmd, db);
    case CommandKind::kBackup: return backup(cmd, db);
    case CommandKind::kRevoke: return revoke(cmd, db);
    case CommandKind::kMetrics: return metrics(cmd, db);
  }
  return failed("unknown command");
}

}  // namespace ferro::admin
