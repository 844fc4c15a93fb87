// A tunnel fixture with the local development backend as route service and API.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/process.h"
#include "tunnel_fixture.h"

namespace velmo::testing {

inline constexpr const char* kUp =
    "pid\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":1}}\nhang\n";

// Helper launches so far (the fake helper counts them).
inline int launches(const Paths& paths) {
  return std::atoi(readFile(joinPath(paths.root, "fake-launches")).valueOr("0").c_str());
}

// The local development backend: its route service answers on loopback over HTTPS with a test
// CA that a development build trusts through VELMO_EXTRA_CA.
class RouteServiceTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    SpawnOptions o;
    o.argv = {std::string(VELMO_BUILD_DIR) + "/velmo-devbackend", dir.path("backend")};
    o.pipeStdout = true;
    auto p = startProcess(o);
    ASSERT_TRUE(p.ok()) << p.error();
    backend = *p;
    int fd = backend->takeStdout();
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fd);
    auto info = parseJson(line);
    ASSERT_TRUE(info.has_value()) << line;
    routeHost = jsonString(*info, "route_host").value_or("");
    controlPort = static_cast<int>(jsonInt(*info, "control_port").value_or(0));
    ::setenv("VELMO_API_BASE", jsonString(*info, "api_base").value_or("").c_str(), 1);
    ::setenv("VELMO_EXTRA_CA", jsonString(*info, "ca_file").value_or("").c_str(), 1);
    store->Update([&](Settings& s) {
      s.TunnelMode = "route";
      s.RouteHost = routeHost;
    });
  }
  void TearDown() override {
    TunnelTest::TearDown();
    if (backend) {
      backend->kill();
      backend->wait();
    }
  }

  void setCountries(const Json& countries) {
    std::string path = dir.path("backend/data.json");
    auto data = parseOrderedJson(readFile(path).valueOr("")).value_or(OrderedJson::object());
    data["route_countries"] = countries;
    ASSERT_TRUE(writeFileAtomic(path, dumpJson(data, 2)).ok());
  }

  // What the client last told the route service.
  Json selection() {
    Json j = curl({"--cacert", std::getenv("VELMO_EXTRA_CA"), "https://" + routeHost + "/api/route/info"});
    return j.is_object() && j.contains("selection") ? j["selection"] : Json();
  }
  // The backend's control interface (plain HTTP on loopback).
  Json control(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "http://127.0.0.1:" + std::to_string(controlPort) + path};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return curl(args);
  }
  // The route service's requests, as the backend received them, oldest first.
  std::vector<Json> routeRequests(const std::string& path) {
    std::vector<Json> out;
    Json all = control("GET", "/control/requests");
    if (!all.is_array()) return out;
    for (const Json& r : all) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  Json curl(const std::vector<std::string>& args) {
    SpawnOptions o;
    o.argv = {"/usr/bin/curl", "-s", "--max-time", "20"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.pipeStdout = true;
    auto p = startProcess(o);
    if (!p) return Json();
    int fd = (*p)->takeStdout();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    (*p)->wait();
    return parseJson(out).value_or(Json());
  }

  std::shared_ptr<Process> backend;
  std::string routeHost;
  int controlPort = 0;
};

}  // namespace velmo::testing
