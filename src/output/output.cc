// Whitelist file writer: the line format of a scope file, the atomic
// replacement of one scope file, and a whole run (WriteAll).
#include "output/output.h"

#include <array>
#include <cerrno>

#include "core/ascii.h"
#include "core/logger.h"
#include "core/quote.h"
#include "core/unicode.h"
#include "core/file_system.h"
#include "output/stale.h"
#include "store/store.h"

namespace ferro {

namespace {

constexpr int kTempNameTries = 10000;

struct TempFile {
  int fd;
  std::string path;
};

// "<dir>/<random u32>.tmp", created exclusively with mode 0600 (less umask).
Result<TempFile> createTemp(FileSystem& fs, const std::string& dir) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string path = prefix + std::to_string(fs.tempNumber()) + ".tmp";
    int fd = -1;
    const int err = fs.createExclusive(path, 0600, &fd);
    if (err == 0) return TempFile{fd, std::move(path)};
    if (err != EEXIST) return pathError("open", path, err);
  }
  return Error("createtemp " + prefix + "*.tmp: file already exists", EEXIST);
}

// Creates path and every missing parent, top down, with mode perm (less the
// umask).  An existing directory (links followed) is success; anything else
// in the way fails with "mkdir LEVEL: not a directory".  A level that another
// process creates meanwhile counts as created.
Status mkdirAll(FileSystem& fs, const std::string& path, unsigned perm) {
  bool isDir = false;
  if (fs.isDirectory(path, true, &isDir) == 0) {
    if (isDir) return Ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Parent first: strip trailing "/", then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Status st = mkdirAll(fs, path.substr(0, j - 1), perm); !st) return st;
  }
  if (const int err = fs.makeDirectory(path, perm); err != 0) {
    // Someone else created it meanwhile, or the path ends in "." or "..".
    if (fs.isDirectory(path, false, &isDir) == 0 && isDir) return Ok();
    return pathError("mkdir", path, err);
  }
  return Ok();
}

// Removes the temporary path on every way out of writeScope.  After a
// successful rename the path is gone and the removal fails quietly.
struct RemoveOnExit {
  FileSystem& fs;
  const std::string& path;
  ~RemoveOnExit() { (void)fs.remove(path); }
};

// Bytes that a JSON string holds as themselves: printable ASCII but the
// quotation mark, the backslash and the three characters kept out for HTML.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7f; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

void appendWhitelistLine(std::string& out, std::string_view pattern) {
  out += "{\"pattern\":\"";
  appendJSONEscaped(out, pattern);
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

// Replaces dir/<scope>.json with the lines eachIP gives: eachIP(fn) calls
// fn(ip) for each address in order, while fn returns true.
template <typename EachIP>
Status writeScopeFrom(FileSystem& fs, const std::string& dir, std::string_view scope,
                      EachIP&& eachIP) {
  const std::string target = joinPath(dir, std::string(scope) + std::string(kScopeSuffix));

  Result<TempFile> tmp = createTemp(fs, dir);
  if (!tmp) return tmp.error();
  const std::string& tmpPath = tmp->path;
  // Declared in this order so that the descriptor is closed before the
  // temporary path is removed.
  RemoveOnExit remover{fs, tmpPath};
  FileHandle file(fs, tmp->fd);

  // Readers need 0644 whatever the umask; set it before the file is visible.
  if (const int err = fs.changeMode(file.fd(), 0644); err != 0) {
    return pathError("chmod", tmpPath, err);
  }
  std::string line;  // one buffer for every line of the file
  int writeErr = 0;
  eachIP([&](std::string_view ip) {
    line.clear();
    appendWhitelistLine(line, ip);
    writeErr = fs.write(file.fd(), line);
    return writeErr == 0;
  });
  if (writeErr != 0) return pathError("write", tmpPath, writeErr);
  if (const int err = fs.sync(file.fd()); err != 0) return pathError("sync", tmpPath, err);
  // Some file systems (NFS) report a failed write only at close: such a file
  // is not published.
  if (const int err = file.close(); err != 0) return pathError("close", tmpPath, err);

  // A directory in place of the target is refused as "file exists", the
  // same reason whatever the system would report (EISDIR, ENOTEMPTY, ...).
  const std::string renameOp = "rename " + tmpPath;
  bool targetIsDir = false;
  if (fs.isDirectory(target, false, &targetIsDir) == 0 && targetIsDir) {
    return pathError(renameOp, target, EEXIST);
  }
  if (const int err = fs.rename(tmpPath, target); err != 0) {
    return pathError(renameOp, target, err == EISDIR ? EEXIST : err);
  }

  // The rename is durable only once the directory itself is flushed.  Once
  // that sync has succeeded, the directory's close can lose nothing, so its
  // result is not asked.
  int fd = -1;
  if (const int err = fs.openDirectory(dir, &fd); err != 0) return pathError("open", dir, err);
  FileHandle dirFile(fs, fd);
  if (const int err = fs.sync(dirFile.fd()); err != 0) return pathError("sync", dir, err);
  return Ok();
}

}  // namespace

void appendJSONEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // A run of plain bytes goes out whole: every canonical address is one.
    size_t run = i;
    while (run < s.size() && kPlainByte[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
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
            appendHex(out, b, 2);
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

std::string whitelistLine(std::string_view pattern) {
  std::string line;
  line.reserve(45 + pattern.size());
  appendWhitelistLine(line, pattern);
  return line;
}

OutputWriter::OutputWriter(std::string dir) : OutputWriter(std::move(dir), FileSystem::real()) {}

OutputWriter::OutputWriter(std::string dir, FileSystem& fs) : dir_(std::move(dir)), fs_(fs) {}

Status OutputWriter::writeScope(std::string_view scope, const std::vector<std::string>& ips) {
  return writeScopeFrom(fs_, dir_, scope, [&ips](auto&& fn) {
    for (const std::string& ip : ips) {
      if (!fn(ip)) return;
    }
  });
}

Status OutputWriter::WriteAll(Store& store, PublishCounts* counts) {
  MutexLock lock(mu_);

  Result<ScopeListing> all = store.AllIPs();
  if (!all) return all.error();

  if (Status st = mkdirAll(fs_, dir_, 0755); !st) return st;
  if (const int err = fs_.changeModeAt(dir_, 0755); err != 0) return pathError("chmod", dir_, err);

  // The listing comes sorted in byte order: "B" < "a" < "ab".  The names
  // stay in the listing, which lives through the whole run.
  std::vector<std::string_view> scopes;
  scopes.reserve(all->size());
  for (std::size_t i = 0; i < all->size(); ++i) scopes.emplace_back(all->name(i));

  const long nameMax = fs_.nameMax(dir_);
  Status scopeStatus;
  PublishCounts written;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const std::string_view scope = scopes[i];
    if (std::string_view why = unwritableReason(scope, nameMax); !why.empty()) {
      logger().Warnf("no output file written for scope {} because {}", quoteForLog(scope), why);
      continue;
    }
    std::size_t lines = 0;
    scopeStatus = writeScopeFrom(fs_, dir_, scope, [&](auto&& fn) {
      all->forEachAddress(i, [&](std::string_view ip) {
        ++lines;
        return fn(ip);
      });
    });
    if (!scopeStatus) break;
    ++written.scopes;
    written.addresses += lines;
  }

  // Every scope of the store counts as current, also one skipped or left
  // unwritten above, so that its existing file is not emptied.
  Status cleanStatus = cleanStale(dir_, scopes, fs_);
  if (!scopeStatus) return scopeStatus;
  if (cleanStatus && counts != nullptr) *counts = written;
  return cleanStatus;
}

}  // namespace ferro
