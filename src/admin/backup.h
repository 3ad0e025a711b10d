// backup FILE: an online, consistent copy of the database.
//
// The copy (KnownIPTable::backupTo: one snapshot, self-contained, checked)
// goes to a temporary file beside FILE and only then is renamed over FILE
// (core/file_replacement.h), with mode 0600 as it holds the whole database.  A FILE
// that is the database itself or one of its "-wal" and "-shm" files is
// refused before anything is written.
#pragma once

#include <functional>
#include <string>

#include "core/status.h"

namespace ferro {
class KnownIPTable;
}

namespace ferro::admin {

// `progress` hears the pages copied after each step of the copy.
Status backupDatabase(KnownIPTable& table, const std::string& target,
                      const std::function<void(int copied, int total)>& progress = nullptr);

}  // namespace ferro::admin
