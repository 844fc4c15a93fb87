#include "common/build_config.h"

#include <cstdlib>

namespace velmo::config {

namespace {
std::string pick([[maybe_unused]] const char* env, const char* builtIn) {
#if VELMO_DEV_BUILD
  if (const char* v = std::getenv(env); v && *v) return v;
#endif
  return builtIn;
}
}  // namespace

std::string apiBase() { return pick("VELMO_API_BASE", build::kApiBase); }
std::string routeHost() { return pick("VELMO_ROUTE_HOST", build::kRouteHost); }
std::string checkURL() { return pick("VELMO_CHECK_URL", build::kCheckURL); }
std::string probeURL() { return pick("VELMO_PROBE_URL", build::kProbeURL); }
std::string browserHome() { return pick("VELMO_BROWSER_HOME", build::kBrowserHome); }
std::string browserSearch() { return pick("VELMO_BROWSER_SEARCH", build::kBrowserSearch); }
std::string extraCAFile() { return pick("VELMO_EXTRA_CA", ""); }

}  // namespace velmo::config
