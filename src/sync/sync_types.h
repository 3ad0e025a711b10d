// The values the companion moves between the local file and the shared
// database: the store's own types (store/sync_table.h), under the names the
// companion's code uses.
#pragma once

#include "store/sync_table.h"

namespace ferro::sync {

using Row = SyncEntry;
using Revocation = SyncRevocation;
// Where the last pull stopped: the snapshot it read under, and the server
// that snapshot belongs to.  A snapshot means nothing on another server (a
// restore, a new cluster) or timeline: the next pull then reads everything.
using PullPosition = SyncPosition;

}  // namespace ferro::sync
