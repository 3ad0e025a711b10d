// The harness's reading of a service's standard error: which lines are a
// sanitizer's report and which are the service's own.
#include <gtest/gtest.h>

#include "service_harness.h"

namespace ferro::testing {
namespace {

TEST(SanitizerReportTest, FindsEachSanitizersFirstLineAndNoServiceLine) {
  const std::string service =
      "2026/01/02 03:04:05 [INFO] listening on :8080\n"
      // A client can put any text into an access line.
      "2026/01/02 03:04:06 127.0.0.1 \"GET /a.cc:1:2: runtime error: x HTTP/1.1\" 404\n"
      "2026/01/02 03:04:07 [WARN] ==12==ERROR: AddressSanitizer: in a message\n";
  const std::string reports[] = {
      "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
      "==4711==ERROR: LeakSanitizer: detected memory leaks",
      "WARNING: ThreadSanitizer: data race (pid=4711)",
      "/work/src/store/store.cc:120:17: runtime error: signed integer overflow",
  };
  EXPECT_EQ(sanitizerReport(service), "");
  EXPECT_EQ(sanitizerReport(""), "");
  for (const std::string& report : reports) {
    EXPECT_EQ(sanitizerReport(service + report + "\n    #0 0x4f2a in main\n"), report);
    EXPECT_EQ(sanitizerReport(report), report);  // also without a final line feed
  }
}

}  // namespace
}  // namespace ferro::testing
