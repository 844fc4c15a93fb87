#include "store/protect.h"

#include <mutex>

#include "common/base64.h"
#include "common/log.h"
#include "store/key_store.h"
#include "store/secret_box.h"

namespace velmo {

namespace {

std::once_flag g_keyOnce;
std::optional<std::string> g_key;

const std::optional<std::string>& protectionKey() {
  std::call_once(g_keyOnce, [] {
    auto key = loadProtectionKey();
    if (key) {
      g_key = std::move(key.value());
    } else {
      logLine("secret protection unavailable: " + key.error());
    }
  });
  return g_key;
}

}  // namespace

void prepareSecretProtection() { protectionKey(); }

std::string protectSecret(const std::string& plain) {
  if (plain.empty()) return {};
  const auto& key = protectionKey();
  if (!key) return {};
  auto box = sealSecret(*key, plain);
  if (!box) {
    logLine("protect secret: " + box.error());
    return {};
  }
  return base64Encode(*box);
}

std::optional<std::string> unprotectSecret(const std::string& stored) {
  auto box = base64Decode(stored);
  if (!box) return std::nullopt;
  const auto& key = protectionKey();
  if (!key) return std::nullopt;
  return openSecret(*key, *box);
}

}  // namespace velmo
