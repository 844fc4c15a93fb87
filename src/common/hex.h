// Lower-case hexadecimal text, the form of Psiphon server-list entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

std::string hexEncode(std::string_view bytes);
// Either letter case; nullopt for an odd length or a character that is no hex digit.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace velmo
