/*
 * Provides two file-system test doubles behind one interface. FaultInjector wraps an inner file
 * system: it traces each call, and it can fail one chosen call or every call past a limit.
 * MemFileSystem keeps an in-memory tree of inodes in which every inode has a live copy and a
 * durable copy. sync copies one inode from live to durable, and powerLoss throws away whatever was
 * never synced. Both report errors as positive errno values and 0 on success.
 */
#include "fault_fs.h"

#include <algorithm>
#include <cerrno>

#include "core/path_clean.h"

namespace ferro::testing_output {

// --- FaultInjector ------------------------------------------------------------

int FaultInjector::enter(const char* kind, const std::string& path) {
  // Calls are numbered by their 1-based place in the trace, so a failAt_ of 3 fails the third call
  // with failErrno_. With stopAfter_ positive, every later call gets EIO, and that check wins.
  trace_.push_back(Op{kind, path, false});
  const long n = static_cast<long>(trace_.size());
  if (stopAfter_ > 0 && n > stopAfter_) return EIO;
  if (n == failAt_) return failErrno_;
  return 0;
}

int FaultInjector::leave(int err) {
  // This marks the entry that enter just pushed, so each call must pair enter with leave and make
  // no other traced call in between.
  if (err != 0) trace_.back().failed = true;
  return err;
}

std::string FaultInjector::pathOf(int fd) const {
  auto it = open_.find(fd);
  // Descriptors with no known path are labelled "<fd N>", so their calls still show up in the
  // trace.
  return it == open_.end() ? "<fd " + std::to_string(fd) + ">" : it->second;
}

int FaultInjector::createExclusive(const std::string& path, unsigned mode, int* fd) {
  if (int err = enter("createExclusive", path)) return leave(err);
  const int err = inner_.createExclusive(path, mode, fd);
  // The path is stored only on success, so later write, sync and close calls are traced by file
  // name.
  if (err == 0) open_[*fd] = path;
  return leave(err);
}

int FaultInjector::openTruncate(const std::string& path, unsigned mode, int* fd) {
  if (int err = enter("openTruncate", path)) return leave(err);
  const int err = inner_.openTruncate(path, mode, fd);
  if (err == 0) open_[*fd] = path;
  return leave(err);
}

int FaultInjector::openDirectory(const std::string& path, int* fd) {
  if (int err = enter("openDirectory", path)) return leave(err);
  const int err = inner_.openDirectory(path, fd);
  if (err == 0) open_[*fd] = path;
  return leave(err);
}

int FaultInjector::openReadOnly(const std::string& path, int* fd) {
  if (int err = enter("openReadOnly", path)) return leave(err);
  const int err = inner_.openReadOnly(path, fd);
  if (err == 0) open_[*fd] = path;
  return leave(err);
}

int FaultInjector::changeMode(int fd, unsigned mode) {
  if (int err = enter("changeMode", pathOf(fd))) return leave(err);
  return leave(inner_.changeMode(fd, mode));
}

int FaultInjector::changeModeAt(const std::string& path, unsigned mode) {
  if (int err = enter("changeModeAt", path)) return leave(err);
  return leave(inner_.changeModeAt(path, mode));
}

int FaultInjector::write(int fd, std::string_view data) {
  if (int err = enter("write", pathOf(fd))) return leave(err);
  return leave(inner_.write(fd, data));
}

int FaultInjector::sync(int fd) {
  if (int err = enter("sync", pathOf(fd))) return leave(err);
  return leave(inner_.sync(fd));
}

// A failing close still releases the descriptor, as close(2) does; after a
// stop nothing reaches the inner file system any more.
int FaultInjector::close(int fd) {
  const int injected = enter("close", pathOf(fd));
  if (stopAfter_ > 0 && static_cast<long>(trace_.size()) > stopAfter_) return leave(injected);
  open_.erase(fd);
  const int err = inner_.close(fd);
  // When both the injected error and the inner close fail, the injected error is returned.
  return leave(injected != 0 ? injected : err);
}

int FaultInjector::rename(const std::string& from, const std::string& to) {
  if (int err = enter("rename", from)) return leave(err);
  return leave(inner_.rename(from, to));
}

int FaultInjector::remove(const std::string& path) {
  if (int err = enter("remove", path)) return leave(err);
  return leave(inner_.remove(path));
}

int FaultInjector::makeDirectory(const std::string& path, unsigned mode) {
  if (int err = enter("makeDirectory", path)) return leave(err);
  return leave(inner_.makeDirectory(path, mode));
}

PathKind FaultInjector::statKind(const std::string& path) {
  // An injected failure reports the path as missing and carries the injected errno.
  if (int err = enter("statKind", path)) return PathKind{FileKind::kMissing, leave(err)};
  const PathKind kind = inner_.statKind(path);
  leave(kind.err);
  return kind;
}

PathKind FaultInjector::lstatKind(const std::string& path) {
  if (int err = enter("lstatKind", path)) return PathKind{FileKind::kMissing, leave(err)};
  const PathKind kind = inner_.lstatKind(path);
  leave(kind.err);
  return kind;
}

int FaultInjector::listDirectory(int dirFd, std::vector<DirEntry>* entries) {
  if (int err = enter("listDirectory", pathOf(dirFd))) return leave(err);
  return leave(inner_.listDirectory(dirFd, entries));
}

// --- MemFileSystem ------------------------------------------------------------

namespace {

// Splits the cleaned path on '/' and drops empty and "." elements, so a leading or doubled slash
// never yields an empty name.
std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> out;
  const std::string clean = cleanPath(path);
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i && clean.compare(i, j - i, ".") != 0) out.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Inode 0 is the root, and every lookup walks from it.
MemFileSystem::MemFileSystem() { newInode(true, 0755); }

// Inodes are only ever appended, so an index stays valid even after its name is removed.
int MemFileSystem::newInode(bool isDir, unsigned mode) {
  Inode in;
  in.isDir = isDir;
  in.mode = in.durableMode = mode;
  inodes_.push_back(std::move(in));
  return static_cast<int>(inodes_.size()) - 1;
}

// Relative paths start at the root; ".." is not modelled beyond cleaning.
int MemFileSystem::lookup(const std::string& path) const {
  // Returns an inode index, or -ENOTDIR when a file sits before the last element, or -ENOENT when
  // a name is absent.
  int at = 0;
  for (const std::string& e : elements(path)) {
    if (!inodes_[at].isDir) return -ENOTDIR;
    auto it = inodes_[at].entries.find(e);
    if (it == inodes_[at].entries.end()) return -ENOENT;
    at = it->second;
  }
  return at;
}

// For "/a/b/c" this looks up "/a/b" and sets name to "c". It returns a negative errno if the
// parent is missing or is not a directory.
int MemFileSystem::parentOf(const std::string& path, std::string* name) const {
  std::vector<std::string> es = elements(path);
  if (es.empty()) return -EBUSY;  // the root itself
  *name = es.back();
  std::string parent;
  for (size_t i = 0; i + 1 < es.size(); ++i) parent += "/" + es[i];
  const int at = lookup(parent);
  if (at < 0) return at;
  if (!inodes_[at].isDir) return -ENOTDIR;
  return at;
}

// Descriptors come from a counter and are never reused. The offset starts at 0.
int MemFileSystem::open(int inode, int* fd) {
  *fd = nextFd_++;
  handles_[*fd] = Handle{inode, 0};
  return 0;
}

// Writes into both the live and the durable entries, so the directory survives powerLoss. It does
// nothing if the parent is missing or the name is already taken.
void MemFileSystem::putDirectory(const std::string& path, unsigned mode) {
  std::string name;
  const int parent = parentOf(path, &name);
  if (parent < 0 || inodes_[parent].entries.contains(name)) return;
  const int in = newInode(true, mode);
  inodes_[parent].entries[name] = inodes_[parent].durableEntries[name] = in;
}

// Replaces any existing entry of the same name with a fresh inode that is already durable.
void MemFileSystem::putFile(const std::string& path, const std::string& content, unsigned mode) {
  std::string name;
  const int parent = parentOf(path, &name);
  if (parent < 0) return;
  const int in = newInode(false, mode);
  inodes_[in].data = inodes_[in].durableData = content;
  inodes_[parent].entries[name] = inodes_[parent].durableEntries[name] = in;
}

std::optional<std::string> MemFileSystem::read(const std::string& path) const {
  const int in = lookup(path);
  if (in < 0 || inodes_[in].isDir) return std::nullopt;
  return inodes_[in].data;
}

std::optional<unsigned> MemFileSystem::modeOf(const std::string& path) const {
  const int in = lookup(path);
  if (in < 0) return std::nullopt;
  return inodes_[in].mode;
}

std::vector<std::string> MemFileSystem::names(const std::string& dir) const {
  std::vector<std::string> out;
  const int in = lookup(dir);
  if (in < 0 || !inodes_[in].isDir) return out;
  for (const auto& [name, _] : inodes_[in].entries) out.push_back(name);
  return out;  // std::map keeps byte order
}

// Unsynced creates, renames and removes vanish here unless their parent directory was synced.
void MemFileSystem::powerLoss() {
  for (Inode& in : inodes_) {
    in.data = in.durableData;
    in.mode = in.durableMode;
    in.entries = in.durableEntries;
  }
  handles_.clear();
}

// The new name exists only in the parent's live entries until that directory itself is synced.
int MemFileSystem::createExclusive(const std::string& path, unsigned mode, int* fd) {
  std::string name;
  const int parent = parentOf(path, &name);
  if (parent < 0) return -parent;
  if (inodes_[parent].entries.contains(name)) return EEXIST;
  const int in = newInode(false, mode);
  inodes_[parent].entries[name] = in;
  return open(in, fd);
}

int MemFileSystem::openTruncate(const std::string& path, unsigned mode, int* fd) {
  std::string name;
  const int parent = parentOf(path, &name);
  if (parent < 0) return -parent;
  auto it = inodes_[parent].entries.find(name);
  if (it == inodes_[parent].entries.end()) return createExclusive(path, mode, fd);
  if (inodes_[it->second].isDir) return EISDIR;
  // Only the live data is cleared; powerLoss restores the old contents if the file is never
  // synced.
  inodes_[it->second].data.clear();
  return open(it->second, fd);
}

int MemFileSystem::openDirectory(const std::string& path, int* fd) {
  const int in = lookup(path);
  if (in < 0) return -in;
  return open(in, fd);
}

int MemFileSystem::openReadOnly(const std::string& path, int* fd) {
  const int in = lookup(path);
  if (in < 0) return -in;
  if (inodes_[in].isDir) return EISDIR;
  return open(in, fd);
}

int MemFileSystem::changeMode(int fd, unsigned mode) {
  auto it = handles_.find(fd);
  if (it == handles_.end()) return EBADF;
  inodes_[it->second.inode].mode = mode;
  return 0;
}

int MemFileSystem::changeModeAt(const std::string& path, unsigned mode) {
  const int in = lookup(path);
  if (in < 0) return -in;
  inodes_[in].mode = mode;
  return 0;
}

// Overwrites from the handle offset and then extends the data. For example, with "abcdef" and
// offset 5, writing "XYZ" replaces one byte, giving "abcdeXYZ" and offset 8. An offset past the
// end is first zero-filled.
int MemFileSystem::write(int fd, std::string_view data) {
  auto it = handles_.find(fd);
  if (it == handles_.end()) return EBADF;
  Inode& in = inodes_[it->second.inode];
  if (in.isDir) return EISDIR;
  size_t& off = it->second.offset;
  if (in.data.size() < off) in.data.resize(off);
  in.data.replace(off, std::min(data.size(), in.data.size() - off), data);
  off += data.size();
  return 0;
}

// A file's new name becomes durable only when its parent directory is synced as well.
int MemFileSystem::sync(int fd) {
  auto it = handles_.find(fd);
  if (it == handles_.end()) return EBADF;
  Inode& in = inodes_[it->second.inode];
  in.durableMode = in.mode;
  if (in.isDir) {
    in.durableEntries = in.entries;
  } else {
    in.durableData = in.data;
  }
  return 0;
}

// Closing a descriptor twice gives EBADF.
int MemFileSystem::close(int fd) { return handles_.erase(fd) == 1 ? 0 : EBADF; }

int MemFileSystem::rename(const std::string& from, const std::string& to) {
  std::string fromName, toName;
  const int fromDir = parentOf(from, &fromName);
  if (fromDir < 0) return -fromDir;
  const int toDir = parentOf(to, &toName);
  if (toDir < 0) return -toDir;
  auto it = inodes_[fromDir].entries.find(fromName);
  if (it == inodes_[fromDir].entries.end()) return ENOENT;
  const int moved = it->second;
  auto there = inodes_[toDir].entries.find(toName);
  if (there != inodes_[toDir].entries.end()) {
    // When both names already refer to the same inode, the call succeeds and leaves both names in
    // place.
    if (there->second == moved) return 0;
    const bool dirThere = inodes_[there->second].isDir;
    if (dirThere && !inodes_[moved].isDir) return EISDIR;
    if (!dirThere && inodes_[moved].isDir) return ENOTDIR;
    // A file and a directory may not replace each other, and a directory may replace only an empty
    // one.
    if (dirThere && !inodes_[there->second].entries.empty()) return ENOTEMPTY;
  }
  inodes_[fromDir].entries.erase(fromName);
  inodes_[toDir].entries[toName] = moved;
  return 0;
}

int MemFileSystem::remove(const std::string& path) {
  std::string name;
  const int parent = parentOf(path, &name);
  if (parent < 0) return -parent;
  auto it = inodes_[parent].entries.find(name);
  if (it == inodes_[parent].entries.end()) return ENOENT;
  if (inodes_[it->second].isDir) return EISDIR;
  inodes_[parent].entries.erase(it);
  return 0;
}

int MemFileSystem::makeDirectory(const std::string& path, unsigned mode) {
  std::string name;
  const int parent = parentOf(path, &name);
  // Making the root reports EEXIST instead of parentOf's EBUSY.
  if (parent == -EBUSY) return EEXIST;
  if (parent < 0) return -parent;
  if (inodes_[parent].entries.contains(name)) return EEXIST;
  const int in = newInode(true, mode);
  inodes_[parent].entries[name] = in;
  return 0;
}

PathKind MemFileSystem::statKind(const std::string& path) {
  const int in = lookup(path);
  // A missing path is not an error, but ENOTDIR keeps its errno. Any non-directory is reported as
  // kOther.
  if (in == -ENOENT) return PathKind{FileKind::kMissing, 0};
  if (in < 0) return PathKind{FileKind::kMissing, -in};
  return PathKind{inodes_[in].isDir ? FileKind::kDirectory : FileKind::kOther, 0};
}

int MemFileSystem::listDirectory(int dirFd, std::vector<DirEntry>* entries) {
  auto it = handles_.find(dirFd);
  if (it == handles_.end()) return EBADF;
  const Inode& in = inodes_[it->second.inode];
  if (!in.isDir) return ENOTDIR;
  // Appends without clearing entries first, in byte order, with the type left unknown.
  for (const auto& [name, _] : in.entries) entries->push_back(DirEntry{name, DirEntry::Type::kUnknown});
  return 0;
}

}  // namespace ferro::testing_output
