// The values the companion moves between the local file and the shared
// database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ferro::sync {

// One entry of known_ips, with its times in Unix seconds.
struct Row {
  std::string ip;
  std::string scope;
  int64_t lastSeen = 0;
  int64_t firstSeen = 0;
};

// One revocation record: `scope` '' for every scope, `until` unset for
// "until lifted", `lifted` set once lifted; `host` issued its latest action.
struct Revocation {
  std::string ip;
  std::string scope;
  int64_t issued = 0;
  std::string host;
  std::optional<int64_t> until;
  std::optional<int64_t> lifted;
};

// Where the last pull stopped: the snapshot it read under, and the server
// that snapshot belongs to.  A snapshot means nothing on another server (a
// restore, a new cluster) or timeline: the next pull then reads everything.
struct PullPosition {
  std::string snapshot;
  std::string systemId;
  int64_t timeline = 0;
};

}  // namespace ferro::sync
