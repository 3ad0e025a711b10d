// Thread start-up shared by the store's loop and the server.
#pragma once

#include <cstddef>
#include <functional>

#include "core/status.h"

namespace ferro {

// Starts a detached-or-joinable POSIX thread running fn with SIGINT and SIGTERM
// blocked, so that those signals are only ever taken by the main thread (the
// default action before start-up routes them, its signal queue afterwards).
// stackSize 0 keeps the system default.  Returns the thread id.
Result<unsigned long> startThread(std::function<void()> fn, std::size_t stackSize = 0,
                                  bool detached = false);
Status joinThread(unsigned long id);

}  // namespace ferro
