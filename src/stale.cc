// Stale file cleaning: empties the scope files of scopes that have gone.
//
// A stale file is truncated in place, never deleted: readers may hold the
// path, and an empty file says "no addresses" where a missing one would not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "logger.h"
#include "output.h"
#include "output_fs.h"

namespace ferro {

namespace {

constexpr std::string_view kScopeSuffix = ".json";

struct Entry {
  std::string name;
  bool isDir;
};

// Every entry of dir but "." and "..", sorted by name bytes.  An entry's type
// is its own (links not followed); an entry that vanishes while its type is
// looked up is left out.
Result<std::vector<Entry>> listDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return pathError("readdirent", dir, err);
  }

  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(d);
        return pathError("readdirent", dir, err);
      }
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) continue;
        ::closedir(d);
        return pathError("lstat", dir + "/" + std::string(name), err);
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{std::string(name), isDir});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

Status cleanStale(const std::string& dir, const std::vector<std::string>& scopes) {
  const std::unordered_set<std::string_view> current(scopes.begin(), scopes.end());

  Result<std::vector<Entry>> entries = listDir(dir);
  if (!entries) return entries.error();

  for (const Entry& e : *entries) {
    if (e.isDir) continue;
    std::string_view name = e.name;
    if (name.size() < kScopeSuffix.size() || !name.ends_with(kScopeSuffix)) continue;
    if (current.contains(name.substr(0, name.size() - kScopeSuffix.size()))) continue;

    // Links are followed: a link to a directory fails here with
    // "is a directory" and stops the cleaning.
    const std::string path = joinPath(dir, name);
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      Error openErr = pathError("open", path, errno);
      std::string message = "error cleaning stale file " + e.name + ": " + openErr.message();
      return Error(std::move(message), std::move(openErr));
    }
    // The file is already empty; mode and close failures change nothing for
    // its readers.
    (void)::fchmod(fd, 0644);
    (void)::close(fd);
    logger().Debugf("cleaned stale output file {}", e.name);
  }
  return Ok();
}

}  // namespace ferro
