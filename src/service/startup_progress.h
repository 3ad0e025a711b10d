// What the service manager hears while the start-up publishing run lasts:
// more time to start (EXTEND_TIMEOUT_USEC), and how far the run has got
// (STATUS=).
//
// The run writes every scope file, two syncs each, before the service
// listens and before READY=1; with thousands of scopes on a loaded host it
// outlasts any fixed start timeout.  So each time a scope file is written,
// progress() asks for kStartExtension more when half of the last extension
// has passed: a run that goes on, however long, is never killed, while a
// run that hangs (a scope that never gets written) stops the extensions and
// is killed one extension after the last one.  The status line tells
// "N of M scope files written", at most once a second.
//
// Without NOTIFY_SOCKET nothing is sent (notify.h).  The times come from
// env's monotonic clock.  progress() is meant for one thread (the main
// thread's run).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/env.h"

namespace ferro {

// Long enough for the largest single scope file that a slow disk writes
// (a scope of ten million addresses takes about 25 s), short enough that a
// hung run is killed within minutes.
constexpr std::chrono::microseconds kStartExtension = std::chrono::seconds(90);

class StartupProgress {
 public:
  explicit StartupProgress(Env& env = Env::real(),
                           std::chrono::microseconds extension = kStartExtension)
      : env_(env), extension_(extension) {}

  // `done` of `total` scopes are written (0 of total when the run starts).
  void progress(std::size_t done, std::size_t total);

  // "STATUS=..." for that point of the run.
  static std::string statusLine(std::size_t done, std::size_t total);

 private:
  Env& env_;
  const std::chrono::microseconds extension_;
  std::optional<SteadyTime> nextExtension_;  // none sent yet while unset
  SteadyTime nextStatus_{};
  std::optional<std::size_t> shownDone_;  // the count of the last status sent
};

}  // namespace ferro
