// File-system helpers of the whitelist output (output.cc, stale.cc).
//
// Paths are handled the way the scope files' readers and the error texts
// expect: joined with "/" and cleaned lexically (no file-system access), and
// failures reported as "<op> <path>: <reason>" where the reason is the
// system's text for the errno with a lower-case first letter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "path_clean.h"
#include "status.h"

namespace ferro {

// "permission denied", "no space left on device", ...
std::string errnoReason(int err);

// Error("<op> <path>: <reason>", err).
Error pathError(std::string_view op, std::string_view path, int err);

// dir and name joined by "/" and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// Creates path and every missing parent, top down, with mode perm (less the
// umask).  An existing directory (links followed) is success; anything else
// in the way fails with "mkdir LEVEL: not a directory".  A level that another
// process creates meanwhile counts as created.
Status mkdirAll(const std::string& path, unsigned perm);

// Source of the random numbers in temporary file names.  Tests replace it to
// force name collisions; nullptr restores the default (arc4random).
void setTempNameSourceForTesting(std::function<uint32_t()> source);

}  // namespace ferro
