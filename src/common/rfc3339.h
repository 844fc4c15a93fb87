// RFC 3339 time stamps ("2026-12-16T08:10:06Z", "2026-12-16T16:10:06.5+08:00").
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velmo {

// nullopt when `text` is not a complete RFC 3339 date-time with a valid date, time and offset.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace velmo
