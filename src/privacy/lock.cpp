/*
 * Checks six-digit PINs and turns them into salted SHA-256 digests. Salt and digest belong
 * together: lockMatches hashes the entered PIN with the salt from Settings, so replacing one
 * without the other shuts out the right PIN. Nothing is stored here; saving both is up to the
 * caller.
 */
#include "privacy/lock.h"

#include <openssl/sha.h>

#include "common/hex.h"

namespace velmo {

bool pinAcceptable(std::string_view pin) {
  if (pin.size() != 6) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string lockHash(const std::string& salt, const std::string& pin) {
  // The salt enters as its hexadecimal text, not decoded: stored digests depend on it.
  const std::string text = salt + pin;
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return hexLower(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

Result<std::string> newLockSalt() {
  std::string salt = randomHex(16);
  // Sixteen bytes make 32 characters; any other length counts as failure.
  if (salt.size() != 32) return makeError("random source failed");
  return salt;
}

bool hasLockPin(const Settings& s) { return !s.LockSalt.empty() && !s.LockHash.empty(); }

bool lockMatches(const Settings& s, const std::string& pin) {
  if (!hasLockPin(s)) return false;
  const std::string got = lockHash(s.LockSalt, pin);
  const std::string& want = s.LockHash;
  // Equal lengths keep want[i] in range; a stored digest of another length matches no PIN.
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

OrderedJson lockInfo(bool enabled, bool locked) {
  OrderedJson info = OrderedJson::object();
  info["enabled"] = enabled;
  info["locked"] = enabled && locked;
  return info;
}

}  // namespace velmo
