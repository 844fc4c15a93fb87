// velmo-devbackend STATE_DIR [--demo]: a local stand-in for the service's backend and route
// service. Prints one JSON line naming its ports and CA file, then serves until killed.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>

#include <httplib.h>

#include "backend.h"
#include "common/files.h"
#include "tls_material.h"

using namespace devbackend;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velmo-devbackend STATE_DIR [--demo] [--api-port N] [--route-port N] "
               "[--control-port N] [--listen ADDR]\n");
  return 2;
}

int bindServer(httplib::Server& s, int port, const std::string& host) {
  if (port > 0) return s.bind_to_port(host, port) ? port : -1;
  return s.bind_to_any_port(host);
}

}  // namespace

int main(int argc, char** argv) {
  // An option where the folder belongs ("--help") is not taken for a folder of that name.
  if (argc < 2 || argv[1][0] == '-') return usage();
  Backend b;
  b.stateDir = argv[1];
  int apiPort = 0, routePort = 0, controlPort = 0;
  std::string listen;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](int& out) {
      if (i + 1 >= argc) return false;
      out = std::atoi(argv[++i]);
      return out > 0 && out < 65536;
    };
    if (a == "--demo") b.demo = true;
    else if (a == "--api-port") { if (!number(apiPort)) return usage(); }
    else if (a == "--route-port") { if (!number(routePort)) return usage(); }
    else if (a == "--control-port") { if (!number(controlPort)) return usage(); }
    else if (a == "--listen") {
      // Only an address literal: it goes into the certificate and the printed URLs.
      unsigned char buf[16];
      if (i + 1 >= argc) return usage();
      listen = argv[++i];
      if (inet_pton(AF_INET, listen.c_str(), buf) != 1 && inet_pton(AF_INET6, listen.c_str(), buf) != 1) return usage();
    }
    else return usage();
  }
  std::signal(SIGPIPE, SIG_IGN);

  if (auto s = velmo::makeDirs(b.stateDir, 0700); !s) {
    std::fprintf(stderr, "velmo-devbackend: %s\n", s.error().c_str());
    return 1;
  }
  auto tls = ensureTlsMaterial(b.stateDir, listen);
  if (!tls) {
    std::fprintf(stderr, "velmo-devbackend: %s\n", tls.error().c_str());
    return 1;
  }
  auto db = SqliteDb::open(velmo::joinPath(b.stateDir, "backend.db"));
  if (!db) {
    std::fprintf(stderr, "velmo-devbackend: %s\n", db.error().c_str());
    return 1;
  }
  b.db = std::move(*db);
  b.accounts = std::make_unique<Accounts>(*b.db);
  b.records = std::make_unique<Records>(*b.db);
  b.data = std::make_unique<DataFile>(velmo::joinPath(b.stateDir, "data.json"), b.demo);
  for (velmo::Status s : {b.accounts->createSchema(), b.records->createSchema(),
                          b.records->seedAnnouncements(b.demo), b.data->ensure()}) {
    if (!s) {
      std::fprintf(stderr, "velmo-devbackend: %s\n", s.error().c_str());
      return 1;
    }
  }

  httplib::SSLServer api(tls->serverCert.c_str(), tls->serverKey.c_str());
  httplib::SSLServer route(tls->serverCert.c_str(), tls->serverKey.c_str());
  httplib::Server control;
  if (!api.is_valid() || !route.is_valid()) {
    std::fprintf(stderr, "velmo-devbackend: TLS set-up failed\n");
    return 1;
  }
  installApi(api, b);
  installRoute(route, b);
  installControl(control, b);
  // An answer's head and body leave in separate writes; with Nagle on, the body waited for the
  // client's delayed ACK (about 40 ms) on every kept connection.
  for (httplib::Server* s : std::initializer_list<httplib::Server*>{&api, &route, &control}) {
    s->set_tcp_nodelay(true);
  }

  const std::string host = listen.empty() ? "127.0.0.1" : listen;
  apiPort = bindServer(api, apiPort, host);
  routePort = bindServer(route, routePort, host);
  controlPort = bindServer(control, controlPort, host);
  if (apiPort <= 0 || routePort <= 0 || controlPort <= 0) {
    std::fprintf(stderr, "velmo-devbackend: cannot bind a port on %s\n", host.c_str());
    return 1;
  }

  const std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string apiBase = "https://" + hostText + ":" + std::to_string(apiPort);
  std::string routeHost = hostText + ":" + std::to_string(routePort);
  velmo::OrderedJson line = {{"api_port", apiPort},
                             {"route_port", routePort},
                             {"control_port", controlPort},
                             {"ca_file", tls->caCert},
                             {"api_base", apiBase},
                             {"route_host", routeHost},
                             {"check_url", "https://" + routeHost + "/generate_204"},
                             {"probe_url", apiBase + "/generate_204"},
                             {"control_base", "http://" + hostText + ":" + std::to_string(controlPort)}};
  std::printf("%s\n", velmo::dumpJson(line, -1, false).c_str());
  std::fflush(stdout);

  std::thread t1([&] { api.listen_after_bind(); });
  std::thread t2([&] { route.listen_after_bind(); });
  control.listen_after_bind();
  api.stop();
  route.stop();
  t1.join();
  t2.join();
  return 0;
}
