// The layout of the database file: what this system keeps in it, which
// version of that layout a file has, how the service brings an older file up
// to date, and the checks every program makes before it uses a file.
//
// A file of this system carries SQLite's application_id kApplicationId and,
// as user_version, its layout version.  Every table and trigger of the file,
// also those that later programs of this system add, is declared here, in
// one list of migration steps: step N takes a file from version N to N + 1.
// Only the service migrates (migrateForService, in one transaction at
// start); the other programs check (checkForProgram) and refuse a version
// they do not know.
//
// A file without this system's identity is one of three kinds:
// - empty, or holding only a table known_ips of an earlier release: it is
//   taken over; the steps run from version 0 and the identity is set;
// - holding other things too (another program's tables) but no table
//   known_ips, or a known_ips beside them: used as earlier releases did (the
//   table is created), but not claimed: application_id and user_version
//   stay as they are, and the layout version is kept in the settings table
//   under "layout_version" instead;
// - with another program's application_id: refused.
// A file whose table known_ips has other columns than this system's, or
// whose layout version is newer than the program knows, is refused too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"

namespace ferro {

namespace sqlite {
class Conn;
}

// "FRWI" in the database header.
inline constexpr int64_t kApplicationId = 0x46525749;
// The layout this build reads and writes.
inline constexpr int64_t kLayoutVersion = 2;

// One column as SQLite's table_info reports it.
struct ColumnShape {
  const char* name;
  const char* type;
  bool notNull;
  int pk;  // position in the primary key, 0 when not part of it
};

struct TableShape {
  const char* name;
  std::span<const ColumnShape> columns;
};

// The statements that take a file from version `from` to `from + 1`; run
// once, in the service's migration transaction.
struct MigrationStep {
  int64_t from;
  const char* sql;
};

// A layout: its version, the steps that reach it from version 0, and what a
// file of that version holds (tables with their columns, and the names of
// the triggers).  Tests make up layouts of their own.
struct Layout {
  int64_t version;
  std::span<const MigrationStep> steps;
  std::span<const TableShape> tables;
  std::span<const char* const> triggers;
};

const Layout& currentLayout();

// What a check found: one line per aspect ("identity", "version",
// "layout"), whether it holds, and in words what was seen.
struct Finding {
  std::string aspect;
  bool holds = false;
  std::string detail;
};

// Brings the file open on `conn` (a writer connection, in autocommit mode)
// to `layout`, in one transaction: creates the table known_ips if missing,
// runs the missing steps, sets or records the version, checks the result,
// and records `ttlSeconds` under "ttl_seconds" in the settings.  A refused
// file is left unchanged and gets an error saying why.
Status migrateForService(sqlite::Conn& conn, const Layout& layout, int64_t ttlSeconds);

// The refusals of migrateForService alone, on a read-only connection: the
// service makes them before its first writer connection switches the file
// to WAL mode, so that a refused file is left byte for byte as it was.
Status refuseBeforeOpening(sqlite::Conn& conn, const Layout& layout);

// The checks of a program that uses a file but does not migrate it: the
// identity, a version equal to `layout`'s (an older one asks for the
// service to be started first), and the tables and triggers.  Reads only.
Status checkForProgram(sqlite::Conn& conn, const Layout& layout);

// The same checks, each reported, also those that hold (for `check`).
Result<std::vector<Finding>> inspectFile(sqlite::Conn& conn, const Layout& layout);

}  // namespace ferro
