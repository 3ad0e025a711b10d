// The file's layout: the migration steps of this system, reading what a file
// holds, the identity, version and table checks, and the service's
// migration transaction.
#include "store/layout.h"

#include <fmt/format.h>

#include <optional>

#include "store/schema.h"
#include "store/sqlite_conn.h"
#include "store/sync_schema.h"

namespace ferro {

namespace {

// --- This system's layout ------------------------------------------------------

// Version 0 -> 1: the generation record and its triggers, revocations and
// settings.  The generation counts every change of which (ip, scope) pairs
// exist, whoever makes it; a refresh (the upsert's update path) fires none
// of the triggers.
constexpr char kStep0To1SQL[] = R"sql(
CREATE TABLE ferro_generation (id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL);
INSERT INTO ferro_generation (id, value) VALUES (1, 0);
CREATE TRIGGER ferro_generation_after_insert AFTER INSERT ON known_ips
  BEGIN UPDATE ferro_generation SET value = value + 1; END;
CREATE TRIGGER ferro_generation_after_delete AFTER DELETE ON known_ips
  BEGIN UPDATE ferro_generation SET value = value + 1; END;
CREATE TRIGGER ferro_generation_after_update AFTER UPDATE OF ip, scope ON known_ips
  BEGIN UPDATE ferro_generation SET value = value + 1; END;
CREATE TABLE ferro_revocations (ip TEXT NOT NULL, scope TEXT NOT NULL, issued INTEGER NOT NULL,
  until INTEGER, lifted INTEGER, PRIMARY KEY (ip, scope));
CREATE TABLE ferro_settings (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
)sql";

// Version 1 -> 2: the companion's own tables (ferrowick_sync): its record of
// what was exchanged with the shared database, and its state.
constexpr MigrationStep kSteps[] = {
    {0, kStep0To1SQL},
    {1, kSyncLayoutStepSQL},
};

constexpr ColumnShape kKnownIPsColumns[] = {
    {"ip", "TEXT", false, 1},
    {"scope", "TEXT", false, 2},
    {"last_seen", "INTEGER", true, 0},
    {"first_seen", "INTEGER", true, 0},
};
constexpr ColumnShape kGenerationColumns[] = {
    {"id", "INTEGER", false, 1},
    {"value", "INTEGER", true, 0},
};
// Unlike known_ips, ip and scope of ferro_revocations are declared NOT NULL in step 0 -> 1, so
// table_info reports both flags as true.
constexpr ColumnShape kRevocationColumns[] = {
    {"ip", "TEXT", true, 1},        {"scope", "TEXT", true, 2},      {"issued", "INTEGER", true, 0},
    {"until", "INTEGER", false, 0}, {"lifted", "INTEGER", false, 0},
};
// The value column is declared without a type, so its type reads as the empty string, and
// describeColumn prints only its name.
constexpr ColumnShape kSettingsColumns[] = {
    {"key", "TEXT", true, 1},
    {"value", "", false, 0},
};
// The shapes of the companion's tables created by step 1 -> 2 (kSyncLayoutStepSQL); they are held
// against the file only once it is at version 2.
constexpr ColumnShape kSyncRowsColumns[] = {
    {"ip", "TEXT", true, 1},
    {"scope", "TEXT", true, 2},
    {"last_seen", "INTEGER", true, 0},
    {"first_seen", "INTEGER", true, 0},
};
// Like ferro_revocations, but with a NOT NULL host column in fourth place; any other order makes
// tableDifference report a difference.
constexpr ColumnShape kSyncRevocationColumns[] = {
    {"ip", "TEXT", true, 1},   {"scope", "TEXT", true, 2},     {"issued", "INTEGER", true, 0},
    {"host", "TEXT", true, 0}, {"until", "INTEGER", false, 0}, {"lifted", "INTEGER", false, 0},
};
constexpr ColumnShape kSyncStateColumns[] = {
    {"key", "TEXT", true, 1},
    {"value", "", false, 0},
};
// known_ips first: it is checked on its own before a migration.
constexpr TableShape kTables[] = {
    {"known_ips", kKnownIPsColumns},           {"ferro_generation", kGenerationColumns},
    {"ferro_revocations", kRevocationColumns}, {"ferro_settings", kSettingsColumns},
    {"ferro_sync_rows", kSyncRowsColumns},     {"ferro_sync_revocations", kSyncRevocationColumns},
    {"ferro_sync_state", kSyncStateColumns},
};
// Triggers are checked by name only; their bodies are not compared.
constexpr const char* kTriggers[] = {
    "ferro_generation_after_insert",
    "ferro_generation_after_delete",
    "ferro_generation_after_update",
};

// kLayoutVersion is 2, and the two steps start from 0 and 1, so a file of any version from 0 to 2
// can be brought up to date.
constexpr Layout kCurrent{kLayoutVersion, kSteps, kTables, kTriggers};

// --- Reading a file --------------------------------------------------------------

// What decides how a file is treated.
struct FileFacts {
  // SQLite reads 0 when no application_id was ever set; refusal and inspectFile treat 0 as "not
  // claimed" rather than foreign.
  int64_t applicationId = 0;
  int64_t userVersion = 0;
  bool hasKnownIPs = false;
  bool hasSettings = false;
  // Anything but known_ips, this system's ferro_* objects and SQLite's own.
  bool othersThings = false;
  std::optional<int64_t> recordedVersion;  // settings "layout_version"

  // A file is claimed only when it carries exactly kApplicationId.
  bool claimed() const { return applicationId == kApplicationId; }
  // A claimed file's version is its user_version; an unclaimed one's is the version recorded in
  // ferro_settings, or 0 when none is. For example, an unclaimed file holding only an earlier
  // release's known_ips reads as version 0, so every step runs.
  int64_t version() const { return claimed() ? userVersion : recordedVersion.value_or(0); }
};

// Returns column 0 of the first row, or 0 when the statement yields no row.
Result<int64_t> readInt(sqlite::Conn& conn, const char* sql) {
  Result<sqlite::Stmt> stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  Result<bool> row = stmt->step();
  if (!row) return row.error();
  return *row ? stmt->columnInt64(0) : 0;
}

Result<FileFacts> readFacts(sqlite::Conn& conn) {
  FileFacts f;
  Result<int64_t> id = readInt(conn, kApplicationIdSQL);
  if (!id) return id.error();
  f.applicationId = *id;
  Result<int64_t> version = readInt(conn, kUserVersionSQL);
  if (!version) return version.error();
  f.userVersion = *version;

  Result<sqlite::Stmt> objects = conn.prepare(kSchemaObjectsSQL);
  if (!objects) return objects.error();
  // Indexes and triggers are judged by the table they belong to, so an index on known_ips does not
  // count as a foreign object.
  Status st = objects->forEachRow([&]() -> Status {
    Result<std::optional<std::string_view>> name = objects->columnText(0);
    if (!name) return name.error();
    Result<std::optional<std::string_view>> table = objects->columnText(1);
    if (!table) return table.error();
    const std::string_view n = name->value_or(""), t = table->value_or("");
    if (n == "known_ips") f.hasKnownIPs = true;
    if (n == "ferro_settings") f.hasSettings = true;
    // Any object whose table is neither known_ips nor named with the ferro_ prefix marks the file
    // as holding other things; this later decides between claiming the file and only recording its
    // version.
    if (t != "known_ips" && !t.starts_with("ferro_")) f.othersThings = true;
    return Ok();
  });
  if (!st) return st.error();

  if (f.hasSettings && !f.claimed()) {
    // A ferro_settings that does not take this statement is not ours: no
    // version is recorded there (the step that creates ours then fails).
    Result<sqlite::Stmt> stmt = conn.prepare(kGetSettingSQL);
    if (!stmt) return f;
    if (Status s = stmt->bindText(1, "layout_version"); !s) return s.error();
    Result<bool> row = stmt->step();
    if (!row) return row.error();
    // The stored value is read as an integer; if no row holds the key, recordedVersion stays
    // empty.
    if (*row) f.recordedVersion = stmt->columnInt64(0);
  }
  return f;
}

// Example: ("ip", "TEXT", true, 1) gives "ip TEXT NOT NULL (key 1)", and ("value", "", false, 0)
// gives just "value".
std::string describeColumn(std::string_view name, std::string_view type, bool notNull, int64_t pk) {
  std::string out(name);
  if (!type.empty()) out.append(" ").append(type);
  if (notNull) out += " NOT NULL";
  if (pk > 0) out += fmt::format(" (key {})", pk);
  return out;
}

// Compares the columns of `table` with `shape`; nullopt when they match,
// else what differs.  A missing table reads as having no columns.
Result<std::optional<std::string>> tableDifference(sqlite::Conn& conn, const TableShape& shape) {
  Result<sqlite::Stmt> stmt = conn.prepare(kTableColumnsSQL);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bindText(1, shape.name); !s) return s.error();
  std::string found;
  bool same = true;
  size_t i = 0;
  // Columns are compared position by position in cid order; one mismatch clears `same` for good.
  // Every found column is still described, so the message shows the whole table.
  Status st = stmt->forEachRow([&]() -> Status {
    Result<std::optional<std::string_view>> name = stmt->columnText(0);
    if (!name) return name.error();
    Result<std::optional<std::string_view>> type = stmt->columnText(1);
    if (!type) return type.error();
    const bool notNull = stmt->columnInt64(2) != 0;
    const int64_t pk = stmt->columnInt64(3);
    if (!found.empty()) found += ", ";
    found += describeColumn(name->value_or(""), type->value_or(""), notNull, pk);
    // A column beyond the declared count is a difference; too few columns show up afterwards, as i
    // below the declared count.
    if (i >= shape.columns.size()) {
      same = false;
    } else {
      const ColumnShape& c = shape.columns[i];
      same = same && name->value_or("") == c.name && type->value_or("") == c.type &&
             notNull == c.notNull && pk == c.pk;
    }
    ++i;
    return Ok();
  });
  if (!st) return st.error();
  // Example: three found columns against four declared leave i at 3, so the check fails and both
  // lists are reported.
  if (same && i == shape.columns.size()) return std::optional<std::string>();
  std::string expected;
  for (const ColumnShape& c : shape.columns) {
    if (!expected.empty()) expected += ", ";
    expected += describeColumn(c.name, c.type, c.notNull, c.pk);
  }
  if (i == 0) return std::optional<std::string>("table " + std::string(shape.name) + " is missing");
  return std::optional<std::string>(
      fmt::format("table {} has the columns ({}) instead of ({})", shape.name, found, expected));
}

// Every table and trigger of `layout`; nullopt when all are as declared.
Result<std::optional<std::string>> layoutDifference(sqlite::Conn& conn, const Layout& layout) {
  for (const TableShape& table : layout.tables) {
    Result<std::optional<std::string>> diff = tableDifference(conn, table);
    // Stops at the first read error or the first differing table, returning either as it is;
    // triggers are checked only after all tables match.
    if (!diff || *diff) return diff;
  }
  for (const char* trigger : layout.triggers) {
    // One statement per name: it is reset (and its read ended) when it goes.
    Result<sqlite::Stmt> stmt = conn.prepare(kTriggerExistsSQL);
    if (!stmt) return stmt.error();
    if (Status s = stmt->bindText(1, trigger); !s) return s.error();
    Result<bool> row = stmt->step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::string>(fmt::format("trigger {} is missing", trigger));
  }
  return std::optional<std::string>();
}

std::string newerMessage(int64_t version, const Layout& layout) {
  return fmt::format(
      "the database has layout version {}, newer than this program knows ({}); a later "
      "release of ferrowick_helper wrote it",
      version, layout.version);
}

// The cast and the {:#010x} format show the id as 0x followed by eight hex digits, whatever its
// sign as an int64.
std::string foreignMessage(int64_t applicationId) {
  return fmt::format("not a ferrowick_helper database: its application_id is {:#010x}",
                     static_cast<uint32_t>(applicationId));
}

// An upsert: a key already present has its value replaced, so running it again is harmless.
Status putSetting(sqlite::Conn& conn, const char* key, int64_t value) {
  Result<sqlite::Stmt> stmt = conn.prepare(kPutSettingSQL);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bindText(1, key); !s) return s;
  if (Status s = stmt->bindInt64(2, value); !s) return s;
  return stmt->exec();
}

// The refusals of the service: another program's identity, a newer
// layout, a known_ips of other columns.  Reads only.
Status refusal(sqlite::Conn& conn, const FileFacts& facts, const Layout& layout) {
  // Only a nonzero id other than ours is refused; an id of 0 passes.
  if (facts.applicationId != 0 && !facts.claimed()) {
    return Error(foreignMessage(facts.applicationId));
  }
  if (facts.version() > layout.version) return Error(newerMessage(facts.version(), layout));
  if (facts.hasKnownIPs) {
    // Checked before any step: a step must never build on a foreign table.
    Result<std::optional<std::string>> diff = tableDifference(conn, layout.tables.front());
    if (!diff) return diff.error();
    if (*diff) return Error(**diff);
  }
  return Ok();
}

Status migrateInTransaction(sqlite::Conn& conn, const Layout& layout, int64_t ttlSeconds) {
  Result<FileFacts> facts = readFacts(conn);
  if (!facts) return facts.error();
  if (Status st = refusal(conn, *facts, layout); !st) return st;
  const int64_t version = facts->version();

  // known_ips must exist before the steps run, because step 0 -> 1 creates triggers on it.
  if (!facts->hasKnownIPs) {
    Result<sqlite::Stmt> create = conn.prepare(kCreateTableSQL);
    if (!create) return create.error();
    if (Status s = create->exec(); !s) return s;
  }

  // Example: a version-0 file under a version-2 layout runs the step from 0 and then the step from
  // 1; a version-2 file runs none.
  for (int64_t v = version; v < layout.version; ++v) {
    const MigrationStep* step = nullptr;
    // If several steps share the same `from`, the last one listed is used.
    for (const MigrationStep& s : layout.steps) {
      if (s.from == v) step = &s;
    }
    // A gap in the step list stops the migration instead of skipping a version.
    if (step == nullptr) return Error(fmt::format("no layout step from version {}", v));
    if (Status s = conn.execScript(step->sql); !s) {
      return Error(fmt::format("layout step from version {} failed: {}", v, s.error()));
    }
  }

  // A file that holds another program's things is used but not claimed.
  if (facts->claimed() || !facts->othersThings) {
    const std::string identity = fmt::format("pragma application_id = {}; pragma user_version = {}",
                                             kApplicationId, layout.version);
    if (Status s = conn.execScript(identity); !s) return s;
  } else if (Status s = putSetting(conn, "layout_version", layout.version); !s) {
    return s;
  }

  // The result is checked inside the same transaction, so a step that produced a different shape
  // fails the whole migration.
  Result<std::optional<std::string>> diff = layoutDifference(conn, layout);
  if (!diff) return diff.error();
  if (*diff) return Error(**diff);
  // ttl_seconds is written only after the layout has matched.
  return putSetting(conn, "ttl_seconds", ttlSeconds);
}

}  // namespace

const Layout& currentLayout() { return kCurrent; }

// Performs the same reads and refusals as the migration, but creates nothing and writes nothing.
Status refuseBeforeOpening(sqlite::Conn& conn, const Layout& layout) {
  Result<FileFacts> facts = readFacts(conn);
  if (!facts) return facts.error();
  return refusal(conn, *facts, layout);
}

// Each error from migrateInTransaction is returned through sqlite::inTransaction, which holds the
// whole migration in one transaction.
Status migrateForService(sqlite::Conn& conn, const Layout& layout, int64_t ttlSeconds) {
  return sqlite::inTransaction(conn,
                               [&]() { return migrateInTransaction(conn, layout, ttlSeconds); });
}

// Always returns three findings, in the order identity, version, layout; only a read error returns
// an error instead.
Result<std::vector<Finding>> inspectFile(sqlite::Conn& conn, const Layout& layout) {
  Result<FileFacts> facts = readFacts(conn);
  if (!facts) return facts.error();
  std::vector<Finding> found;

  Finding identity{"identity", true, {}};
  if (facts->claimed()) {
    identity.detail = fmt::format("application_id {:#010x}: a ferrowick_helper database",
                                  static_cast<uint32_t>(kApplicationId));
  } else if (facts->applicationId != 0) {
    identity = {"identity", false, foreignMessage(facts->applicationId)};
  } else if (facts->recordedVersion) {
    identity.detail =
        "no application_id: shared with other programs' tables, its layout version kept in "
        "ferro_settings";
  } else {
    identity = {"identity", false,
                "no application_id: not yet taken over by ferrowick_helper (an earlier release's "
                "file, or another program's)"};
  }
  found.push_back(identity);

  const int64_t version = facts->version();
  // The version holds only when it is exactly equal to the layout's; an older file fails here
  // until the service has migrated it.
  Finding versionFinding{"version", version == layout.version,
                         fmt::format("layout version {}", version)};
  if (version > layout.version) {
    versionFinding.detail = newerMessage(version, layout);
  } else if (version < layout.version) {
    versionFinding.detail = fmt::format(
        "layout version {}, older than {}: starting ferrowick_helper brings it up to "
        "date",
        version, layout.version);
  }
  found.push_back(versionFinding);

  Finding shape{
      "layout", true,
      "every table and trigger as version " + std::to_string(layout.version) + " declares them"};
  // Without known_ips, nothing more is checked.
  if (!facts->hasKnownIPs) {
    shape = {"layout", false, "table known_ips is missing"};
  } else if (version == layout.version) {
    Result<std::optional<std::string>> diff = layoutDifference(conn, layout);
    if (!diff) return diff.error();
    if (*diff) shape = {"layout", false, **diff};
  } else {
    // An older version: only known_ips can be held against this layout.
    Result<std::optional<std::string>> diff = tableDifference(conn, layout.tables.front());
    if (!diff) return diff.error();
    if (*diff) {
      shape = {"layout", false, **diff};
    } else {
      shape.detail = "table known_ips as this system keeps it; the rest comes with the migration";
    }
  }
  found.push_back(shape);
  return found;
}

Status checkForProgram(sqlite::Conn& conn, const Layout& layout) {
  Result<std::vector<Finding>> found = inspectFile(conn, layout);
  if (!found) return found.error();
  for (const Finding& f : *found) {
    // The detail of the first failing finding becomes the error, so an identity problem is
    // reported before a version problem, and a version problem before a layout problem.
    if (!f.holds) return Error(f.detail);
  }
  return Ok();
}

}  // namespace ferro
