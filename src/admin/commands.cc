// Running one admin command: the calls, the messages and the exit status.
#include "admin/commands.h"

#include <fmt/format.h>

#include "admin/backup.h"
#include "admin/entries.h"
#include "admin/metrics.h"
#include "admin/report.h"
#include "admin/stdout_sink.h"
#include "core/env.h"
#include "core/logger.h"

namespace ferro::admin {

namespace {

// Flushes what was added to standard output; a failed flush turns the command's result into status
// 1.
int finish(StdoutSink& out) {
  if (Status s = out.finish(); !s) return reportFailure(s.error().message());
  return 0;
}

// Rows are added to the output as the table yields them, between the format's opening and closing
// text.
int list(const AdminCommand& cmd, KnownIPTable& table) {
  StdoutSink out;
  ListFormat format(cmd.json);
  out.add(format.begin());
  // A nullopt scope asks for the entries of every scope.
  Status st = table.forEachEntry(cmd.scope, [&](const EntryRow& row) {
    out.add(format.entry(row));
    return Ok();
  });
  if (!st) {
    (void)out.finish();  // what was listed so far, then the failure
    // The closing text is skipped on failure, so a partial listing is never finished as if it were
    // complete.
    return reportFailure("cannot list the entries: " + st.error().message());
  }
  out.add(format.end());
  return finish(out);
}

// Nothing is printed unless every figure could be read.
int stats(const AdminCommand& cmd, KnownIPTable& table) {
  Result<Stats> figures = readStats(table);
  if (!figures) return reportFailure("cannot read the figures: " + figures.error().message());
  StdoutSink out;
  out.add(cmd.json ? statsJSON(*figures) : statsText(*figures));
  return finish(out);
}

// Reads the same figures as stats and writes them through writeMetrics; FILE is left as it was on
// failure.
int metrics(const AdminCommand& cmd, KnownIPTable& table) {
  Result<Stats> figures = readStats(table);
  if (!figures) return reportFailure("cannot read the figures: " + figures.error().message());
  if (Status s = writeMetrics(*figures, cmd.file); !s) {
    return reportFailure(fmt::format("cannot write metrics to {}: {}", cmd.file, s.error()));
  }
  return 0;
}

int backup(const AdminCommand& cmd, KnownIPTable& table) {
  if (Status s = backupDatabase(table, cmd.file); !s) {
    return reportFailure(fmt::format("cannot back up to {}: {}", cmd.file, s.error()));
  }
  return 0;
}

// "in scope S" / "in every scope" for a revocation's scope text.
std::string scopePhrase(const std::string& scope) {
  // An empty scope text stands for a revocation that covers every scope.
  return scope.empty() ? "in every scope" : "in scope " + shownText(scope);
}

int revoke(const AdminCommand& cmd, KnownIPTable& table) {
  // One clock reading serves as both the issue time and the base of the end time.
  const int64_t now = Env::real().wallNow().sec;
  std::optional<int64_t> until;
  if (cmd.forDuration) {
    // Whole seconds, rounded up: a revocation never ends before it was asked to.
    until = now + (cmd.forDuration->ns + kSecond.ns - 1) / kSecond.ns;
  }
  // One transaction: the entries go, the revocation is recorded, and the
  // generation record tells the service's next pass to rewrite the files.
  auto removed = table.revoke(cmd.ip, cmd.scope, now, until);
  if (!removed) return reportFailure(fmt::format("cannot revoke {}: {}", cmd.ip, removed.error()));
  // The scopes the address was removed from, joined with ", ".
  std::string scopes;
  for (const auto& scope : *removed) {
    if (!scopes.empty()) scopes += ", ";
    scopes += shownText(scope);
  }
  std::string removedText = "it had no entry";
  if (!removed->empty()) {
    // For example, one scope "web" reads "removed from scope web", two read "removed from scopes
    // a, b".
    removedText =
        fmt::format("removed from {} {}", removed->size() == 1 ? "scope" : "scopes", scopes);
  }
  StdoutSink out;
  out.add(
      fmt::format("revoked {} {} {}; {}\n"
                  "the scope files follow at the service's next pass (within a minute)\n",
                  cmd.ip, scopePhrase(cmd.scope.value_or("")), untilText(until), removedText));
  return finish(out);
}

int unrevoke(const AdminCommand& cmd, KnownIPTable& table) {
  auto lifting = table.unrevoke(cmd.ip, cmd.scope, Env::real().wallNow().sec);
  if (!lifting) {
    return reportFailure(fmt::format("cannot unrevoke {}: {}", cmd.ip, lifting.error()));
  }
  // A lift for one scope is refused while a revocation for every scope covers it; the failure
  // message names the command that lifts the covering one.
  if (const auto& cover = lifting->coveredBy) {
    return reportFailure(
        fmt::format("cannot lift {} {} alone: it is revoked in every scope (issued {}, {}); "
                    "\"unrevoke {}\" lifts that revocation",
                    cmd.ip, scopePhrase(*cmd.scope), localTimeText(cover->issued),
                    untilText(cover->until), cmd.ip));
  }
  // Nothing to lift is a failure with status 1, not a silent success.
  if (lifting->lifted.empty()) {
    return reportFailure(fmt::format("{} is not revoked{}", cmd.ip,
                                     cmd.scope ? " in scope " + shownText(*cmd.scope) : ""));
  }
  std::string scopes;
  for (const std::string& scope : lifting->lifted) {
    if (!scopes.empty()) scopes += ", ";
    // An empty scope among the lifted ones is the revocation for every scope.
    scopes += scope.empty() ? "every scope" : shownText(scope);
  }
  StdoutSink out;
  out.add(fmt::format("lifted the revocation of {} in {}; its reports are stored again\n", cmd.ip,
                      scopes));
  return finish(out);
}

int listRevoked(const AdminCommand& cmd, KnownIPTable& table) {
  StdoutSink out;
  RevocationFormat format(cmd.json);
  out.add(format.begin());
  Status st =
      table.forEachRevocation(Env::real().wallNow().sec, [&](const KnownIPTable::Revocation& r) {
        out.add(format.entry(r));
        return Ok();
      });
  if (!st) {
    (void)out.finish();
    return reportFailure("cannot list the revocations: " + st.error().message());
  }
  out.add(format.end());
  return finish(out);
}

// Prints one line per finding as "aspect: ok" or "aspect: FAILED".
int check(KnownIPTable& table) {
  Result<std::vector<Finding>> found = table.checkFile();
  if (!found) return reportFailure("cannot check the database: " + found.error().message());
  StdoutSink out;
  bool allHold = true;
  for (const Finding& f : *found) {
    out.add(fmt::format("{}: {}: {}\n", f.aspect, f.holds ? "ok" : "FAILED", f.detail));
    allHold = allHold && f.holds;
  }
  // The findings are flushed first, so a failed check still shows every line.
  const int written = finish(out);
  // Any failed finding gives status 1, even when the output was written; otherwise the result is
  // the flush status.
  return allHold ? written : 1;
}

}  // namespace

int reportFailure(const std::string& message) {
  // Goes through the logger's default writer, which adds the date and time to the line.
  defaultWriter().write(message);
  return 1;
}

// Only revoke and unrevoke open the file read-write.
KnownIPTable::Access tableAccess(CommandKind kind) {
  return kind == CommandKind::kRevoke || kind == CommandKind::kUnrevoke
             ? KnownIPTable::Access::kReadWrite
             : KnownIPTable::Access::kReadOnly;
}

KnownIPTable::Checks tableChecks(CommandKind kind) {
  // check opens the file without refusing it, so it can report what is wrong instead of failing to
  // open.
  return kind == CommandKind::kCheck ? KnownIPTable::Checks::kUnchecked
                                     : KnownIPTable::Checks::kRefuseUnknown;
}

int runCommand(const AdminCommand& cmd, KnownIPTable& table) {
  switch (cmd.kind) {
    case CommandKind::kList: return cmd.revoked ? listRevoked(cmd, table) : list(cmd, table);
    case CommandKind::kStats: return stats(cmd, table);
    case CommandKind::kBackup: return backup(cmd, table);
    case CommandKind::kRevoke: return revoke(cmd, table);
    case CommandKind::kUnrevoke: return unrevoke(cmd, table);
    case CommandKind::kMetrics: return metrics(cmd, table);
    case CommandKind::kCheck: return check(table);
  }
  // Reached only for a value outside the enum, as every listed kind returns from the switch.
  return reportFailure("unknown command");
}

}  // namespace ferro::admin
