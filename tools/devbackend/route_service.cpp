// The route service on its own HTTPS port, standing in for the route host: the country list
// (fetched cross-origin by the page, hence CORS), and the region and country-node choices.
#include <mutex>

#include "backend.h"

namespace devbackend {

using velmo::OrderedJson;

namespace {

void cors(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", req.has_header("Origin") ? req.get_header_value("Origin") : "*");
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Cache-Control, Pragma");
  res.set_header("Access-Control-Max-Age", "600");
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void installRoute(httplib::Server& server, Backend& backend) {
  // The last choices, so tests and the demo can see what the client told the service.
  auto choice = std::make_shared<std::pair<std::mutex, OrderedJson>>();
  choice->second = OrderedJson::object();

  auto handler = [&backend, choice](const httplib::Request& req, httplib::Response& res) {
    cors(req, res);
    Override forced;
    forced.status = 0;
    if (preamble(backend, "route", req, res, &forced)) return;
    auto answer = [&](int status, const OrderedJson& body) {
      sendJson(res, forced.status ? forced.status : status, body);
    };
    if (req.method == "OPTIONS") {
      res.status = 204;
      return;
    }
    if (req.path == "/generate_204") {
      res.status = forced.status ? forced.status : 204;
      return;
    }
    if (req.path == "/api/route/info" && req.method == "GET") {
      auto d = backend.data->load();
      OrderedJson countries = d && d->contains("route_countries") ? (*d)["route_countries"]
                                                                  : OrderedJson::array();
      std::lock_guard<std::mutex> g(choice->first);
      answer(200, {{"countries", countries}, {"selection", choice->second}});
      return;
    }
    if ((req.path == "/api/route/region" || req.path == "/api/route/country") && req.method == "POST") {
      auto body = velmo::parseOrderedJson(req.body);
      if (!body || !body->is_object()) {
        answer(400, {{"error", "invalid_request"}, {"message", "请求内容格式不正确"}});
        return;
      }
      bool region = req.path == "/api/route/region";
      std::string code = upper(velmo::jsonString(*body, region ? "region" : "country").value_or(""));
      if (!code.empty() && (code.size() != 2 || !std::isalpha(static_cast<unsigned char>(code[0])) ||
                            !std::isalpha(static_cast<unsigned char>(code[1])))) {
        answer(400, {{"error", "invalid_region"}, {"message", "地区代码不正确"}});
        return;
      }
      std::lock_guard<std::mutex> g(choice->first);
      choice->second = {{"country", code},
                        {"server_ip", region ? "" : velmo::jsonString(*body, "server_ip").value_or("")}};
      answer(200, {{"ok", true}});
      return;
    }
    answer(404, {{"error", "not_found"}, {"message", "接口不存在"}});
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Options(".*", handler);
}

}  // namespace devbackend
