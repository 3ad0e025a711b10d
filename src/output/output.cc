// Whitelist file writer: the line format of a scope file and a whole run
// (WriteAll).
#include "output/output.h"

#include <array>
#include <cerrno>
#include <vector>

#include "core/ascii.h"
#include "core/logger.h"
#include "core/quote.h"
#include "core/unicode.h"
#include "output/scope_file.h"
#include "output/stale.h"
#include "store/store.h"

namespace ferro {

namespace {

// Creates path and every missing parent, top down, with mode perm (less the
// umask).  An existing directory (links followed) is success; anything else
// in the way fails with "mkdir LEVEL: not a directory".  A level that another
// process creates meanwhile counts as created.
Status mkdirAll(FileSystem& fs, const std::string& path, unsigned perm) {
  // A failed look (nothing there, or no access) leads to an attempt to
  // create the level, which reports what is wrong.
  switch (fs.statKind(path).kind) {
    case FileKind::kDirectory: return Ok();
    case FileKind::kOther: return pathError("mkdir", path, ENOTDIR);
    case FileKind::kMissing: break;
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
    if (fs.lstatKind(path).kind == FileKind::kDirectory) return Ok();
    return pathError("mkdir", path, err);
  }
  return Ok();
}

// Bytes that a JSON string holds as themselves: printable ASCII but the
// quotation mark, the backslash and the three characters kept out for HTML.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7f; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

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

void appendWhitelistLine(std::string& out, std::string_view pattern) {
  out += "{\"pattern\":\"";
  appendJSONEscaped(out, pattern);
  out += "\",\"tag\":\"known\",\"type\":\"equals\"}\n";
}

std::string whitelistLine(std::string_view pattern) {
  std::string line;
  line.reserve(45 + pattern.size());
  appendWhitelistLine(line, pattern);
  return line;
}

OutputWriter::OutputWriter(std::string dir, Env& env) : dir_(std::move(dir)), env_(env) {}

Status OutputWriter::WriteAll(Store& store, PublishCounts* counts,
                              const PublishProgress& progress) {
  MutexLock lock(mu_);

  Result<ScopeListing> all = store.AllIPs();
  if (!all) return all.error();

  FileSystem& fs = env_.fileSystem();
  if (Status st = mkdirAll(fs, dir_, 0755); !st) return st;
  if (const int err = fs.changeModeAt(dir_, 0755); err != 0) return pathError("chmod", dir_, err);

  // The listing comes sorted in byte order: "B" < "a" < "ab".  The names
  // stay in the listing, which lives through the whole run.
  std::vector<std::string_view> scopes;
  scopes.reserve(all->size());
  for (std::size_t i = 0; i < all->size(); ++i) scopes.emplace_back(all->name(i));

  const long nameMax = fs.nameMax(dir_);
  Status scopeStatus;
  PublishCounts written;
  if (progress) progress(0, scopes.size());
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0 && progress) progress(i, scopes.size());
    const std::string_view scope = scopes[i];
    if (std::string_view why = unwritableReason(scope, nameMax); !why.empty()) {
      logger().Warnf("no output file written for scope {} because {}", quoteForLog(scope), why);
      continue;
    }
    Result<std::size_t> lines = writeScopeFile(env_, dir_, *all, i);
    if (!lines) {
      scopeStatus = lines.error();
      break;
    }
    ++written.scopes;
    written.addresses += *lines;
  }
  if (scopeStatus && progress) progress(scopes.size(), scopes.size());

  // Every scope of the store counts as current, also one skipped or left
  // unwritten above, so that its existing file is not emptied.
  Status cleanStatus = cleanStale(dir_, scopes, env_);
  if (!scopeStatus) return scopeStatus;
  if (cleanStatus && counts != nullptr) *counts = written;
  return cleanStatus;
}

}  // namespace ferro
