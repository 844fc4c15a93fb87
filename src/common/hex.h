// Hexadecimal text of bytes (the form of Psiphon server-list entries), and random names and
// tokens made of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Two lower-case hexadecimal digits per byte.
std::string hexLower(std::string_view bytes);

// Either letter case; nullopt for an odd length or a character that is no hex digit.
std::optional<std::string> hexDecode(std::string_view text);

// The first `bytes` bytes of the SHA-256 of `data` as hexadecimal text: the content-derived part
// of the names under which embedded executables are written out.
std::string digestHex(std::string_view data, std::size_t bytes);

// `count` bytes from the system's cryptographic random source as hexadecimal text; empty when
// the source fails.
std::string randomHex(std::size_t count);

}  // namespace velmo
