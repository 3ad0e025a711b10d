// File systems for the fault tests of the whitelist output.
//
// FaultInjector wraps another FileSystem, numbers every operation it passes
// on (1, 2, ...) and can fail the N-th with a chosen errno, or stop the run
// after the N-th as a power cut would: every later operation fails with EIO
// and has no effect.  It draws temporary-file numbers 1, 2, 3, ... (or one
// fixed number) so that runs are repeatable.
//
// MemFileSystem keeps a tree of files and directories in memory, each with a
// live and a durable state.  A file's sync makes its data and mode durable; a
// directory's sync makes its entries (creates, renames, removals) and mode
// durable; nothing else does.  powerLoss() throws away everything volatile.
// Its listings report no entry types, so that readers must ask about each entry.
// No symbolic links.
//
// FileSystemEnv hands either to what takes an Env.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/file_system.h"

namespace ferro::testing_output {

// The real Env but for its file system, which is `fs` (a FaultInjector or a
// MemFileSystem), handed to the output writer and the cleaning.
class FileSystemEnv final : public Env {
 public:
  explicit FileSystemEnv(FileSystem& fs) : fs_(fs) {}
  FileSystem& fileSystem() override { return fs_; }

 private:
  FileSystem& fs_;
};

class FaultInjector final : public FileSystem {
 public:
  struct Op {
    std::string kind;  // the FileSystem operation's name
    std::string path;  // the path, or the path the descriptor was opened with
    bool failed;       // the operation returned an error (injected or not)
  };

  explicit FaultInjector(FileSystem& inner) : inner_(inner) {}

  void failAt(long n, int err) { failAt_ = n, failErrno_ = err; }
  void stopAfter(long n) { stopAfter_ = n; }
  void fixTempNumber(uint32_t n) { fixedTempNumber_ = n; }
  const std::vector<Op>& trace() const { return trace_; }

  int createExclusive(const std::string& path, unsigned mode, int* fd) override;
  int openTruncate(const std::string& path, unsigned mode, int* fd) override;
  int openDirectory(const std::string& path, int* fd) override;
  int openReadOnly(const std::string& path, int* fd) override;
  int changeMode(int fd, unsigned mode) override;
  int changeModeAt(const std::string& path, unsigned mode) override;
  int write(int fd, std::string_view data) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int makeDirectory(const std::string& path, unsigned mode) override;
  PathKind statKind(const std::string& path) override;
  PathKind lstatKind(const std::string& path) override;
  int listDirectory(int dirFd, std::vector<DirEntry>* entries) override;
  long nameMax(const std::string& dir) override { return inner_.nameMax(dir); }
  uint32_t tempNumber() override { return fixedTempNumber_ ? *fixedTempNumber_ : ++tempNumber_; }

 private:
  // Numbers one operation: the injected errno, or 0 to pass it on.
  int enter(const char* kind, const std::string& path);
  int leave(int err);
  std::string pathOf(int fd) const;

  FileSystem& inner_;
  long failAt_ = 0;
  int failErrno_ = 0;
  long stopAfter_ = 0;
  std::vector<Op> trace_;
  std::map<int, std::string> open_;  // descriptor -> path
  uint32_t tempNumber_ = 0;
  std::optional<uint32_t> fixedTempNumber_;
};

class MemFileSystem final : public FileSystem {
 public:
  MemFileSystem();

  // Set-up and inspection; durable at once, not counted as operations.
  void putDirectory(const std::string& path, unsigned mode = 0755);
  void putFile(const std::string& path, const std::string& content, unsigned mode = 0644);
  std::optional<std::string> read(const std::string& path) const;  // live content
  std::optional<unsigned> modeOf(const std::string& path) const;
  std::vector<std::string> names(const std::string& dir) const;  // live, sorted
  int openCount() const { return static_cast<int>(handles_.size()); }
  // Live state := durable state; every descriptor is gone.
  void powerLoss();

  int createExclusive(const std::string& path, unsigned mode, int* fd) override;
  int openTruncate(const std::string& path, unsigned mode, int* fd) override;
  int openDirectory(const std::string& path, int* fd) override;
  int openReadOnly(const std::string& path, int* fd) override;
  int changeMode(int fd, unsigned mode) override;
  int changeModeAt(const std::string& path, unsigned mode) override;
  int write(int fd, std::string_view data) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int makeDirectory(const std::string& path, unsigned mode) override;
  PathKind statKind(const std::string& path) override;
  PathKind lstatKind(const std::string& path) override { return statKind(path); }
  int listDirectory(int dirFd, std::vector<DirEntry>* entries) override;
  long nameMax(const std::string&) override { return 255; }
  uint32_t tempNumber() override { return ++tempNumber_; }

 private:
  struct Inode {
    bool isDir = false;
    unsigned mode = 0, durableMode = 0;
    std::string data, durableData;                      // files
    std::map<std::string, int> entries, durableEntries;  // directories
  };
  struct Handle {
    int inode;
    size_t offset;
  };

  // The inode at path, or -errno.
  int lookup(const std::string& path) const;
  // The directory that would hold path and the last element, or -errno.
  int parentOf(const std::string& path, std::string* name) const;
  int newInode(bool isDir, unsigned mode);
  int open(int inode, int* fd);

  std::vector<Inode> inodes_;  // never freed: a replaced file may come back
  std::map<int, Handle> handles_;
  int nextFd_ = 3;
  uint32_t tempNumber_ = 0;
};

}  // namespace ferro::testing_output
