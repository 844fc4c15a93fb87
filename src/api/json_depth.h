// Answers nested deeper than any real record are treated as not JSON: encoding such a value
// again (for the page or the settings file) would recurse once per level.
#pragma once

#include <string_view>

namespace velmo {

inline constexpr int kMaxJsonDepth = 256;

// True when no array or object in `text` is nested deeper than `limit` (strings skipped).
bool jsonDepthWithin(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace velmo
