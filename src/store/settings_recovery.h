// What the store does with a settings file it cannot use: damaged files are moved aside (never
// overwritten) so a person can still recover the language, device id, upstream and session
// from them, and temporaries left by a killed save are cleared.
#pragma once

#include <string>

#include "common/result.h"

namespace velmo {

// At most this many damaged copies are kept beside the settings file; older ones are removed.
inline constexpr int kKeptDamagedCopies = 5;
// A settings file is a few kilobytes; one far larger is not ours to load.
inline constexpr long long kMaxSettingsBytes = 4 * 1024 * 1024;

// Renames `path` to `path` + ".bad-" + UTC time ("20261216T081006Z", "-2" and on when taken),
// then keeps only the newest kKeptDamagedCopies. Returns the new path.
Result<std::string> moveDamagedAside(const std::string& path);

// Removes temporaries of `path` (path + kTempInfix + ...) older than a few minutes: ones a
// killed save left, never one a running save is writing.
void removeStaleTemporaries(const std::string& path);

}  // namespace velmo
