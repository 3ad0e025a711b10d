// Lexical path cleaning, shared by file paths and URL paths.
#pragma once

#include <string>
#include <string_view>

namespace ferro {

// The shortest equivalent path by lexical processing alone: repeated "/"
// collapsed, "." elements dropped, an element followed by ".." dropped with
// it, ".." at the root dropped (kept at the start of a relative path),
// "" -> ".".  No trailing "/".
std::string cleanPath(std::string_view path);

}  // namespace ferro
