// Replacing a file atomically: a temporary file beside it, flushed, renamed
// over it, the directory flushed.
#include "admin/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "core/file_system.h"

namespace ferro::admin {

namespace {

constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

// Descriptors are owned by handles that close them through the real file
// system, so that no way out of a function leaves one open.
FileHandle ownFd(int fd) { return FileHandle(FileSystem::real(), fd); }

// Flushes the file or directory at path to disk.
Status syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  FileHandle file = ownFd(fd);
  if (const int err = FileSystem::real().sync(fd); err != 0) return pathError("sync", path, err);
  if (const int err = file.close(); err != 0) return pathError("close", path, err);
  return Ok();
}

}  // namespace

Result<FileReplacement> FileReplacement::create(const std::string& target) {
  std::string temp = target + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return pathError("open", target + ".tmp-*", errno);
  FileReplacement file(target, temp);
  if (const int err = ownFd(fd).close(); err != 0) return pathError("close", temp, err);
  return file;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
  if (temp_.empty()) return;
  FileSystem& fs = FileSystem::real();
  (void)fs.remove(temp_);
  for (const char* suffix : kCompanions) (void)fs.remove(temp_ + suffix);
  temp_.clear();
}

Status FileReplacement::write(std::string_view data) {
  int fd = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return pathError("open", temp_, errno);
  FileHandle file = ownFd(fd);
  if (const int err = FileSystem::real().write(fd, data); err != 0) return pathError("write", temp_, err);
  if (const int err = file.close(); err != 0) return pathError("close", temp_, err);
  return Ok();
}

Status FileReplacement::commit(unsigned mode) {
  // The mode is set explicitly: the umask of whoever runs the tool must not
  // decide whether a collector can read the file.
  FileSystem& fs = FileSystem::real();
  if (const int err = fs.changeModeAt(temp_, mode); err != 0) return pathError("chmod", temp_, err);
  if (Status s = syncPath(temp_, O_RDONLY); !s) return s;
  if (const int err = fs.rename(temp_, target_); err != 0) return pathError("rename " + temp_, target_, err);
  temp_.clear();
  // The rename is durable only once the directory itself is flushed.
  const std::filesystem::path parent = std::filesystem::path(target_).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  return syncPath(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace ferro::admin
