// Standard Base64 (RFC 4648, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

std::string base64Encode(std::string_view data);
// Strict: nullopt on any character outside the alphabet, wrong padding or a wrong length.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace velmo
