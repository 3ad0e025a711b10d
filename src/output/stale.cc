// Stale file cleaning: empties the scope files of scopes that have gone.
//
// A stale file is truncated in place, never deleted: readers may hold the
// path, and an empty file says "no addresses" where a missing one would not.
#include "output/stale.h"

#include <algorithm>
#include <unordered_set>

#include "core/logger.h"
#include "output/scope_file.h"

namespace ferro {

namespace {

struct Entry {
  std::string name;
  bool isDir;
};

// The entries of dir as the file system lists them.  The directory is closed
// again before the entries are looked at further.
Result<std::vector<DirEntry>> readDirectory(FileSystem& fs, const std::string& dir) {
  int fd = -1;
  if (const int err = fs.openDirectory(dir, &fd); err != 0) return pathError("open", dir, err);
  FileHandle dirFile(fs, fd);
  std::vector<DirEntry> listed;
  if (const int err = fs.listDirectory(dirFile.fd(), &listed); err != 0) {
    return pathError("readdirent", dir, err);
  }
  return listed;
}

// Every entry of dir but "." and "..", sorted by name bytes.  An entry's type
// is its own (links not followed); an entry that vanishes while its type is
// looked up is left out.
Result<std::vector<Entry>> listDir(FileSystem& fs, const std::string& dir) {
  Result<std::vector<DirEntry>> listed = readDirectory(fs, dir);
  if (!listed) return listed.error();

  std::vector<Entry> entries;
  entries.reserve(listed->size());
  for (DirEntry& de : *listed) {
    bool isDir = de.type == DirEntry::Type::kDirectory;
    if (de.type == DirEntry::Type::kUnknown) {
      const std::string path = dir + "/" + de.name;
      const PathKind kind = fs.lstatKind(path);
      if (kind.err != 0) return pathError("lstat", path, kind.err);
      if (kind.kind == FileKind::kMissing) continue;
      isDir = kind.kind == FileKind::kDirectory;
    }
    entries.push_back(Entry{std::move(de.name), isDir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Truncates the file at path (links followed) and gives it mode 0644.  Only
// the open can fail: once the file is empty, mode and close failures change
// nothing for its readers.
Status emptyFile(FileSystem& fs, const std::string& path) {
  int fd = -1;
  if (const int err = fs.openTruncate(path, 0666, &fd); err != 0) {
    return pathError("open", path, err);
  }
  FileHandle file(fs, fd);
  (void)fs.changeMode(file.fd(), 0644);
  return Ok();
}

}  // namespace

Status cleanStale(const std::string& dir, const std::vector<std::string_view>& scopes, Env& env) {
  FileSystem& fs = env.fileSystem();
  const std::unordered_set<std::string_view> current(scopes.begin(), scopes.end());

  Result<std::vector<Entry>> entries = listDir(fs, dir);
  if (!entries) return entries.error();

  for (const Entry& e : *entries) {
    if (e.isDir) continue;
    std::string_view name = e.name;
    if (name.size() < kScopeSuffix.size() || !name.ends_with(kScopeSuffix)) continue;
    if (current.contains(name.substr(0, name.size() - kScopeSuffix.size()))) continue;

    // A link to a directory fails here with "is a directory" and stops the
    // cleaning.
    if (Status st = emptyFile(fs, joinPath(dir, name)); !st) {
      std::string message = "error cleaning stale file " + e.name + ": " + st.error().message();
      return Error(std::move(message), st.error());
    }
    logger().Debugf("cleaned stale output file {}", e.name);
  }
  return Ok();
}

}  // namespace ferro
