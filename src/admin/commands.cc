// Running one admin command: the calls, the messages and the exit status.
#include "admin/commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include "admin/backup.h"
#include "admin/entries.h"
#include "admin/metrics.h"
#include "admin/report.h"
#include "admin/stdout_sink.h"
#include "admin/terminal_progress.h"
#include "core/logger.h"

namespace ferro::admin {

namespace {

int finish(StdoutSink& out) {
  if (Status s = out.finish(); !s) return reportFailure(s.error().message());
  return 0;
}

int list(const AdminCommand& cmd, KnownIPTable& table) {
  StdoutSink out;
  ListFormat format(cmd.json);
  out.add(format.begin());
  Status st = table.forEachEntry(cmd.scope, [&](const EntryRow& row) {
    out.add(format.entry(row));
    return Ok();
  });
  if (!st) {
    (void)out.finish();  // what was listed so far, then the failure
    return reportFailure("cannot list the entries: " + st.error().message());
  }
  out.add(format.end());
  return finish(out);
}

int stats(const AdminCommand& cmd, KnownIPTable& table) {
  Result<Stats> figures = readStats(table);
  if (!figures) return reportFailure("cannot read the figures: " + figures.error().message());
  StdoutSink out;
  out.add(cmd.json ? statsJSON(*figures) : statsText(*figures));
  return finish(out);
}

int metrics(const AdminCommand& cmd, KnownIPTable& table) {
  Result<Stats> figures = readStats(table);
  if (!figures) return reportFailure("cannot read the figures: " + figures.error().message());
  if (Status s = writeMetrics(*figures, cmd.file); !s) {
    return reportFailure(fmt::format("cannot write metrics to {}: {}", cmd.file, s.error()));
  }
  return 0;
}

int backup(const AdminCommand& cmd, KnownIPTable& table) {
  TerminalProgress shown(STDERR_FILENO, "backup");
  Status s = backupDatabase(table, cmd.file,
                            [&shown](int copied, int total) { shown.pages(copied, total); });
  shown.end();
  if (!s) {
    return reportFailure(fmt::format("cannot back up to {}: {}", cmd.file, s.error()));
  }
  return 0;
}

int revoke(const AdminCommand& cmd, KnownIPTable& table) {
  // One DELETE statement, its own transaction.  The service's scope files
  // are not touched: they change at its next rewrite or restart.
  auto removed = table.deleteAddress(cmd.ip, cmd.scope);
  if (!removed) return reportFailure(fmt::format("cannot revoke {}: {}", cmd.ip, removed.error()));
  if (removed->empty()) {
    if (cmd.scope) {
      return reportFailure(
          fmt::format("{} has no entry in scope {}", cmd.ip, shownText(*cmd.scope)));
    }
    return reportFailure(fmt::format("{} has no entry", cmd.ip));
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

int reportFailure(const std::string& message) {
  defaultWriter().write(message);
  return 1;
}

KnownIPTable::Access tableAccess(CommandKind kind) {
  return kind == CommandKind::kRevoke ? KnownIPTable::Access::kReadWrite
                                      : KnownIPTable::Access::kReadOnly;
}

int runCommand(const AdminCommand& cmd, KnownIPTable& table) {
  switch (cmd.kind) {
    case CommandKind::kList: return list(cmd, table);
    case CommandKind::kStats: return stats(cmd, table);
    case CommandKind::kBackup: return backup(cmd, table);
    case CommandKind::kRevoke: return revoke(cmd, table);
    case CommandKind::kMetrics: return metrics(cmd, table);
  }
  return reportFailure("unknown command");
}

}  // namespace ferro::admin
