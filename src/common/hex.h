// Hexadecimal text of bytes, and random names and tokens made of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// Two lower-case hexadecimal digits per byte.
std::string hexLower(std::string_view bytes);

// `count` bytes from the system's cryptographic random source as hexadecimal text; empty when
// the source fails.
std::string randomHex(std::size_t count);

}  // namespace velmo
