// The route service on the route host ("https://" + host + path) and the reachability report.
// Every call is best effort: failures are silent and nothing is retried. A call whose `cancel`
// context ends is abandoned within about a second (null: runs to its own time limit).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"

namespace velmo {

// POST /api/route/region {"region", "client_ip": "", "session_id": ""}.
void setRouteRegion(const std::string& host, const std::string& region,
                    const ContextPtr& cancel = nullptr);
// POST /api/route/country {"country", "server_ip"}.
void setRouteCountryNode(const std::string& host, const std::string& country,
                         const std::string& server, const ContextPtr& cancel = nullptr);
// GET /api/route/info: each "country" trimmed and upper-cased, empty ones dropped; nullopt on a
// transport or parse error, or when `countries` or a `country` has the wrong type.
std::optional<std::vector<std::string>> fetchRouteCountries(const std::string& host,
                                                            const ContextPtr& cancel = nullptr);
// GET `url` through the HTTP proxy `proxyURL`; true for a status from 200 to 399.
bool checkThroughProxy(const std::string& url, const std::string& proxyURL,
                       const ContextPtr& cancel = nullptr);
// POST <API base>/api/v1/devices/report-google {"device_id", "ok"}.
void reportGoogleCheck(const std::string& deviceID, bool ok, const ContextPtr& cancel = nullptr);

}  // namespace velmo
