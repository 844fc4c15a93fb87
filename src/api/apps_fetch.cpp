// apiClient::apps: the backend's catalogue (cached byte for byte), else the cache file, else the
// built-in catalogue.
#include "api/api_client.h"
#include "api/apps_catalogue.h"
#include "common/files.h"

namespace velmo {

Result<AppsFetch> apiClient::apps(const std::string& cachePath) {
  auto r = doRequest("GET", "/api/v1/apps", "", false);
  if (r && r->status == 200 && !r->rawBody.empty()) {
    (void)writeFileAtomic(cachePath, r->rawBody, 0600);
    return AppsFetch{r->rawBody, false};
  }
  if (auto cached = readFile(cachePath); cached && parseOrderedJson(*cached)) {
    return AppsFetch{std::move(*cached), true};
  }
  std::string_view builtIn = builtInAppsCatalogue();
  if (parseOrderedJson(builtIn)) return AppsFetch{std::string(builtIn), true};
  return makeError(kErrAppsUnavailable);
}

}  // namespace velmo
