#include "common/curl_api.h"

#include "common/shared_library.h"

namespace velmo {

Result<const CurlApi*> loadCurlApi(const char* soname) {
  auto* api = new CurlApi;  // kept: transfers may run until the process ends
  const SymbolSlot slots[] = {
      symbolSlot("curl_global_init", api->global_init),
      symbolSlot("curl_easy_init", api->easy_init),
      symbolSlot("curl_easy_setopt", api->easy_setopt),
      symbolSlot("curl_easy_perform", api->easy_perform),
      symbolSlot("curl_easy_getinfo", api->easy_getinfo),
      symbolSlot("curl_easy_reset", api->easy_reset),
      symbolSlot("curl_easy_cleanup", api->easy_cleanup),
      symbolSlot("curl_easy_strerror", api->easy_strerror),
      symbolSlot("curl_share_init", api->share_init),
      symbolSlot("curl_share_setopt", api->share_setopt),
      symbolSlot("curl_share_cleanup", api->share_cleanup),
      symbolSlot("curl_slist_append", api->slist_append),
      symbolSlot("curl_slist_free_all", api->slist_free_all),
      symbolSlot("curl_url", api->url),
      symbolSlot("curl_url_set", api->url_set),
      symbolSlot("curl_url_get", api->url_get),
      symbolSlot("curl_url_cleanup", api->url_cleanup),
      symbolSlot("curl_free", api->free),
  };
  if (Status s = bindLibrary(soname, slots); !s) {
    delete api;
    return makeError(s.error());
  }
  if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    delete api;
    return makeError(std::string(soname) + ": global initialisation failed");
  }
  return static_cast<const CurlApi*>(api);
}

const Result<const CurlApi*>& curlApi() {
  // Thread-safe once: the first requests may come from several threads at the same time.
  static const Result<const CurlApi*> api = loadCurlApi("libcurl.so.4");
  return api;
}

}  // namespace velmo
