// The start-up run's extensions of the start timeout and its status line.
#include "service/startup_progress.h"

#include <fmt/format.h>

#include "service/notify.h"

namespace ferro {

namespace {

constexpr auto kStatusEvery = std::chrono::seconds(1);

}  // namespace

std::string StartupProgress::statusLine(std::size_t done, std::size_t total) {
  return fmt::format("STATUS=publishing at start-up: {} of {} scope files written", done, total);
}

void StartupProgress::progress(std::size_t done, std::size_t total) {
  const SteadyTime now = env_.steadyNow();
  // Half of the extension: the manager's time left never falls below the
  // other half while scopes keep being written.
  if (!nextExtension_ || now >= *nextExtension_) {
    nextExtension_ = now + extension_ / 2;
    nextStatus_ = now + kStatusEvery;
    shownDone_ = done;
    notify(fmt::format("EXTEND_TIMEOUT_USEC={}\n{}", extension_.count(), statusLine(done, total)));
    return;
  }
  // The end of the run is shown at once, unless it is what is shown.
  if (now >= nextStatus_ || (done == total && shownDone_ != done)) {
    nextStatus_ = now + kStatusEvery;
    shownDone_ = done;
    notify(statusLine(done, total));
  }
}

}  // namespace ferro
