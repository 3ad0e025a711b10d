// File-system access, the owner of its descriptors, and the error helper
// its callers share.
//
// Every file-system call of the output writer, the stale cleaning and the
// admin tool goes through a FileSystem (the one Env hands out, core/env.h),
// so that a fake can fail any one of them or drop what was never flushed.
// The operations are thin: each returns 0 or the errno of its failure (an
// interrupted call is retried inside; close counts it as done) and leaves the
// wording of errors to the caller, which reports them as
// "<op> <path>: <reason>" with the system's lower-case reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace ferro {

// What a path names.
enum class FileKind { kMissing, kDirectory, kOther };

// The answer of statKind and lstatKind: `kind` when err is 0 (kMissing when
// nothing is there), else the errno of the failed look, with kind kMissing.
struct PathKind {
  FileKind kind = FileKind::kMissing;
  int err = 0;
};

struct DirEntry {
  enum class Type { kUnknown, kDirectory, kOther };
  std::string name;
  Type type;  // the entry's own type (links not followed), if the listing says
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Open files and directories are plain descriptors (>= 0) that the caller
  // closes with close(), usually through a FileHandle.  On failure *fd is
  // not to be used.
  virtual int createExclusive(const std::string& path, unsigned mode,
                              int* fd) = 0;  // O_RDWR|O_CREAT|O_EXCL
  virtual int openTruncate(const std::string& path, unsigned mode,
                           int* fd) = 0;                            // O_RDWR|O_CREAT|O_TRUNC
  virtual int openDirectory(const std::string& path, int* fd) = 0;  // O_RDONLY
  virtual int openReadOnly(const std::string& path, int* fd) = 0;   // O_RDONLY, a file
  virtual int changeMode(int fd, unsigned mode) = 0;
  virtual int changeModeAt(const std::string& path, unsigned mode) = 0;  // links followed
  // All of data; one write(2) call unless the system writes short.
  virtual int write(int fd, std::string_view data) = 0;
  virtual int sync(int fd) = 0;
  // The descriptor is released even when this fails, so it is never retried.
  virtual int close(int fd) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& path) = 0;
  virtual int makeDirectory(const std::string& path, unsigned mode) = 0;
  // What path names, links followed (stat).
  virtual PathKind statKind(const std::string& path) = 0;
  // What the entry path itself is, a link not followed (lstat).
  virtual PathKind lstatKind(const std::string& path) = 0;
  // Every entry of the open directory dirFd but "." and "..", in no order.
  // dirFd stays open.  The listing moves the descriptor's position, so each
  // opened directory is listed once.
  virtual int listDirectory(int dirFd, std::vector<DirEntry>* entries) = 0;

  // The longest file name the directory allows, or -1 when unknown.
  virtual long nameMax(const std::string& dir) = 0;
  // A random number for a temporary file name.
  virtual uint32_t tempNumber() = 0;

  // The operating system's file system, shared by every caller.
  static FileSystem& real();
};

// Writes all of data to fd, retrying after a signal and after a short write:
// 0, or the errno of the failed write (EIO when the system wrote nothing).
int writeFully(int fd, std::string_view data);

// Owns one descriptor opened through fs and closes it through fs, so that a
// fault-injecting or in-memory file system sees every close.  Going out of
// scope closes quietly: that is for the ways out on which a close failure
// changes nothing.  Where the close's result matters (after writing a file
// that is to be published) the caller calls close() and checks it.
class FileHandle {
 public:
  FileHandle(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) (void)fs_.close(fd_);
  }

  int fd() const { return fd_; }

  // Closes now: 0 or the errno of the failed close.  The descriptor is gone
  // either way, so the destructor does nothing more.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fs_.close(fd);
  }

 private:
  FileSystem& fs_;
  int fd_;
};

// Error("<op> <path>: <reason>", err).
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace ferro
