// The program's single gate to the backend's JSON API under "/api/v1/". It also owns the login
// session: the token is stored in the settings and never handed to the page.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/http_client.h"
#include "common/json.h"
#include "common/result.h"
#include "store/settings.h"

namespace velmo {

class Store;
class Tunnel;

// What App.API hands the page: the status and the body as JSON (null when empty or not JSON).
struct APIResponse {
  int status = 0;
  OrderedJson body;     // null when the body was empty or not valid JSON
  std::string rawBody;  // the bytes read (at most 4 MiB), when they were valid JSON
};
OrderedJson toJson(const APIResponse& r);

// User-facing texts of the client.
inline constexpr const char* kErrUnsupported = "不支持的请求";
inline constexpr const char* kErrBadBody = "请求内容格式不正确";
inline constexpr const char* kErrNetwork = "网络连接失败，请稍后重试";
inline constexpr const char* kErrAppsUnavailable = "加载失败，请检查网络后重试";

struct AppsFetch {
  std::string data;  // the catalogue's JSON text
  bool offline = false;
};

class apiClient {
 public:
  // The tunnel's local HTTP port while it is "on", else 0; asked before every request.
  using PortSource = std::function<int()>;

  apiClient(std::shared_ptr<Store> store, PortSource activeHTTPPort, std::string apiBase);

  // The one request routine. `method` in any case; `body` JSON text or empty; `auth` sends the
  // session token when one is stored and not expired.
  Result<APIResponse> doRequest(std::string method, const std::string& path, const std::string& body,
                                bool auth);
  // Empties token, expiry and user in one update, then calls onLogout.
  void clearSession();
  // The device check-in; result and errors are ignored.
  void checkIn();
  // The apps catalogue: the backend's, else the cache file's, else the built-in one.
  Result<AppsFetch> apps(const std::string& cachePath);

  // Called after the session was cleared / the stored user record changed (raw JSON, empty for
  // none). Run on the requesting thread, after the settings were saved.
  // Requests in flight are abandoned, and new ones fail at once, when `life` ends.
  void setLife(ContextPtr life);

  void setOnLogout(std::function<void()> f);
  void setOnUser(std::function<void(const RawJson& user)> f);

  // The API base with trailing "/" removed.
  const std::string& apiBase() const { return base_; }
  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  void notifyUser(const RawJson& user);

  std::shared_ptr<Store> store_;
  PortSource port_;
  std::string base_;
  HttpClient http_;

  std::mutex cbMu_;
  std::function<void()> onLogout_;
  std::function<void(const RawJson&)> onUser_;
  ContextPtr life_;
};

// The client for the program: the build's API base, backend traffic through the tunnel's local
// HTTP port while it is "on".
std::shared_ptr<apiClient> newAPIClient(std::shared_ptr<Store> store, std::shared_ptr<Tunnel> tunnel);

// "Velmo-Linux/1.2.94" on this platform.
std::string apiUserAgent();

}  // namespace velmo
