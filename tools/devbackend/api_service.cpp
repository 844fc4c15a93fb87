// The backend's HTTPS API under /api/v1/, plus /generate_204 and the announcement media.
#include <chrono>
#include <functional>
#include <thread>

#include "backend.h"
#include "common/files.h"
#include "common/log.h"

namespace devbackend {

using velmo::OrderedJson;

namespace {

struct Answer {
  int status = 200;
  OrderedJson body;
};

Answer fail(const ApiError& e) { return {e.status, e.body()}; }
Answer ok(OrderedJson body = OrderedJson{{"ok", true}}) { return {200, std::move(body)}; }

std::string bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return {};
  return h.substr(prefix.size());
}

class Api {
 public:
  explicit Api(Backend& b) : b_(b) {}

  Answer dispatch(const httplib::Request& req) {
    const std::string& m = req.method;
    const std::string& p = req.path;
    if (p == "/api/v1/devices/checkin" && m == "POST") return checkIn(req);
    if (p == "/api/v1/devices/report-google" && m == "POST") return reportGoogle(req);
    if (p == "/api/v1/auth/login" && m == "POST") return login(req);
    if (p == "/api/v1/auth/register" && m == "POST") return registerUser(req);
    if (p == "/api/v1/auth/logout" && m == "POST") return logout(req);
    if (p == "/api/v1/me" && m == "GET") return withUser(req, [](const User& u) { return ok(u.toJson()); });
    if (p == "/api/v1/me" && m == "PATCH") return patchMe(req);
    if (p == "/api/v1/me" && m == "DELETE") return deleteMe(req);
    if (p == "/api/v1/me/password" && m == "PUT") return changePassword(req);
    if (p == "/api/v1/feedback" && m == "POST") return feedback(req);
    if (p == "/api/v1/announcements" && m == "GET") {
      return ok({{"announcements", b_.records->announcements()}});
    }
    if (p == "/api/v1/config" && m == "GET") return config(req);
    if (p == "/api/v1/hy2/servers" && m == "GET") return fromData("hy2_servers", "servers");
    if (p == "/api/v1/free/nodes" && m == "GET") return fromData("free_nodes", "nodes");
    if (p == "/api/v1/app/version" && m == "GET") return version(req);
    if (p == "/api/v1/apps" && m == "GET") return apps();
    return fail({404, "not_found", "接口不存在"});
  }

 private:
  std::optional<OrderedJson> object(const httplib::Request& req) {
    auto j = velmo::parseOrderedJson(req.body);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
  }

  std::optional<OrderedJson> data() { return b_.data->load(); }

  int64_t ttl() {
    auto d = data();
    int64_t t = d ? velmo::jsonInt(*d, "token_ttl_seconds").value_or(0) : 0;
    return t > 0 ? t : 30 * 24 * 3600;
  }

  static Answer session(const Outcome<Session>& s) {
    if (const auto* e = std::get_if<ApiError>(&s)) return fail(*e);
    const Session& v = std::get<Session>(s);
    return ok({{"token", v.token}, {"expires_at", v.expiresAt}, {"user", v.user.toJson()}});
  }

  Answer withUser(const httplib::Request& req, const std::function<Answer(const User&)>& f) {
    auto user = b_.accounts->userForToken(bearer(req));
    if (!user) return fail(unauthorized());
    return f(*user);
  }

  Answer checkIn(const httplib::Request& req) {
    auto body = object(req);
    if (!body) return fail(badRequest("请求内容格式不正确"));
    auto id = velmo::jsonString(*body, "device_id");
    if (!id || id->empty()) return fail(badRequest("缺少设备号"));
    if (!b_.records->checkIn(*body)) return fail(serverError());
    return ok();
  }

  Answer reportGoogle(const httplib::Request& req) {
    auto body = object(req);
    if (!body) return fail(badRequest("请求内容格式不正确"));
    auto id = velmo::jsonString(*body, "device_id");
    auto good = velmo::jsonBool(*body, "ok");
    if (!id || id->empty() || !good) return fail(badRequest("请求内容格式不正确"));
    if (!b_.records->googleReport(*id, *good)) return fail(serverError());
    return ok();
  }

  Answer login(const httplib::Request& req) {
    auto body = object(req);
    if (!body) return fail(badRequest("请求内容格式不正确"));
    return session(b_.accounts->login(velmo::jsonString(*body, "username").value_or(""),
                                      velmo::jsonString(*body, "password").value_or(""), ttl()));
  }

  Answer registerUser(const httplib::Request& req) {
    auto body = object(req);
    if (!body) return fail(badRequest("请求内容格式不正确"));
    return session(b_.accounts->registerUser(velmo::jsonString(*body, "username").value_or(""),
                                             velmo::jsonString(*body, "password").value_or(""),
                                             velmo::jsonString(*body, "email").value_or(""), ttl()));
  }

  Answer logout(const httplib::Request& req) {
    std::string token = bearer(req);
    if (!b_.accounts->userForToken(token)) return fail(unauthorized());
    b_.accounts->logout(token);
    return ok();
  }

  Answer patchMe(const httplib::Request& req) {
    return withUser(req, [&](const User& u) {
      auto body = object(req);
      if (!body) return fail(badRequest("请求内容格式不正确"));
      auto r = b_.accounts->updateProfile(u.id, velmo::jsonString(*body, "nickname"),
                                          velmo::jsonString(*body, "email"));
      if (const auto* e = std::get_if<ApiError>(&r)) return fail(*e);
      return ok(std::get<User>(r).toJson());
    });
  }

  Answer deleteMe(const httplib::Request& req) {
    return withUser(req, [&](const User& u) {
      auto body = object(req);
      if (!body) return fail(badRequest("请求内容格式不正确"));
      if (auto e = b_.accounts->deleteAccount(u.id, velmo::jsonString(*body, "password").value_or(""))) {
        return fail(*e);
      }
      return ok();
    });
  }

  Answer changePassword(const httplib::Request& req) {
    return withUser(req, [&](const User& u) {
      auto body = object(req);
      if (!body) return fail(badRequest("请求内容格式不正确"));
      if (auto e = b_.accounts->changePassword(u.id, bearer(req),
                                               velmo::jsonString(*body, "old_password").value_or(""),
                                               velmo::jsonString(*body, "new_password").value_or(""))) {
        return fail(*e);
      }
      return ok();
    });
  }

  Answer feedback(const httplib::Request& req) {
    int64_t userId = 0;
    std::string token = bearer(req);
    if (!token.empty()) {
      auto user = b_.accounts->userForToken(token);
      if (!user) return fail(unauthorized());
      userId = user->id;
    }
    auto body = object(req);
    if (!body) return fail(badRequest("请求内容格式不正确"));
    std::string content = trimmed(velmo::jsonString(*body, "content").value_or(""));
    if (content.empty()) return fail(badRequest("请填写反馈内容"));
    size_t chars = 0;
    for (unsigned char c : content) chars += (c & 0xC0) != 0x80;
    if (chars > 2000) return fail(badRequest("反馈内容不能超过2000字"));
    if (!b_.records->feedback(userId, content, trimmed(velmo::jsonString(*body, "contact").value_or("")),
                              velmo::jsonString(*body, "app_version").value_or(""),
                              velmo::jsonString(*body, "device").value_or(""))) {
      return fail(serverError());
    }
    return ok();
  }

  Answer config(const httplib::Request& req) {
    auto d = data();
    if (!d || !d->contains("config")) return fail(serverError());
    OrderedJson cfg = (*d)["config"];
    // A real backend tells the client the address it sees, unless the operator fixed one.
    if (cfg.is_object() && !cfg.contains("client_ip")) cfg["client_ip"] = req.remote_addr;
    return ok(cfg);
  }

  Answer fromData(const char* key, const char* answerKey) {
    auto d = data();
    if (!d) return fail(serverError());
    OrderedJson out = OrderedJson::object();
    if (d->contains(key)) out[answerKey] = (*d)[key];
    return ok(out);
  }

  Answer version(const httplib::Request& req) {
    std::string platform = req.get_param_value("platform");
    if (platform.empty()) return fail(badRequest("缺少平台参数"));
    auto d = data();
    if (!d) return fail(serverError());
    const OrderedJson& releases = (*d)["releases"];
    if (!releases.is_object() || !releases.contains(platform) || releases[platform].is_null()) {
      return fail({404, "not_found", "暂无可用版本"});
    }
    return ok(releases[platform]);
  }

  Answer apps() {
    auto d = data();
    if (!d || !d->contains("apps")) return fail(serverError());
    return ok((*d)["apps"]);
  }

  Backend& b_;
};

}  // namespace

void sendJson(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(velmo::dumpJson(body, -1, false), "application/json; charset=utf-8");
}

bool preamble(Backend& backend, const char* service, const httplib::Request& req,
              httplib::Response& res, Override* statusOnly) {
  OrderedJson headers = OrderedJson::object();
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    headers[k] = v;
  }
  backend.log.add({{"service", service},
                   {"method", req.method},
                   {"path", req.path},
                   {"target", req.target},
                   {"headers", headers},
                   {"body", req.body}});
  auto o = backend.overrides.take(req.method, req.path);
  if (!o) return false;
  if (o->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o->delayMs));
  if (o->statusOnly) {
    *statusOnly = *o;
    return false;
  }
  res.status = o->status;
  if (o->oversizeBytes > 0) {
    res.set_content(oversizedBody(o->oversizeBytes), o->contentType);
  } else {
    res.set_content(o->body.value_or(""), o->contentType);
  }
  return true;
}

void installApi(httplib::Server& server, Backend& backend) {
  auto api = std::make_shared<Api>(backend);
  auto handler = [&backend, api](const httplib::Request& req, httplib::Response& res) {
    Override forced;
    forced.status = 0;
    if (preamble(backend, "api", req, res, &forced)) return;
    if (req.path == "/generate_204") {
      res.status = forced.status ? forced.status : 204;
      return;
    }
    if (req.path.rfind("/media/", 0) == 0 && req.method == "GET") {
      std::string name = req.path.substr(7);
      if (name.find('/') != std::string::npos || name.find("..") != std::string::npos || name.empty()) {
        res.status = 404;
        return;
      }
      std::string type = "application/octet-stream";
      std::string bytes = builtInMedia(name, type);
      if (bytes.empty()) {
        auto file = velmo::readFile(velmo::joinPath(velmo::joinPath(backend.stateDir, "media"), name));
        if (!file) {
          res.status = 404;
          return;
        }
        bytes = std::move(*file);
        if (name.ends_with(".webm")) type = "video/webm";
        else if (name.ends_with(".mp4")) type = "video/mp4";
        else if (name.ends_with(".png")) type = "image/png";
        else if (name.ends_with(".jpg")) type = "image/jpeg";
      }
      res.set_content(bytes, type);
      return;
    }
    Answer a = api->dispatch(req);
    sendJson(res, forced.status ? forced.status : a.status, a.body);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

}  // namespace devbackend
