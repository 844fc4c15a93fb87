/*
 * Asks the backend for the newest release and keeps its raw answer in the settings, from which the
 * cache object is rebuilt for each caller. A check and a snooze write different fields, so neither
 * disturbs the other. A failed request or an unusable answer returns before any write, so the last
 * known release stays in place.
 */
#include "api/update_check.h"

#include <chrono>

#include "api/api_client.h"
#include "build_settings.h"
#include "store/settings_json_util.h"
#include "store/store.h"

namespace velmo {

OrderedJson updateCacheJson(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  j["latest"] = rawJsonValue(s.UpdateLatest);
  j["snooze_code"] = s.UpdateSnoozeCode;
  j["snooze_until"] = s.UpdateSnoozeUntil;
  return j;
}

Result<OrderedJson> checkVersion(apiClient& api, Store& store) {
  auto r = api.doRequest("GET", std::string("/api/v1/app/version?platform=") + build::kPlatform, "",
                         false);
  if (!r) return makeError(r.error());
  // A 404 is an answer, not a failure: the stored release goes, the snooze fields stay.
  if (r->status == 404) {
    store.Update([](Settings& s) { s.UpdateLatest.clear(); });
    return updateCacheJson(store.Get());
  }
  if (r->status != 200 || r->rawBody.empty()) return makeError(kErrUpdateCheck);
  const OrderedJson& body = r->body;
  auto code = body.is_object() ? body.find("version_code") : body.end();
  // The object test comes first because `code` means nothing for other values. A version_code of
  // 12 passes; "12" and 12.5 are refused.
  if (!body.is_object() || code == body.end() || !code->is_number_integer()) {
    return makeError(kErrUpdateCheck);
  }
  store.Update([&](Settings& s) { s.UpdateLatest = r->rawBody; });
  return updateCacheJson(store.Get());
}

OrderedJson snoozeUpdate(Store& store, int64_t code, int64_t nowMillis) {
  store.Update([&](Settings& s) {
    s.UpdateSnoozeCode = code;
    // With nowMillis at 1000 this stores 86401000.
    s.UpdateSnoozeUntil = nowMillis + kSnoozeMillis;
  });
  return updateCacheJson(store.Get());
}

int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmo
