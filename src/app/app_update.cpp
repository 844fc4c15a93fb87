// The App's release check and snooze.
#include "api/api_client.h"
#include "api/update_check.h"
#include "app/app.h"
#include "store/store.h"

namespace velmo {

OrderedJson App::updateCache() { return updateCacheJson(store->Get()); }

Result<OrderedJson> App::CheckVersion() {
  if (!api) return makeError(kErrNetwork);
  return checkVersion(*api, *store);
}

OrderedJson App::SnoozeUpdate(int64_t code) { return snoozeUpdate(*store, code, unixMillisNow()); }

}  // namespace velmo
