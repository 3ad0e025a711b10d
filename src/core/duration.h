// Durations: a signed 64-bit count of nanoseconds, its text grammar (the
// -ttl option) and its printed form.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace ferro {

struct Duration {
  int64_t ns = 0;
  auto operator<=>(const Duration&) const = default;
};

constexpr Duration kSecond{1'000'000'000};

// Parses the duration grammar of -ttl ("30m", "1.5h", "1d12h", "2w", ...).
Result<Duration> parseDuration(std::string_view text);
// The text form: "168h0m0s", "1.5s", "100ms", "1.5µs", "-1h0m0s", "0s".
std::string formatDuration(Duration d);

}  // namespace ferro

// Durations print in their text form wherever a message shows one.
template <>
struct fmt::formatter<ferro::Duration> : fmt::formatter<std::string_view> {
  auto format(ferro::Duration d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ferro::formatDuration(d), ctx);
  }
};
