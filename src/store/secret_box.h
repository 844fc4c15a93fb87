// Authenticated encryption of small secrets with AES-256-GCM.
// A sealed box is: "VB" 0x01 | 12-byte random nonce | ciphertext | 16-byte tag; the three
// header bytes are authenticated too, so a box of another format or version never opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmo {

inline constexpr size_t kSecretKeySize = 32;

// `key` must be kSecretKeySize bytes.
Result<std::string> sealSecret(std::string_view key, std::string_view plain);
// nullopt when the box is malformed, was sealed with another key or was altered.
std::optional<std::string> openSecret(std::string_view key, std::string_view box);

// kSecretKeySize bytes from the system's cryptographic random source.
Result<std::string> newSecretKey();

}  // namespace velmo
