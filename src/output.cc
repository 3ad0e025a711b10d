// Whitelist file writer: one run of WriteAll and the atomic replacement of a
// scope file.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "logger.h"
#include "output_fs.h"
#include "quote.h"
#include "store.h"
#include "unicode.h"

namespace ferro {

namespace {

constexpr int kTempNameTries = 10000;
constexpr std::string_view kScopeSuffix = ".json";

std::function<uint32_t()>& tempNameSource() {
  static std::function<uint32_t()> source;
  return source;
}

uint32_t nextTempNumber() {
  const auto& source = tempNameSource();
  // arc4random reseeds itself after fork, so a forked process never replays
  // its parent's names.
  return source ? source() : ::arc4random();
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fsyncRetry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Linux releases the descriptor even when close reports EINTR, so that is no
// failure and must not be retried.
int closeFd(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return -1;
  return 0;
}

// The whole of data with one write(2) call in the normal case; a short write
// continues with the rest.
Status writeFull(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    if (n == 0) return pathError("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

struct TempFile {
  int fd;
  std::string path;
};

// "<dir>/<random u32>.tmp", created exclusively with mode 0600 (less umask).
Result<TempFile> createTemp(const std::string& dir) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string path = prefix + std::to_string(nextTempNumber()) + ".tmp";
    const int fd = openRetry(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    if (errno != EEXIST) return pathError("open", path, errno);
  }
  return Error("createtemp " + prefix + "*.tmp: file already exists", EEXIST);
}

// Removes the temporary path on every way out of writeScope.  After a
// successful rename the path is gone and the unlink fails quietly.
struct RemoveOnExit {
  const std::string& path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Safe to embed in HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t c = unicode::decodeUTF8(s.substr(i), &len);
    if (c == unicode::kReplacement && len == 1) {
      out += "\\ufffd";  // one per byte that is not part of valid UTF-8
    } else if (c == 0x2028) {
      out += "\\u2028";  // line and paragraph separators end JavaScript lines
    } else if (c == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

void appendWhitelistLine(std::string& out, std::string_view pattern) {
  out += "{\"pattern\":\"";
  appendEscaped(out, pattern);
  out += "\",\"tag\":\"known\",\"type\":\"equals\"}\n";
}

// Why a scope cannot become "<dir>/<scope>.json", or empty when it can.
std::string_view unwritableReason(std::string_view scope, long nameMax) {
  if (scope.find('/') != std::string_view::npos) return "it contains a path separator";
  // A NUL would end the path early and name some other file.
  if (scope.find('\0') != std::string_view::npos) return "it contains a NUL byte";
  if (nameMax > 0 && scope.size() + kScopeSuffix.size() > static_cast<size_t>(nameMax)) {
    return "its file name is longer than the directory allows";
  }
  return {};
}

}  // namespace

void setTempNameSourceForTesting(std::function<uint32_t()> source) {
  tempNameSource() = std::move(source);
}

std::string whitelistLine(std::string_view pattern) {
  std::string line;
  line.reserve(45 + pattern.size());
  appendWhitelistLine(line, pattern);
  return line;
}

Status outputWriter::writeScope(std::string_view scope, const std::vector<std::string>& ips) {
  const std::string target = joinPath(dir, std::string(scope) + std::string(kScopeSuffix));

  Result<TempFile> tmp = createTemp(dir);
  if (!tmp) return tmp.error();
  const int fd = tmp->fd;
  const std::string& tmpPath = tmp->path;
  RemoveOnExit remover{tmpPath};

  // Readers need 0644 whatever the umask; set it before the file is visible.
  if (::fchmod(fd, 0644) != 0) {
    Error err = pathError("chmod", tmpPath, errno);
    closeFd(fd);
    return err;
  }
  std::string line;  // one buffer for every line of the file
  for (const std::string& ip : ips) {
    line.clear();
    appendWhitelistLine(line, ip);
    if (Status st = writeFull(fd, tmpPath, line); !st) {
      closeFd(fd);
      return st;
    }
  }
  if (fsyncRetry(fd) != 0) {
    Error err = pathError("sync", tmpPath, errno);
    closeFd(fd);
    return err;
  }
  if (closeFd(fd) != 0) return pathError("close", tmpPath, errno);

  // A directory in place of the target is refused as "file exists", the
  // same reason whatever the system would report (EISDIR, ENOTEMPTY, ...).
  struct stat st;
  const std::string renameOp = "rename " + tmpPath;
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return pathError(renameOp, target, EEXIST);
  }
  if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return pathError(renameOp, target, err == EISDIR ? EEXIST : err);
  }

  // The rename is durable only once the directory itself is flushed.
  const int dirFd = openRetry(dir.c_str(), O_RDONLY);
  if (dirFd < 0) return pathError("open", dir, errno);
  if (fsyncRetry(dirFd) != 0) {
    Error err = pathError("sync", dir, errno);
    closeFd(dirFd);
    return err;
  }
  closeFd(dirFd);
  return Ok();
}

Status outputWriter::WriteAll(Store& store) {
  std::lock_guard<std::mutex> lock(mu);

  Result<ScopeMap> all = store.AllIPs();
  if (!all) return all.error();

  if (Status st = mkdirAll(dir, 0755); !st) return st;
  if (::chmod(dir.c_str(), 0755) != 0) return pathError("chmod", dir, errno);

  std::vector<std::string> scopes;
  scopes.reserve(all->size());
  for (const auto& entry : *all) scopes.push_back(entry.first);
  std::sort(scopes.begin(), scopes.end());  // byte order: "B" < "a" < "ab"

  const long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  Status scopeStatus;
  for (const std::string& scope : scopes) {
    if (std::string_view why = unwritableReason(scope, nameMax); !why.empty()) {
      logger().Warnf("no output file written for scope {} because {}", quote(scope), why);
      continue;
    }
    scopeStatus = writeScope(scope, all->at(scope));
    if (!scopeStatus) break;
  }

  // Every scope of the store counts as current, also one skipped or left
  // unwritten above, so that its existing file is not emptied.
  Status cleanStatus = cleanStale(dir, scopes);
  if (!scopeStatus) return scopeStatus;
  return cleanStatus;
}

}  // namespace ferro
