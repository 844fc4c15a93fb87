// Free mode end to end on loopback: the dev override takes "lo" as the physical network, the
// dev backend serves the catalogue, the real prober measures a live and a dead SOCKS5 node, the
// page hears "free-latency", and the node client's configuration ranks by those figures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_fixture.h"
#include "common/process.h"
#include "latency/latency_monitor.h"
#include "test_support/dev_backend.h"
#include "test_support/tcp_listeners.h"

namespace velmo::testing {
namespace {

class FreeLatencyTest : public AppTest {
 protected:
  void TearDown() override {
    AppTest::TearDown();
    for (const char* v : {"VELMO_DIRECT_NETWORK", "VELMO_PROBE_URL", "VELMO_EXTRA_CA"}) ::unsetenv(v);
    if (socks) {
      socks->kill();
      socks->wait();
    }
  }
  std::shared_ptr<Process> socks;
};

TEST_F(FreeLatencyTest, MeasuresOverTheDirectNetworkAndRanksTheTunnel) {
  DevBackend backend(dir.path("backend"));
  ASSERT_TRUE(backend.ok());
  ::setenv("VELMO_DIRECT_NETWORK", "lo", 1);
  ::setenv("VELMO_API_BASE", backend.apiBase().c_str(), 1);
  ::setenv("VELMO_PROBE_URL", backend.info()["probe_url"].get<std::string>().c_str(), 1);
  ::setenv("VELMO_EXTRA_CA", backend.caFile().c_str(), 1);

  TcpListener port(TcpListener::Kind::refusing);
  SpawnOptions o;
  o.argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port.portText()};
  auto started = startProcess(o);
  ASSERT_TRUE(started.ok());
  socks = *started;
  TcpListener dead(TcpListener::Kind::refusing);
  auto out = [](int p) { return Json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", p}}; };
  backend.control("/control/catalogue",
                  Json{{"free_nodes", Json::array({Json{{"id", "dead"}, {"region", "JP"}, {"out", out(dead.port())}},
                                                   Json{{"id", "live"}, {"region", "US"}, {"out", out(port.port())}},
                                                   Json{{"id", "off"}, {"enabled", false}, {"region", "US"}, {"out", out(1)}}})}});
  build();
  store->Update([](Settings& s) { s.TunnelMode = "free"; });
  app->initializeLatency();
  EXPECT_EQ(app->GetFreeNodeLatency()["checking"], false);

  app->startup(&shell);
  // microsocks may need a moment before it listens: the scan is forced again until it counts.
  ASSERT_TRUE(shell.waitFor([&] {
    auto st = app->GetFreeNodeLatency();
    if (st["checking"] == false && !(st["milliseconds"].value("live", 0) > 0)) app->domReady();
    return st["milliseconds"].value("live", 0) > 0 && st["milliseconds"].value("dead", 0) == -1;
  }, 60s));

  auto events = shell.named("free-latency");
  ASSERT_FALSE(events.empty());
  bool sawChecking = false;
  for (const auto& e : events) sawChecking = sawChecking || e.payload["checking"] == true;
  EXPECT_TRUE(sawChecking);
  auto st = app->GetFreeNodeLatency();
  EXPECT_EQ(st["network"].get<std::string>().rfind("1/1|127.0.0.1|", 0), 0u) << st.dump();
  EXPECT_FALSE(st["milliseconds"].contains("off"));
  EXPECT_EQ(store->Get().FreeNodes.size(), 2u);
  EXPECT_TRUE(fileExists(joinPath(paths.root, "free-latency.json")));

  // The node client is handed the measured node only: the dead one has no valid figure.
  script(kTunnelUp);
  EXPECT_TRUE(app->Toggle());
  ASSERT_TRUE(waitState("on"));
  auto config = parseJson(readFile(joinPath(paths.root, "tunnel-config.json")).valueOr(""));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["mode"], "free");
  EXPECT_EQ((*config)["node"], "live");
  ASSERT_EQ((*config)["free_nodes"].size(), 1u);
}

TEST_F(FreeLatencyTest, OtherModesNeverMeasure) {
  ::setenv("VELMO_DIRECT_NETWORK", "lo", 1);
  build();
  store->Update([](Settings& s) { s.TunnelMode = "psiphon"; });
  app->initializeLatency();
  app->startup(&shell);
  app->domReady();
  EXPECT_TRUE(shell.named("free-latency").empty());
  std::lock_guard lock(app->latency->mu);
  EXPECT_FALSE(app->latency->startupDone);
}

}  // namespace
}  // namespace velmo::testing
