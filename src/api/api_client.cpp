#include "api/api_client.h"


#include "build_settings.h"
#include "common/build_config.h"
#include "store/settings_json_util.h"
#include "store/store.h"
#include "sysint/device_info.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

bool allowedMethod(const std::string& m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Login and registration answers: "token" and "expires_at" must be strings when present.
struct LoginResult {
  std::string token;
  std::string expiresAt;
  OrderedJson user;
};

std::optional<LoginResult> readLoginResult(const OrderedJson& body) {
  if (!body.is_object()) return std::nullopt;
  LoginResult out;
  for (auto [key, target] : {std::pair{"token", &out.token}, {"expires_at", &out.expiresAt}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  if (auto it = body.find("user"); it != body.end()) out.user = *it;
  return out;
}

}  // namespace

OrderedJson toJson(const APIResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["status"] = r.status;
  j["body"] = r.body;
  return j;
}

std::string apiUserAgent() {
  return std::string("Velmo-") + build::kPlatformTitle + "/" + build::kVersion;
}

apiClient::apiClient(std::shared_ptr<Store> store, PortSource activeHTTPPort, std::string apiBase)
    : store_(std::move(store)),
      port_(std::move(activeHTTPPort)),
      base_(stripTrailingSlashes(std::move(apiBase))),
      http_(config::extraCAFile()) {}

std::shared_ptr<apiClient> newAPIClient(std::shared_ptr<Store> store, std::shared_ptr<Tunnel> tunnel) {
  std::weak_ptr<Tunnel> weak = tunnel;
  auto port = [weak]() {
    auto t = weak.lock();
    return t ? t->ActiveHTTPPort() : 0;
  };
  return std::make_shared<apiClient>(std::move(store), port, config::apiBase());
}

void apiClient::setOnLogout(std::function<void()> f) {
  std::lock_guard<std::mutex> g(cbMu_);
  onLogout_ = std::move(f);
}

void apiClient::setOnUser(std::function<void(const RawJson&)> f) {
  std::lock_guard<std::mutex> g(cbMu_);
  onUser_ = std::move(f);
}

void apiClient::notifyUser(const RawJson& user) {
  std::function<void(const RawJson&)> f;
  {
    std::lock_guard<std::mutex> g(cbMu_);
    f = onUser_;
  }
  if (f) f(user);
}

void apiClient::clearSession() {
  store_->Update([](Settings& s) {
    s.Token.clear();
    s.TokenExpires.clear();
    s.User.clear();
  });
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> g(cbMu_);
    f = onLogout_;
  }
  if (f) f();
}

Result<APIResponse> apiClient::doRequest(std::string method, const std::string& path,
                                         const std::string& body, bool auth) {
  method = upper(std::move(method));
  if (!allowedMethod(method) || path.rfind("/api/v1/", 0) != 0 ||
      path.find("..") != std::string::npos || path.compare(0, 13, "/api/v1/admin") == 0) {
    return makeError(kErrUnsupported);
  }
  if (!body.empty() && !parseOrderedJson(body)) return makeError(kErrBadBody);

  HttpRequest req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  Settings s = store_->Get();
  req.headers = {"Accept: application/json", "User-Agent: " + apiUserAgent(),
                 "Expect:"};
  // "Name;" is how curl sends a header with an empty value.
  std::string deviceId = s.DeviceID.find_first_of("\r\n") == std::string::npos ? s.DeviceID : "";
  req.headers.push_back(deviceId.empty() ? "X-Device-Id;" : "X-Device-Id: " + deviceId);
  req.headers.push_back(body.empty() ? "Content-Type:" : "Content-Type: application/json; charset=utf-8");
  bool tokenSent = false;
  if (auth) {
    std::string token = store_->Token();
    if (!token.empty() && token.find_first_of("\r\n") == std::string::npos) {
      req.headers.push_back("Authorization: Bearer " + token);
      tokenSent = true;
    }
  }
  req.proxyPort = port_ ? port_() : 0;
  {
    std::lock_guard<std::mutex> g(cbMu_);
    req.cancel = life_;
  }

  auto sent = http_.send(req);
  if (!sent) return makeError(kErrNetwork);

  APIResponse r;
  r.status = static_cast<int>(sent->status);
  if (auto parsed = parseOrderedJson(sent->body)) {
    r.body = std::move(*parsed);
    r.rawBody = std::move(sent->body);
  }

  bool cleared = false;
  if (r.status == 401 && tokenSent) {
    clearSession();
    cleared = true;
  } else if (r.status >= 200 && r.status <= 299) {
    if (method == "POST" && (path == "/api/v1/auth/login" || path == "/api/v1/auth/register")) {
      auto login = readLoginResult(r.body);
      if (login && !login->token.empty()) {
        RawJson user = rawJsonText(login->user);
        store_->Update([&](Settings& st) {
          st.Token = login->token;
          st.TokenExpires = login->expiresAt;
          st.User = user;
        });
        r.body = OrderedJson::object();
        r.body["user"] = login->user;
        r.rawBody = dumpJson(r.body, -1, false);
        notifyUser(user);
      }
    } else if (path == "/api/v1/me" && (method == "GET" || method == "PATCH")) {
      RawJson user = rawJsonText(r.body);
      store_->Update([&](Settings& st) { st.User = user; });
      notifyUser(user);
    } else if (path == "/api/v1/me" && method == "DELETE") {
      clearSession();
      cleared = true;
    }
  }
  if (method == "POST" && path == "/api/v1/auth/logout" && !cleared) clearSession();
  return r;
}

void apiClient::setLife(ContextPtr life) {
  std::lock_guard<std::mutex> g(cbMu_);
  life_ = std::move(life);
}

void apiClient::checkIn() {
  DeviceInfo d = readDeviceInfo();
  Json body = Json::object();  // keys come out sorted
  body["platform"] = build::kPlatform;
  body["app_version"] = build::kVersion;
  body["device_id"] = store_->Get().DeviceID;
  body["brand"] = d.brand;
  body["model"] = d.model;
  body["os_version"] = d.version;
  body["locale"] = d.locale;
  (void)doRequest("POST", "/api/v1/devices/checkin", dumpJson(body, -1, false), true);
}

}  // namespace velmo
