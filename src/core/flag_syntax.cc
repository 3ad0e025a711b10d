// One command-line argument read in the flag syntax of both programs.
#include "core/flag_syntax.h"

namespace ferro {

FlagArg readFlagArg(std::string_view arg) {
  using Kind = FlagArg::Kind;
  // Shorter than two characters or no leading dash is a word: "" and "-" both land here.
  if (arg.size() < 2 || arg[0] != '-') return {Kind::kWord, {}, std::nullopt};
  if (arg == "--") return {Kind::kEndOfFlags, {}, std::nullopt};
  std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return {Kind::kMalformed, {}, std::nullopt};
  std::optional<std::string_view> value;
  // Split at the first "=": "--a=b=c" gives name "a" and value "b=c"; "--a=" gives an empty value,
  // not none.
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  return {Kind::kFlag, name, value};
}

}  // namespace ferro
