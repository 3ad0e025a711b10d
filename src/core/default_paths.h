// The database file that the service (-db) and the admin tool (-db) use when
// not told otherwise, relative to the working directory.
#pragma once

#include <string_view>

namespace ferro {

inline constexpr std::string_view kDefaultDbPath = "ferrowick_helper.db";

}  // namespace ferro
