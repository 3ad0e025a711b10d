// Ending the process at once.
//
// The service never returns from main: connection threads that outlive a
// stop may still run, and static destructors must not pull objects from
// under them.  exitProcess() flushes the C streams and calls _Exit.  In a
// build with AddressSanitizer or LeakSanitizer it first runs the leak check
// that a normal exit would have run (_Exit skips it); a leak then ends the
// process with the sanitizer's own exit status instead of `status`.
#pragma once

namespace ferro {

[[noreturn]] void exitProcess(int status);

}  // namespace ferro
