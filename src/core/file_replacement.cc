// Replacing a file atomically: a temporary file beside it, flushed, renamed
// over it, the directory flushed.
#include "core/file_replacement.h"

#include <cerrno>
#include <cstdint>

#include "core/file_system.h"

namespace ferro {

namespace {

constexpr int kTempNameTries = 10000;

// Six letters or digits from n: 62^6 > 2^32, so every n gives its own name.
std::string sixCharacters(uint32_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(6, 'A');
  for (char& c : out) {
    c = kAlphabet[n % kAlphabet.size()];
    n /= static_cast<uint32_t>(kAlphabet.size());
  }
  return out;
}

// The directory that holds target, as a path to open.
std::string parentOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return target.substr(0, slash);
}

}  // namespace

Result<FileReplacement> FileReplacement::numbered(FileSystem& fs, std::string dir,
                                                  std::string target, unsigned mode) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string temp = prefix + std::to_string(fs.tempNumber()) + ".tmp";
    int fd = -1;
    if (const int err = fs.createExclusive(temp, 0600, &fd); err != 0) {
      if (err == EEXIST) continue;
      return pathError("open", temp, err);
    }
    FileReplacement file(fs, std::move(dir), std::move(target), std::move(temp), fd, true);
    if (Status st = file.setMode(mode); !st) return st.error();
    return file;
  }
  return Error("createtemp " + prefix + "*.tmp: file already exists", EEXIST);
}

Result<FileReplacement> FileReplacement::besideTarget(FileSystem& fs, std::string target,
                                                      unsigned mode) {
  int err = EEXIST;
  for (int i = 0; i < kTempNameTries && err == EEXIST; ++i) {
    std::string temp = target + ".tmp-" + sixCharacters(fs.tempNumber());
    int fd = -1;
    err = fs.createExclusive(temp, 0600, &fd);
    if (err != 0) continue;
    std::string dir = parentOf(target);
    FileReplacement file(fs, std::move(dir), std::move(target), std::move(temp), fd, false);
    if (Status st = file.setMode(mode); !st) return st.error();
    return file;
  }
  return pathError("open", target + ".tmp-*", err);
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fs_(other.fs_),
      dir_(std::move(other.dir_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      refuseDirectory_(other.refuseDirectory_),
      companions_(std::move(other.companions_)) {
  other.temp_.clear();
  other.fd_ = -1;
}

FileReplacement::~FileReplacement() { discard(); }

// The descriptor goes first, so that nothing is left open of a path that is
// removed.
void FileReplacement::discard() {
  if (fd_ >= 0) (void)fs_->close(fd_);
  fd_ = -1;
  if (temp_.empty()) return;
  (void)fs_->remove(temp_);
  for (const std::string& suffix : companions_) (void)fs_->remove(temp_ + suffix);
  temp_.clear();
}

// The mode is set explicitly: the umask of whoever runs the system must not
// decide whether a reader can open the file.
Status FileReplacement::setMode(unsigned mode) {
  if (const int err = fs_->changeMode(fd_, mode); err != 0) return pathError("chmod", temp_, err);
  return Ok();
}

Status FileReplacement::append(std::string_view data) {
  if (const int err = fs_->write(fd_, data); err != 0) return pathError("write", temp_, err);
  return Ok();
}

Status FileReplacement::closeTemp() {
  FileHandle file(*fs_, fd_);
  fd_ = -1;
  if (const int err = file.close(); err != 0) return pathError("close", temp_, err);
  return Ok();
}

Status FileReplacement::commit() {
  Status st = replace();
  if (!st) discard();
  return st;
}

Status FileReplacement::replace() {
  if (fd_ < 0) {
    if (const int err = fs_->openReadOnly(temp_, &fd_); err != 0) {
      fd_ = -1;
      return pathError("open", temp_, err);
    }
  }
  if (const int err = fs_->sync(fd_); err != 0) return pathError("sync", temp_, err);
  // Some file systems (NFS) report a failed write only at close: such a file
  // is not published.
  if (Status st = closeTemp(); !st) return st;

  const std::string renameOp = "rename " + temp_;
  if (refuseDirectory_) {
    // The same reason whatever the system would report (EISDIR, ENOTEMPTY, ...).
    if (fs_->lstatKind(target_).kind == FileKind::kDirectory)
      return pathError(renameOp, target_, EEXIST);
  }
  if (const int err = fs_->rename(temp_, target_); err != 0) {
    return pathError(renameOp, target_, refuseDirectory_ && err == EISDIR ? EEXIST : err);
  }
  temp_.clear();

  // The rename is durable only once the directory itself is flushed.  Once
  // that sync has succeeded, the directory's close can lose nothing, so its
  // result is not asked.
  int fd = -1;
  if (const int err = fs_->openDirectory(dir_, &fd); err != 0) return pathError("open", dir_, err);
  FileHandle dirFile(*fs_, fd);
  if (const int err = fs_->sync(dirFile.fd()); err != 0) return pathError("sync", dir_, err);
  return Ok();
}

}  // namespace ferro
