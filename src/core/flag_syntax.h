// The flag syntax that the service's and the admin tool's command lines
// share, one argument at a time.
//
// A flag is "-name" or "--name", optionally followed by "=value" (the value
// may be empty and may contain "=").  A name is matched whole, never as an
// abbreviation.  "--" ends the flags.  An argument that is "-" or does not
// start with "-" is a word (each program decides what a word means).  A
// name that is empty or starts with "-" or "=" ("---x", "-=x", "--=") is
// malformed: both programs report it as "bad flag syntax: <argument>".
#pragma once

#include <optional>
#include <string_view>

namespace ferro {

struct FlagArg {
  enum class Kind { kWord, kEndOfFlags, kFlag, kMalformed };
  Kind kind = Kind::kWord;
  std::string_view name;                  // kFlag: without dashes and value
  std::optional<std::string_view> value;  // kFlag: the text after "=", if any
};

// Views into `arg`, which must outlive the result.
FlagArg readFlagArg(std::string_view arg);

}  // namespace ferro
