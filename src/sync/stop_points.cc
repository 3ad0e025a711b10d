// Stop points for the tests that kill the companion at every step.
#include "sync/stop_points.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ferro::sync {

StopPoints StopPoints::fromEnvironment() {
  StopPoints p;
  const char* v = std::getenv("FERRO_SYNC_STOP_AT");
  if (v == nullptr || *v == '\0') return p;
  std::string text = v;
  if (auto colon = text.find(':'); colon != std::string::npos) {
    p.count_ = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (p.count_ < 1) p.count_ = 1;
    text.resize(colon);
  }
  p.step_ = text;
  const char* how = std::getenv("FERRO_SYNC_STOP_HOW");
  p.pause_ = how != nullptr && std::strcmp(how, "pause") == 0;
  return p;
}

void StopPoints::reached(const char* step) {
  if (step_.empty() || step_ != step) return;
  if (++seen_ < count_) return;
  if (pause_) {
    ::raise(SIGSTOP);
    return;
  }
  // No clean-up of any kind: this stands for a crash or a power cut.
  ::kill(::getpid(), SIGKILL);
}

}  // namespace ferro::sync
