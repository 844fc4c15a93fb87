// Salted slow password hashes: PBKDF2-HMAC-SHA256 stored as "pbkdf2-sha256$<iterations>$<salt>$<hash>"
// (salt and hash in hex), so the iteration count can grow without breaking stored accounts.
#pragma once

#include <string>

namespace devbackend {

inline constexpr int kPasswordIterations = 210000;

std::string hashPassword(const std::string& password, int iterations = kPasswordIterations);
// Constant-time comparison against a stored hash; false for a malformed record.
bool verifyPassword(const std::string& password, const std::string& stored);

// Random bytes as lower-case hex (2 * bytes characters).
std::string randomHex(size_t bytes);
std::string sha256Hex(const std::string& data);

}  // namespace devbackend
