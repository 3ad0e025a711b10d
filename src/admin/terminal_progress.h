// How far a long copy has got, for an operator who watches it on a
// terminal: one line on standard error, rewritten in place after each step,
//   "backup: 2048 of 10240 pages copied (20%)"
// and ended by a line feed.  When standard error is not a terminal (a
// timer's job, a pipe, a file) nothing at all is written, so logs and
// scripts see exactly what they saw before.
#pragma once

#include <string>

namespace ferro::admin {

class TerminalProgress {
 public:
  // Shows only when `fd` is a terminal.  `what` names the job ("backup").
  TerminalProgress(int fd, std::string what);
  ~TerminalProgress() { end(); }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // `copied` of `total` pages are copied.
  void pages(int copied, int total);
  // Ends the line, if one was begun (before a message follows it).
  void end();

 private:
  const int fd_;
  const bool terminal_;
  const std::string what_;
  bool open_ = false;  // a line is shown and not yet ended
};

}  // namespace ferro::admin
