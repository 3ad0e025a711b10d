// The operating system's reason for an errno value, as error messages show it.
#pragma once

#include <string>

namespace ferro {

// The system's text with its first letter in lower case: "permission
// denied", "no space left on device", "address already in use", ...
std::string errnoReason(int err);

}  // namespace ferro
