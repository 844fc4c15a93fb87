#include "modes/route_service.h"

#include "common/build_config.h"
#include "common/context.h"
#include "common/curl_api.h"
#include "common/curl_cancel.h"
#include "common/json.h"
#include "common/log.h"
#include "common/trust_store.h"

namespace velmo {

namespace {

constexpr size_t kInfoLimit = 256 * 1024;

struct Reply {
  bool ok = false;  // the request completed (any status)
  long status = 0;
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string proxy;
  long timeoutSeconds = 30;
  size_t bodyLimit = 0;  // 0: the body is not kept
  bool noReuse = false;
  ContextPtr cancel;  // ends the request early (the tunnel shutting down)
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<std::pair<std::string*, size_t>*>(user);
  size_t len = size * n;
  if (r->first && r->first->size() < r->second) {
    r->first->append(data, std::min(len, r->second - r->first->size()));
  }
  return len;
}

Reply perform(const Request& req) {
  Reply reply;
  const auto& api = curlApi();
  if (!api) {
    logLine("route service: " + api.error());
    return reply;
  }
  if (req.cancel && req.cancel->done()) return reply;
  const CurlApi& curl = **api;
  CURL* c = curl.easy_init();
  if (!c) return reply;
  std::pair<std::string*, size_t> sink{req.bodyLimit ? &reply.body : nullptr, req.bodyLimit};
  curl_slist* headers = nullptr;
  curl.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_TIMEOUT, req.timeoutSeconds);
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The system's store with the extra CA, parsed once for the process: a fresh handle would
  // parse the system's whole CA file again.
  trustOn(curl, c, sharedTrust(curl, config::extraCAFile()));
  if (!req.proxy.empty()) curl.easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  if (req.cancel) cancelWith(curl, c, req.cancel.get());
  if (req.noReuse) {
    curl.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (req.method == "POST") {
    headers = curl.slist_append(headers, "Content-Type: application/json");
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  CURLcode rc = curl.easy_perform(c);
  if (rc == CURLE_OK) {
    reply.ok = true;
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl.slist_free_all(headers);
  curl.easy_cleanup(c);
  return reply;
}

std::string upperTrimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out = s.substr(b, e - b + 1);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

}  // namespace

void setRouteRegion(const std::string& host, const std::string& region,
                    const ContextPtr& cancel) {
  OrderedJson body = OrderedJson::object();
  body["region"] = upperTrimmed(region);
  body["client_ip"] = "";
  body["session_id"] = "";
  perform({"POST", "https://" + host + "/api/route/region", dumpJson(body), "", 30, 0, false,
           cancel});
}

void setRouteCountryNode(const std::string& host, const std::string& country,
                         const std::string& server, const ContextPtr& cancel) {
  std::string ip = server;
  size_t b = ip.find_first_not_of(" \t\r\n\v\f");
  size_t e = ip.find_last_not_of(" \t\r\n\v\f");
  ip = b == std::string::npos ? "" : ip.substr(b, e - b + 1);
  OrderedJson body = OrderedJson::object();
  body["country"] = upperTrimmed(country);
  body["server_ip"] = ip;
  perform({"POST", "https://" + host + "/api/route/country", dumpJson(body), "", 30, 0, false,
           cancel});
}

std::optional<std::vector<std::string>> fetchRouteCountries(const std::string& host,
                                                            const ContextPtr& cancel) {
  Reply r = perform(
      {"GET", "https://" + host + "/api/route/info", "", "", 30, kInfoLimit, false, cancel});
  if (!r.ok) return std::nullopt;
  auto info = parseJson(r.body);
  if (!info) return std::nullopt;
  // A field of the wrong type spoils the whole answer, like a parse error: the regions stay.
  std::vector<std::string> out;
  if (info->is_null()) return out;
  if (!info->is_object()) return std::nullopt;
  auto it = info->find("countries");
  if (it == info->end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const Json& c : *it) {
    if (c.is_null()) continue;
    if (!c.is_object()) return std::nullopt;
    auto field = c.find("country");
    if (field == c.end() || field->is_null()) continue;
    if (!field->is_string()) return std::nullopt;
    std::string code = upperTrimmed(field->get<std::string>());
    if (!code.empty()) out.push_back(std::move(code));
  }
  return out;
}

bool checkThroughProxy(const std::string& url, const std::string& proxyURL,
                       const ContextPtr& cancel) {
  if (proxyURL.rfind("http://", 0) != 0) return false;
  Reply r = perform({"GET", url, "", proxyURL, 8, 0, true, cancel});
  return r.ok && r.status >= 200 && r.status <= 399;
}

void reportGoogleCheck(const std::string& deviceID, bool ok, const ContextPtr& cancel) {
  std::string base = config::apiBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  OrderedJson body = OrderedJson::object();
  body["device_id"] = deviceID;
  body["ok"] = ok;
  perform({"POST", base + "/api/v1/devices/report-google", dumpJson(body), "", 8, 0, false,
           cancel});
}

}  // namespace velmo
