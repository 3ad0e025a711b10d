// The operating system's file system, the one write loop, and the error
// helper.
#include "core/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/errno_reason.h"

namespace ferro {

namespace {

// Every descriptor is opened with O_CLOEXEC so that it does not leak into a program the process
// executes; an open interrupted by a signal is retried, and the result is 0 or the errno of the
// failure, with *fd negative then.
int openRetry(const char* path, int flags, mode_t mode, int* fd) {
  do {
    *fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (*fd < 0 && errno == EINTR);
  return *fd < 0 ? errno : 0;
}

// Maps a 0 or -1 system-call result to 0 or errno; it must run straight after that call, before
// anything else can change errno.
int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

// A missing path is an answer, not a failure: ENOENT gives kMissing with err 0. Any other failed
// look keeps its errno. Under lstat a symbolic link counts as kOther, even one pointing at a
// directory.
PathKind kindOf(int rc, const struct stat& st) {
  if (rc != 0) return PathKind{FileKind::kMissing, errno == ENOENT ? 0 : errno};
  return PathKind{S_ISDIR(st.st_mode) ? FileKind::kDirectory : FileKind::kOther, 0};
}

class PosixFileSystem final : public FileSystem {
 public:
  int createExclusive(const std::string& path, unsigned mode, int* fd) override {
    return openRetry(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode, fd);
  }
  int openTruncate(const std::string& path, unsigned mode, int* fd) override {
    return openRetry(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode, fd);
  }
  // Read-only is enough to fsync a directory, which is what FileReplacement opens it for.
  int openDirectory(const std::string& path, int* fd) override {
    return openRetry(path.c_str(), O_RDONLY, 0, fd);
  }
  int openReadOnly(const std::string& path, int* fd) override {
    return openRetry(path.c_str(), O_RDONLY, 0, fd);
  }
  int changeMode(int fd, unsigned mode) override { return errnoOf(::fchmod(fd, mode)); }
  int changeModeAt(const std::string& path, unsigned mode) override {
    return errnoOf(::chmod(path.c_str(), mode));
  }

  int write(int fd, std::string_view data) override { return writeFully(fd, data); }

  int sync(int fd) override {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return errnoOf(rc);
  }

  // Linux releases the descriptor even when close reports EINTR, so that is
  // no failure and must not be retried.
  int close(int fd) override {
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

  int rename(const std::string& from, const std::string& to) override {
    return errnoOf(::rename(from.c_str(), to.c_str()));
  }
  int remove(const std::string& path) override { return errnoOf(::unlink(path.c_str())); }
  int makeDirectory(const std::string& path, unsigned mode) override {
    return errnoOf(::mkdir(path.c_str(), mode));
  }

  PathKind statKind(const std::string& path) override {
    struct stat st {};
    return kindOf(::stat(path.c_str(), &st), st);
  }
  PathKind lstatKind(const std::string& path) override {
    struct stat st {};
    return kindOf(::lstat(path.c_str(), &st), st);
  }

  // Reads through a duplicate, so that dirFd stays the caller's to close.
  int listDirectory(int dirFd, std::vector<DirEntry>* entries) override {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
    // on a duplicate. The duplicate shares the file offset, which is why each opened directory can
    // be listed only once.
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errno;
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      const int err = errno;
      ::close(dup);
      return err;
    }
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared before each
      // call, tells the two apart, so 805 returns 0 at a clean end.
      errno = 0;
      const dirent* de = ::readdir(d);
      if (de == nullptr) break;
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      // Symbolic links and every other type become kOther; DT_UNKNOWN comes from file systems that
      // leave d_type unfilled.
      DirEntry::Type type = de->d_type == DT_DIR       ? DirEntry::Type::kDirectory
                            : de->d_type == DT_UNKNOWN ? DirEntry::Type::kUnknown
                                                       : DirEntry::Type::kOther;
      entries->push_back(DirEntry{std::string(name), type});
    }
    const int err = errno;
    ::closedir(d);
    return err;
  }

  long nameMax(const std::string& dir) override { return ::pathconf(dir.c_str(), _PC_NAME_MAX); }

  // arc4random reseeds itself after fork, so a forked process never replays
  // its parent's names.
  uint32_t tempNumber() override { return ::arc4random(); }
};

}  // namespace

int writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that returns 0 for non-empty data would loop forever. A 10-byte write
    // that takes 4 bytes goes round again with the remaining 6.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

FileSystem& FileSystem::real() {
  // Built on the first call and shared by every caller until the process ends.
  static PosixFileSystem fs;
  return fs;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  // The 40 extra bytes cover ": " and a typical reason, so most messages fit without growing the
  // string.
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(errnoReason(err));
  return Error(std::move(msg), err);
}

}  // namespace ferro
