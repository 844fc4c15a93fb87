// The control interface: plain HTTP on a loopback port of its own, never under /api/v1/, for
// tests and scripts to change what the backend serves and to read what it received.
#include "backend.h"

namespace devbackend {

using velmo::OrderedJson;

namespace {

void bad(httplib::Response& res, const std::string& why) { sendJson(res, 400, {{"error", why}}); }
void done(httplib::Response& res) { sendJson(res, 200, {{"ok", true}}); }

std::optional<OrderedJson> parsed(const httplib::Request& req, httplib::Response& res) {
  auto j = velmo::parseOrderedJson(req.body);
  if (!j) bad(res, "body is not JSON");
  return j;
}

void store(Backend& b, httplib::Response& res, const std::string& key, const OrderedJson& value) {
  if (auto s = b.data->set(key, value); !s) {
    sendJson(res, 500, {{"error", s.error()}});
    return;
  }
  done(res);
}

}  // namespace

void installControl(httplib::Server& server, Backend& b) {
  server.Get("/control/health", [](const httplib::Request&, httplib::Response& res) { done(res); });

  server.Post("/control/config", [&b](const httplib::Request& req, httplib::Response& res) {
    if (auto j = parsed(req, res)) store(b, res, "config", *j);
  });

  server.Post("/control/catalogue", [&b](const httplib::Request& req, httplib::Response& res) {
    auto j = parsed(req, res);
    if (!j) return;
    if (!j->is_object()) return bad(res, "body must be an object");
    for (const char* key : {"hy2_servers", "free_nodes"}) {
      if (!j->contains(key)) continue;
      if (auto s = b.data->set(key, (*j)[key]); !s) return sendJson(res, 500, {{"error", s.error()}});
    }
    done(res);
  });

  server.Post("/control/release", [&b](const httplib::Request& req, httplib::Response& res) {
    auto j = parsed(req, res);
    if (!j) return;
    auto platform = velmo::jsonString(*j, "platform");
    if (!platform || platform->empty() || !j->contains("release")) {
      return bad(res, "need platform and release");
    }
    auto d = b.data->load();
    OrderedJson releases = d && (*d)["releases"].is_object() ? (*d)["releases"] : OrderedJson::object();
    releases[*platform] = (*j)["release"];
    store(b, res, "releases", releases);
  });

  server.Post("/control/apps", [&b](const httplib::Request& req, httplib::Response& res) {
    if (auto j = parsed(req, res)) store(b, res, "apps", *j);
  });

  server.Post("/control/route", [&b](const httplib::Request& req, httplib::Response& res) {
    auto j = parsed(req, res);
    if (!j) return;
    if (!j->contains("countries")) return bad(res, "need countries");
    store(b, res, "route_countries", (*j)["countries"]);
  });

  server.Post("/control/settings", [&b](const httplib::Request& req, httplib::Response& res) {
    auto j = parsed(req, res);
    if (!j) return;
    auto ttl = velmo::jsonInt(*j, "token_ttl_seconds");
    if (!ttl || *ttl <= 0) return bad(res, "need a positive token_ttl_seconds");
    store(b, res, "token_ttl_seconds", *ttl);
  });

  server.Post("/control/expire-tokens", [&b](const httplib::Request&, httplib::Response& res) {
    b.accounts->expireAllTokens();
    done(res);
  });

  server.Post("/control/status", [&b](const httplib::Request& req, httplib::Response& res) {
    auto j = parsed(req, res);
    if (!j) return;
    std::string why;
    auto o = Override::fromJson(*j, why);
    if (!o) return bad(res, why);
    b.overrides.add(std::move(*o));
    done(res);
  });
  server.Delete("/control/status", [&b](const httplib::Request&, httplib::Response& res) {
    b.overrides.clear();
    done(res);
  });

  server.Get("/control/requests", [&b](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, b.log.all());
  });
  server.Delete("/control/requests", [&b](const httplib::Request&, httplib::Response& res) {
    b.log.clear();
    done(res);
  });

  server.Get("/control/devices", [&b](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, b.records->devices());
  });
  server.Get("/control/google-reports", [&b](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, b.records->googleReports());
  });
  server.Get("/control/feedback", [&b](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, b.records->feedbackList());
  });

  server.Post("/control/reset", [&b](const httplib::Request&, httplib::Response& res) {
    b.overrides.clear();
    b.log.clear();
    if (auto s = b.data->reset(); !s) return sendJson(res, 500, {{"error", s.error()}});
    done(res);
  });
}

}  // namespace devbackend
