// A scope's file in the output directory: its name, and one replacement of
// it with the scope's addresses.
//
// A scope's file is "<dir>/<scope>.json", replaced atomically (a temporary
// file "<dir>/<random number>.tmp" with mode 0644, one write per line,
// fsync, close, rename, fsync of the directory; core/file_replacement.h), so
// that readers always find its complete previous or complete new content in
// a new inode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ferro {

class Env;
class ScopeListing;

// A scope's file name is the scope followed by this suffix.
inline constexpr std::string_view kScopeSuffix = ".json";

// dir and name joined by "/" and cleaned lexically.
std::string joinPath(std::string_view dir, std::string_view name);

// Replaces dir/<scope>.json, for the i-th scope of `listing`, with one
// whitelist line (output.h) per address, through env's file system: the
// number of lines written.  The scope must be a plain file name once ".json"
// is added (the caller checks that).  Failures read "<op> <path>: <reason>";
// a directory in place of the file is refused as
// "rename <temp> <file>: file exists".
Result<std::size_t> writeScopeFile(Env& env, const std::string& dir, const ScopeListing& listing,
                                   std::size_t i);

}  // namespace ferro
