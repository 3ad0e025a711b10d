// The progress line of a long copy, on a terminal only.
#include "admin/terminal_progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "core/file_system.h"

namespace ferro::admin {

TerminalProgress::TerminalProgress(int fd, std::string what)
    : fd_(fd), terminal_(::isatty(fd) == 1), what_(std::move(what)) {}

void TerminalProgress::pages(int copied, int total) {
  if (!terminal_ || total <= 0) return;
  // "\r" goes back to the start of the line and "\x1b[K" clears what a
  // longer earlier text left; one write per update.
  const long percent = static_cast<long>(copied) * 100 / total;
  const std::string text =
      fmt::format("\r{}: {} of {} pages copied ({}%)\x1b[K", what_, copied, total, percent);
  (void)writeFully(fd_, text);  // a lost update is no failure of the copy
  open_ = true;
}

void TerminalProgress::end() {
  if (!open_) return;
  (void)writeFully(fd_, "\n");
  open_ = false;
}

}  // namespace ferro::admin
