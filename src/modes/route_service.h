// The route service on the route host ("https://" + host + path) and the reachability report.
// Every call is best effort: failures are silent and nothing is retried.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo {

// POST /api/route/region {"region", "client_ip": "", "session_id": ""}.
void setRouteRegion(const std::string& host, const std::string& region);
// POST /api/route/country {"country", "server_ip"}.
void setRouteCountryNode(const std::string& host, const std::string& country,
                         const std::string& server);
// GET /api/route/info: each "country" trimmed and upper-cased, empty ones dropped; nullopt on a
// transport or parse error, or when `countries` or a `country` has the wrong type.
std::optional<std::vector<std::string>> fetchRouteCountries(const std::string& host);
// GET `url` through the HTTP proxy `proxyURL`; true for a status from 200 to 399.
bool checkThroughProxy(const std::string& url, const std::string& proxyURL);
// POST <API base>/api/v1/devices/report-google {"device_id", "ok"}.
void reportGoogleCheck(const std::string& deviceID, bool ok);

}  // namespace velmo
