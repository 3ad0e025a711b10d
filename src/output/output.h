// Whitelist output: one scope file "<scope>.json" per scope in the output
// directory, each replaced atomically (temporary file, fsync, rename, fsync of
// the directory), one compact JSON object per address and line; then the
// scope files of scopes that have gone are emptied (cleanStale).
//
// WriteAll holds a lock for the whole run, so runs never overlap.  Failures are
// returned, never logged (but a skipped scope gets a WARN line).  File-system
// errors read "<op> <path>: <reason>" with the system's lower-case reason and
// keep the errno.
//
// Readers rely on: a scope file is always either its complete previous or its
// complete new content (a new inode per run), mode 0644, every line ending in
// "\n"; a stale scope file is emptied in place, never deleted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/mutex.h"
#include "core/status.h"

namespace ferro {

class Store;

// What a successful run wrote: the scope files with their addresses.
struct PublishCounts {
  std::size_t scopes = 0;
  std::size_t addresses = 0;
};

// Told how far a run has got: `done` of `total` scopes handled (written or
// skipped), first with 0 when the writing starts, then after each scope.
using PublishProgress = std::function<void(std::size_t done, std::size_t total)>;

class OutputWriter {
 public:
  // Writes into dir (as configured, never empty) through env's file system;
  // env must outlive the writer.
  explicit OutputWriter(std::string dir, Env& env = Env::real());

  const std::string& dir() const { return dir_; }

  // One run: reads the store once, creates the directory (with parents),
  // sets its mode to 0755, writes every scope in byte order, then empties
  // the stale scope files.  A scope whose name cannot be a file name in dir
  // (contains "/" or NUL, or is too long) is skipped with a WARN line.  The
  // first failing scope stops the writing; cleaning runs all the same, and
  // the scope's error wins over the cleaning's.  `counts`, when given, is
  // set on success; `progress`, when given, hears of each scope.
  Status WriteAll(Store& store, PublishCounts* counts = nullptr,
                  const PublishProgress& progress = nullptr);

 private:
  friend class OutputWriterTestPeer;

  const std::string dir_;
  Env& env_;  // every file-system call of a run goes through its fileSystem()
  Mutex mu_;  // held for a whole run
};

// One line of a scope file, line feed included:
// {"pattern":"<pattern, JSON- and HTML-escaped>","tag":"known","type":"equals"}
std::string whitelistLine(std::string_view pattern);
// The same line appended to `out`.
void appendWhitelistLine(std::string& out, std::string_view pattern);

// Appends `text` as the inside of a JSON string, escaped as in the scope
// files (HTML-safe; each byte that is not valid UTF-8 becomes \ufffd).
void appendJSONEscaped(std::string& out, std::string_view text);

}  // namespace ferro
