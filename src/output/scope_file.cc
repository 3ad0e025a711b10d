// A scope's file: its path, and writing it from the listing of a run.
#include "output/scope_file.h"

#include "core/env.h"
#include "core/file_replacement.h"
#include "core/path_clean.h"
#include "output/output.h"
#include "store/scope_listing.h"

namespace ferro {

namespace {

constexpr unsigned kScopeFileMode = 0644;

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return cleanPath(joined);
}

Result<std::size_t> writeScopeFile(Env& env, const std::string& dir, const ScopeListing& listing,
                                   std::size_t i) {
  std::string name(listing.name(i));
  name += kScopeSuffix;
  // Readers need 0644 whatever the umask; it is set before the file is
  // visible under its name.
  Result<FileReplacement> file =
      FileReplacement::numbered(env.fileSystem(), dir, joinPath(dir, name), kScopeFileMode);
  if (!file) return file.error();
  FileReplacement& out = *file;

  std::string line;  // one buffer for every line of the file
  std::size_t lines = 0;
  Status written;
  listing.forEachAddress(i, [&](std::string_view ip) {
    line.clear();
    appendWhitelistLine(line, ip);
    written = out.append(line);
    ++lines;
    return written.ok();
  });
  if (!written) return written.error();
  if (Status st = out.commit(); !st) return st.error();
  return lines;
}

}  // namespace ferro
