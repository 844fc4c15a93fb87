// Release checks with the user's snooze, kept in the settings so a known (forced) update is
// enforced before any network answer.
#pragma once

#include <cstdint>

#include "common/json.h"
#include "common/result.h"
#include "store/settings.h"

namespace velmo {

class apiClient;
class Store;

inline constexpr const char* kErrUpdateCheck = "检查更新失败，请稍后重试";
inline constexpr int64_t kSnoozeMillis = 24LL * 60 * 60 * 1000;

// UpdateCache: {"latest", "snooze_code", "snooze_until"}.
OrderedJson updateCacheJson(const Settings& s);

// Asks for this platform's newest release; on success the answer is stored verbatim as the
// latest release (cleared by a 404) and the cache is returned.
Result<OrderedJson> checkVersion(apiClient& api, Store& store);

// Postpones `code` until nowMillis + 24 hours.
OrderedJson snoozeUpdate(Store& store, int64_t code, int64_t nowMillis);

int64_t unixMillisNow();

}  // namespace velmo
