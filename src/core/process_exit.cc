// exitProcess: flush, the sanitizer's leak check where there is one, the
// coverage counts in a coverage build, _Exit.
#include "core/process_exit.h"

#include <cstdio>
#include <cstdlib>

// GCC says so with __SANITIZE_ADDRESS__, Clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define FERRO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define FERRO_LEAK_CHECK 1
#endif
#endif

#ifdef FERRO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#ifdef FERRO_COVERAGE
// libgcov writes the counts at exit(); _Exit skips that.
extern "C" void __gcov_dump(void);
#endif

namespace ferro {

void exitProcess(int status) {
  std::fflush(nullptr);
#ifdef FERRO_LEAK_CHECK
  // Everything still in use is reachable from a live thread's stack or a
  // global here, so only memory that nothing points to any more is reported.
  __lsan_do_leak_check();
#endif
#ifdef FERRO_COVERAGE
  __gcov_dump();
#endif
  std::_Exit(status);
}

}  // namespace ferro
