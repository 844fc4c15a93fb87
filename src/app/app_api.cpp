// The App's hand-over to the backend client: the page's requests and the apps catalogue.
#include "api/api_client.h"
#include "app/app.h"

namespace velmo {

Result<OrderedJson> App::API(const std::string& method, const std::string& path,
                             const std::string& body, bool auth) {
  if (!api) return makeError(kErrNetwork);
  auto r = api->doRequest(method, path, body, auth);
  if (!r) return makeError(r.error());
  return toJson(*r);
}

Result<OrderedJson> App::Apps() {
  if (!api) return makeError(kErrAppsUnavailable);
  auto r = api->apps(paths.appCache);
  if (!r) return makeError(r.error());
  OrderedJson j = OrderedJson::object();
  j["data"] = parseOrderedJson(r->data).value_or(OrderedJson(nullptr));
  j["offline"] = r->offline;
  return j;
}

}  // namespace velmo
