// ferrowick_helper entry point.  Serving is wired in once the store, the
// endpoint, the server and the output writer exist; until then the program
// parses and checks its command line and stops.
#include "config.h"
#include "logger.h"

using namespace ferro;

int main(int argc, char** argv) {
  config cfg = parseFlags(argc, argv);
  if (Status st = validate(cfg); !st) Fatalf("invalid configuration: {}", st.error());
  logger().threshold = cfg.logLevel;
  logger().Infof("configuration accepted; serving is not built yet");
  return 0;
}
