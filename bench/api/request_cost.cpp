// What the backend's HTTPS client costs per request and keeps afterwards, against the dev
// backend (its CA trusted beside the system's store, as a release trusts only the system's):
// heap in use (mallinfo2) and RSS after 1, 2, 8 and 50 requests, CPU and wall time of each
// round, and the TCP connections the client opened (read from /proc/net/tcp).
//
//   build/velmo-bench-api [PARALLEL] [REQUESTS] [api|route|scan]
//
// Rounds of PARALLEL requests at once (default 1) until REQUESTS (default 50). To set another
// build's client beside this one, link this file against that build's velmo_api, velmo_modes and
// velmo_common libraries and run both in turns. The dev backend closes a connection after its
// fifth request, so a new connection comes every fifth round.
// `route`: each request is the route service's country list from the backend's route port (a
// fresh handle each). `scan`: each request is made by a client of its own, as a free-node scan
// makes one. Both trust the backend's CA through VELMO_EXTRA_CA as a dev build does, unless it
// is set already: set it empty for a release's trust (the system's store alone). The bench makes
// no mount namespace: run as it is, the backend is then refused after the handshake; for answers,
// run it under `unshare -m` with the backend's CA added to a copy of the system's CA file
// bind-mounted over it.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "modes/route_service.h"
#include "test_support/dev_backend.h"
#include "test_support/temp_dir.h"

namespace {

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double cpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}
double heapKiB() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}
double rssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * (static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0);
}

// Local addresses of established connections to `port`: each is one connection the client
// opened (the server's side of each is listed with the ports the other way round).
void collectConnections(int port, std::set<std::string>& seen) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, want) == 0) seen.insert(local);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The backend is the one built beside this bench (VELMO_BUILD_DIR).
  const int parallel = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const int total = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const std::string mode = argc > 3 ? argv[3] : "api";
  if (mode != "api" && mode != "route" && mode != "scan") {
    std::fprintf(stderr, "usage: velmo-bench-api [PARALLEL] [REQUESTS] [api|route|scan]\n");
    return 2;
  }
  velmo::TempDir dir;
  velmo::testing::DevBackend backend(dir.path("backend"));
  if (!backend.ok()) {
    std::fprintf(stderr, "the dev backend did not start\n");
    return 1;
  }
  const std::string url = backend.apiBase() + "/api/v1/config";
  const std::string routeHost = backend.info().value("route_host", "");
  const int port = mode == "route" ? backend.routePort() : backend.apiPort();
  // Read by the route service and the scan's client as the program reads it.
  ::setenv("VELMO_EXTRA_CA", backend.caFile().c_str(), 0);
  const std::string extraCA = std::getenv("VELMO_EXTRA_CA");
  velmo::HttpClient http(mode == "api" ? backend.caFile() : extraCA);
  if (mode == "api") {
    std::printf("api client: %d at once, %d requests\n", parallel, total);
  } else {
    std::printf("%s: %d at once, %d requests, extra CA %s\n", mode == "route" ? "route service" : "scan client", parallel,
                total, extraCA.empty() ? "none" : "the backend's");
  }
  std::printf("before: heap %.0f KiB, rss %.0f KiB\n", heapKiB(), rssKiB());
  const std::set<int> marks = {1, 2, 8, 50, 100, 200};
  std::set<std::string> connections;
  int done = 0, failed = 0;
  while (done < total) {
    const int n = std::min(parallel, total - done);
    const double w0 = wallMs(), c0 = cpuMs();
    std::vector<std::thread> callers;
    std::vector<int> good(n, 0);
    for (int i = 0; i < n; ++i) {
      callers.emplace_back([&, i] {
        if (mode == "route") {
          good[i] = velmo::fetchRouteCountries(routeHost).has_value();
          return;
        }
        velmo::HttpRequest r;
        r.method = "GET";
        r.url = url;
        if (mode == "scan") {
          velmo::HttpClient own(extraCA);
          auto res = own.send(r);
          good[i] = res && res->status == 200;
          return;
        }
        auto res = http.send(r);
        good[i] = res && res->status == 200;
      });
    }
    for (auto& t : callers) t.join();
    const double wall = wallMs() - w0, cpu = cpuMs() - c0;
    for (int g : good) failed += g ? 0 : 1;
    const int before = done;
    done += n;
    collectConnections(port, connections);
    std::printf("round %d: wall %.2f ms, cpu %.2f ms, connections so far %zu\n", done / parallel, wall, cpu,
                connections.size());
    // Once per round, however many of the marks it passed.
    auto mark = marks.upper_bound(before);
    if (mark != marks.end() && *mark <= done) {
      std::printf("after %d requests: heap %.0f KiB, rss %.0f KiB, connections %zu, failed %d\n", done, heapKiB(),
                  rssKiB(), connections.size(), failed);
    }
  }
  return failed == 0 ? 0 : 1;
}
