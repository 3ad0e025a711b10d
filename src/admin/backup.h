// backup FILE: an online, consistent copy of the database.
//
// SQLite's backup API copies every page in one step, that is within one
// read transaction of the source: the copy is the database as of one
// commit, and in WAL mode the service's writes go on meanwhile (a write
// lock is never taken on the source).  The copy goes to a temporary file
// beside FILE, is turned into a self-contained file (rollback journal, no
// "-wal" to go with it), must pass "pragma integrity_check", and only then
// is renamed over FILE (core/file_replacement.h), with mode 0600 as it holds the
// whole database.  A FILE that is the database itself or one of its "-wal"
// and "-shm" files is refused before anything is written.
#pragma once

#include <string>

#include "core/status.h"

namespace ferro::sqlite {
class Database;
}

namespace ferro::admin {

Status backupDatabase(sqlite::Database& db, const std::string& target);

}  // namespace ferro::admin
