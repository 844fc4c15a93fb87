// RFC 3339 time stamps ("2026-12-16T08:10:06Z", "2026-12-16T16:10:06.5+08:00").
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velmo {

// Microseconds keep the years 0000 to 9999 in range (nanoseconds end in 2262).
using TimeStamp = std::chrono::sys_time<std::chrono::microseconds>;

// nullopt when `text` is not a complete RFC 3339 date-time with a valid date, time and offset.
// Fractions beyond microseconds are truncated.
std::optional<TimeStamp> parseRFC3339(std::string_view text);

}  // namespace velmo
