// The app lock's rules: which PINs are accepted, how a PIN is kept (a random salt and a salted
// digest, never the PIN) and how an entered PIN is compared with it.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "store/settings.h"

namespace velmo {

// Exactly six ASCII digits, nothing before or after them.
bool pinAcceptable(std::string_view pin);

// SHA-256 over the salt's text followed by the PIN's, as 64 lowercase hexadecimal characters.
std::string lockHash(const std::string& salt, const std::string& pin);

// 16 random bytes as 32 lowercase hexadecimal characters; an error when the source fails.
Result<std::string> newLockSalt();

// A PIN exists only when both the salt and the digest are present.
bool hasLockPin(const Settings& s);

// Whether `pin` is the stored PIN. The digests are compared over every byte, so the time taken
// does not tell where they first differ.
bool lockMatches(const Settings& s, const std::string& pin);

// {"enabled", "locked"}: locked is false whenever enabled is. ConcealmentInfo has the same shape.
OrderedJson lockInfo(bool enabled, bool locked);

}  // namespace velmo
