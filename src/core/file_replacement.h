// A new file that replaces TARGET in one step, or not at all.
//
// The content goes to a temporary file beside TARGET, created exclusively
// with mode 0600 (less the umask) and given its final mode at once, before
// anyone can see it under TARGET's name.  commit() flushes it, renames it over
// TARGET and flushes the directory, so that TARGET is always either its old
// content or the complete new one, also across a crash.  Until commit() has
// renamed it TARGET is untouched; on every other way out (a failed step, or
// the replacement dropped uncommitted) the temporary file is removed,
// together with the companions named by alsoRemove().
//
// Every call goes through the FileSystem given at creation, which must
// outlive the replacement.  Failures read "<op> <path>: <reason>" and keep
// the errno (file_system.h).  One replacement is used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace ferro {

class FileSystem;

class FileReplacement {
 public:
  // Names the temporary file "<dir>/<random number>.tmp"; `dir` is TARGET's
  // directory as the caller names it, and it is the one flushed after the
  // rename.  A failed create reads "open <temp>: <reason>"; when 10,000
  // drawn names are all taken, "createtemp <dir>/*.tmp: file already exists"
  // (EEXIST).  A directory in place of TARGET is refused at the rename as
  // "file exists" (EEXIST), whatever the system would report.
  static Result<FileReplacement> numbered(FileSystem& fs, std::string dir, std::string target,
                                          unsigned mode);

  // Names the temporary file "<TARGET>.tmp-XXXXXX" (six letters or digits);
  // TARGET's parent directory ("." when it names none) is flushed after the
  // rename.  A failed create reads "open <TARGET>.tmp-*: <reason>".  The
  // rename's failures carry the system's reason.
  static Result<FileReplacement> besideTarget(FileSystem& fs, std::string target, unsigned mode);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  const std::string& tempPath() const { return temp_; }

  // Files "<temp><suffix>" that another writer of the temporary file (such
  // as SQLite with its "-journal") may leave beside it: removed with it.
  void alsoRemove(std::vector<std::string> suffixes) { companions_ = std::move(suffixes); }

  // Appends data to the temporary file with one write call (more only when
  // the system writes short), through the descriptor held since creation.
  // Not after closeTemp().
  Status append(std::string_view data);

  // Closes the temporary file's descriptor now, so that another opener
  // (SQLite) holds the only ones: POSIX locks on a file are dropped when any
  // descriptor of it in the process is closed.  commit() opens it again.
  Status closeTemp();

  // Flushes the temporary file, closes it (a file system may report a failed
  // write only there), renames it over TARGET and flushes the directory.
  // A failure before the rename leaves TARGET as it was and removes the
  // temporary file; once the rename is done the temporary path is TARGET's
  // and nothing is removed any more, even when the directory flush fails.
  // Called once.
  Status commit();

 private:
  FileReplacement(FileSystem& fs, std::string dir, std::string target, std::string temp, int fd,
                  bool refuseDirectory)
      : fs_(&fs),
        dir_(std::move(dir)),
        target_(std::move(target)),
        temp_(std::move(temp)),
        fd_(fd),
        refuseDirectory_(refuseDirectory) {}
  Status setMode(unsigned mode);
  Status replace();  // commit()'s steps
  void discard();

  FileSystem* fs_;
  std::string dir_;
  std::string target_;
  std::string temp_;  // empty once renamed or moved from
  int fd_;            // the temporary file's descriptor, or -1
  bool refuseDirectory_;
  std::vector<std::string> companions_;
};

}  // namespace ferro
