// The one door tests and benchmarks have into the store's inside: a pass of
// the expiry loop run at once, without waiting for the loop's period.
#pragma once

#include "store/store.h"

namespace ferro {

class StorePeer {
 public:
  static void runExpiryPass(Store& store) { store.runExpiryPass(); }
};

}  // namespace ferro
