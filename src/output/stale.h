// Stale file cleaning: the scope files of scopes that have gone are emptied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/status.h"

namespace ferro {

// Empties (truncates, mode 0644) every non-directory entry "<name>.json" of
// dir whose <name> is not in scopes, in byte order of the entry names.  Stops
// at the first entry that cannot be opened:
// "error cleaning stale file NAME: open PATH: reason", that open error kept as
// the cause.
// Every file-system call goes through env's file system.
Status cleanStale(const std::string& dir, const std::vector<std::string_view>& scopes,
                  Env& env = Env::real());

}  // namespace ferro
