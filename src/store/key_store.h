// Where the key that protects stored secrets (protect.h) lives.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

namespace velmo {

// The protection key (kSecretKeySize bytes), made and stored on first use. A key file left by an
// earlier run wins; otherwise the Secret Service keeps the key when one answers within
// `serviceTimeout`, else a 0600 file under the user's configuration folder does.
Result<std::string> loadProtectionKey(
    std::chrono::milliseconds serviceTimeout = std::chrono::milliseconds(3000));

// $XDG_CONFIG_HOME/velmo/secret.key; empty when there is no configuration folder.
std::string protectionKeyFilePath();

}  // namespace velmo
