/*
 * Downloads the node list with a single GET and decodes it, turning a transport failure, a status
 * other than 200 or an undecodable body into an error. The connection is made by the caller's dial
 * function, and the caller's context can shorten or cancel the request.
 */
#include "api/api_client.h"
#include "api/http_client.h"
#include "api/remote_config.h"
#include "common/json.h"
#include "latency/latency_monitor.h"

namespace velmo {

Result<std::vector<FreeNode>> fetchLatencyNodes(const ContextPtr& ctx, HttpClient& client, const std::string& base,
                                                std::function<Result<int>(const std::string&, int)> dial) {
  // Trailing slashes are stripped so that "host/" and "host" both lead to
  // "host/api/v1/free/nodes".
  std::string root = base;
  while (!root.empty() && root.back() == '/') root.pop_back();
  HttpRequest req;
  req.method = "GET";
  req.url = root + "/api/v1/free/nodes";
  req.headers = {"User-Agent: " + apiUserAgent(), "Cache-Control: no-cache, no-store"};
  req.timeoutMs = kCatalogueTimeoutMs;
  if (ctx && ctx->deadline()) {
    // The shorter limit wins: the catalogue's own timeout or the time left in the context.
    req.timeoutMs = std::min<long>(req.timeoutMs,
                                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(ctx->remaining()).count()));
  }
  req.maxBody = kCatalogueMaxBody;
  req.cancel = ctx;
  req.dial = std::move(dial);
  auto r = client.send(req);
  if (!r) return makeError(r.error());
  if (r->status != 200) return makeError("node catalog unavailable");
  // A body cut at the limit does not decode, like any other broken body.
  auto j = r->truncated ? std::nullopt : parseOrderedJson(r->body);
  if (!j) return makeError("invalid node catalog");
  auto nodes = readFreeNodes(*j);
  // Both the outer result and the value inside it can be absent, so both are tested before the
  // double dereference below.
  if (!nodes || !*nodes) return makeError("invalid node catalog");
  return std::move(**nodes);
}

}  // namespace velmo
