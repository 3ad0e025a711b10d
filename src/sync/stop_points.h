// Stop points: named steps of an exchange where a test can make the
// process die at once (SIGKILL), to show that nothing is lost whatever the
// instant.  Set FERRO_SYNC_STOP_AT=STEP, or STEP:N for the Nth time the step
// is reached (from 1).  Without the variable every step is a no-op.  With
// FERRO_SYNC_STOP_HOW=pause the process stops itself (SIGSTOP) there instead
// of dying, so that a test can commit something at that instant and let it
// go on with SIGCONT.
//
// Steps, in the order of an exchange:
//   connected        connected, shared layout and TTL checked; before LISTEN
//   listening        after LISTEN, before the catch-up pull
//   pull-snapshot    the pull's snapshot taken, rows not yet read
//   pull-read        shared rows read, nothing written here yet
//   pull-batch       a local apply transaction committed, not the last one
//   pull-done        the last one (with the pull position) committed
//   revoke-sent      shared revocation records written, not yet committed
//   revoke-committed committed, local record not yet written
//   push-read        local changes read, shared upsert not yet sent
//   push-sent        shared upserts ran, not yet committed
//   push-committed   shared COMMIT done, local record not yet written
//   push-recorded    local record committed
//   expiry-deleted   one shared expiry batch deleted, not yet committed
#pragma once

#include <string>

namespace ferro::sync {

class StopPoints {
 public:
  // Reads FERRO_SYNC_STOP_AT ("" or unset: none).
  static StopPoints fromEnvironment();
  // Kills (or pauses) the process when `step` is the one asked for, reached
  // the asked number of times.
  void reached(const char* step);
  bool armed() const { return !step_.empty(); }
  const std::string& step() const { return step_; }

 private:
  std::string step_;
  long count_ = 1;
  long seen_ = 0;
  bool pause_ = false;
};

}  // namespace ferro::sync
