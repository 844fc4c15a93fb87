// Secrets kept in files (the session token, the upstream password) are stored protected for the
// current user: Base64 text of a sealed box whose key only this user can reach.
#pragma once

#include <optional>
#include <string>

namespace velmo {

// Loads the protection key now, so that later calls never wait on the key store while a caller
// holds a lock. Called once at start-up; safe to call again.
void prepareSecretProtection();

// The stored form of `plain`. Empty for an empty value, and empty when no key is available:
// a secret is never written in clear.
std::string protectSecret(const std::string& plain);
// The plain value, or nullopt when `stored` is not Base64 or does not open with this user's key.
std::optional<std::string> unprotectSecret(const std::string& stored);

}  // namespace velmo
