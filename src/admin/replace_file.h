// A new file that replaces FILE in one step, or not at all.
//
// The content goes to a temporary file beside FILE, "<FILE>.tmp-XXXXXX",
// created exclusively (mode 0600).  commit() gives it its final mode,
// flushes it to disk, renames it over FILE and flushes the directory, so
// that FILE is always either its old content or the complete new one, also
// across a crash.  Until commit() has renamed it FILE is untouched; on every
// other way out the temporary file is removed, together with the companion
// files SQLite may have left beside it ("-journal", "-wal", "-shm").
//
// No descriptor of the temporary file is kept open between calls: SQLite's
// POSIX locks on it would be dropped by closing any other descriptor of it.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace ferro::admin {

class FileReplacement {
 public:
  static Result<FileReplacement> create(const std::string& target);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  const std::string& tempPath() const { return temp_; }
  // Writes `data` as the whole content of the temporary file.
  Status write(std::string_view data);
  Status commit(unsigned mode);

 private:
  FileReplacement(std::string target, std::string temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}
  void discard();

  std::string target_;
  std::string temp_;  // empty once committed or moved from
};

}  // namespace ferro::admin
