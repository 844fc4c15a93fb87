/*
 * Checks how ProbeAuto walks the modes in AutoOrder and returns the name of the winner, or an
 * empty string. Loopback listeners that answer, refuse or stay silent play the servers, and time
 * bounds show whether a limit was waited out or skipped. A winner from the chain is stored as
 * AutoProbeMode together with the client address it was found under. Region and server selection
 * may follow after the return, which is why some checks poll the store.
 */
#include <gtest/gtest.h>

#include "common/hex.h"

#include <future>
#include <thread>

#include "app_fixture.h"
#include "test_support/tcp_listeners.h"

namespace velmo::testing {
namespace {

using Kind = TcpListener::Kind;
using SteadyClock = std::chrono::steady_clock;

// Rounds down to whole milliseconds; the steady clock keeps the bounds independent of changes to
// the system time.
std::chrono::milliseconds since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

class ProbeAutoTest : public AppTest {
 protected:
  // Auto mode on a known network key, with the given chain; the route host is a local listener.
  void setUpAuto(const std::string& order, const TcpListener& routeHost) {
    // build() has to come first, because the settings are written through the store straight after
    // it.
    build();
    store->Update([&](Settings& s) {
      s.TunnelMode = "auto";
      s.AutoOrder = order;
      // This address is the key that a stored result carries: the tests expect it back in
      // AutoProbeIP.
      s.ClientIP = "198.51.100.7";
      s.RouteHost = "127.0.0.1:" + routeHost.portText();
    });
  }
  // The Psiphon server list as the tunnel writes it, one entry on 127.0.0.1:port.
  void psiphonServer(const TcpListener& server, const std::string& region) {
    // The region is pasted in unescaped, so pass plain codes; the port goes in as a JSON number.
    std::string json = R"({"ipAddress":"127.0.0.1","region":")" + region +
                       R"(","sshPort":)" + server.portText() + "}";
    // One line of the list is the hex form of four space-separated words followed by the JSON
    // object. A failed ASSERT here leaves this helper but not the calling test.
    ASSERT_TRUE(writeFileAtomic(joinPath(paths.tunnel, "embedded_server_entries"),
                                hexLower("127.0.0.1 1 00 CERT " + json) + "\n")
                    .ok());
  }
};

TEST_F(ProbeAutoTest, DeadPsiphonThenRouteWinsAndIsStoredWithTheKey) {
  TcpListener route(Kind::answering);
  TcpListener psiphon(Kind::refusing);
  setUpAuto("psiphon,route", route);
  psiphonServer(psiphon, "DE");
  store->Update([](Settings& s) { s.Region = "FR"; });
  auto start = SteadyClock::now();
  EXPECT_EQ(app->ProbeAuto(), "route");
  auto took = since(start);
  EXPECT_GE(took, 4900ms);  // the whole Psiphon race
  EXPECT_LE(took, 7000ms);
  Settings s = store->Get();
  EXPECT_EQ(s.AutoProbeMode, "route");
  EXPECT_EQ(s.AutoProbeIP, "198.51.100.7");
  EXPECT_EQ(s.resolveMode(), "route");
  // No route regions known: the label "auto" selects nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(store->Get().Region, "FR");
}

// With no server list there is nothing to race, so the answer comes within 2 s, where the test
// above needs at least 4.9 s for the same order.
TEST_F(ProbeAutoTest, NoPsiphonListYetMovesOnAtOnce) {
  TcpListener route(Kind::answering);
  setUpAuto("psiphon,route", route);
  auto start = SteadyClock::now();
  EXPECT_EQ(app->ProbeAuto(), "route");
  EXPECT_LE(since(start), 2000ms);
}

TEST_F(ProbeAutoTest, NothingReachableStoresNothingAfterEveryLimit) {
  TcpListener route(Kind::refusing);
  TcpListener node(Kind::blackholed);
  setUpAuto("route,hysteria2", route);
  // An earlier result is planted to show that a probe without a winner leaves it alone instead of
  // clearing it.
  store->Update([&](Settings& s) {
    s.AutoProbeMode = "psiphon";
    s.AutoProbeIP = "earlier";
    s.Hy2Servers = {Hy2Server{"n", "JP", "hysteria2://pw@127.0.0.1:" + node.portText()}};
  });
  auto start = SteadyClock::now();
  EXPECT_EQ(app->ProbeAuto(), "");
  auto took = since(start);
  EXPECT_GE(took, 7900ms);
  EXPECT_LE(took, 10000ms);
  EXPECT_EQ(store->Get().AutoProbeMode, "psiphon");
  EXPECT_EQ(store->Get().AutoProbeIP, "earlier");
}

// FreeForce overrides the chain: "free" is not in the order and the route would answer, yet "free"
// is returned and no probe result is stored.
TEST_F(ProbeAutoTest, FreeForceAnswersAtOnce) {
  TcpListener route(Kind::answering);
  setUpAuto("route", route);
  store->Update([](Settings& s) { s.FreeForce = true; });
  auto start = SteadyClock::now();
  EXPECT_EQ(app->ProbeAuto(), "free");
  EXPECT_LE(since(start), 500ms);
  EXPECT_EQ(store->Get().AutoProbeMode, "");
}

TEST_F(ProbeAutoTest, ConfigurationChangedDuringTheRaceIsNotStored) {
  TcpListener route(Kind::answering);
  TcpListener psiphon(Kind::blackholed);
  setUpAuto("psiphon,route", route);
  psiphonServer(psiphon, "DE");
  // launch::async starts the probe at once on its own thread. A deferred call would not run until
  // get(), and wait_for would not report ready.
  auto answer = std::async(std::launch::async, [&] { return app->ProbeAuto(); });
  // The silent server keeps the Psiphon race open, so after one second the change falls in the
  // middle of it. The answer then follows the new order, whose first mode is "free".
  std::this_thread::sleep_for(1s);
  store->Update([](Settings& s) { s.AutoOrder = "free,route"; });
  ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "free");
  EXPECT_EQ(store->Get().AutoProbeMode, "");
  EXPECT_EQ(store->Get().AutoProbeIP, "");
}

TEST_F(ProbeAutoTest, RouteWinSelectsTheFirstRouteRegion) {
  TcpListener route(Kind::answering);
  setUpAuto("route", route);
  store->Update([](Settings& s) { s.RouteRegions = {"JP", "US"}; });
  EXPECT_EQ(app->ProbeAuto(), "route");
  // The region is set after the answer, so it is polled; the first entry of RouteRegions is taken.
  EXPECT_TRUE(eventually([&] { return store->Get().Region == "JP"; }, 5s));
}

TEST_F(ProbeAutoTest, PsiphonWinTakesTheEntryRegionWithoutARestart) {
  TcpListener route(Kind::refusing);
  TcpListener psiphon(Kind::answering);
  setUpAuto("psiphon,route", route);
  psiphonServer(psiphon, "DE");
  EXPECT_EQ(app->ProbeAuto(), "psiphon");
  // Read without polling: the region must already be stored when ProbeAuto returns.
  EXPECT_EQ(store->Get().Region, "DE");
  EXPECT_EQ(store->Get().AutoProbeMode, "psiphon");
}

TEST_F(ProbeAutoTest, Hysteria2WinPinsTheServerAndRestartsTheTunnel) {
  TcpListener route(Kind::refusing);
  TcpListener dead(Kind::refusing);
  TcpListener live(Kind::answering);
  setUpAuto("hysteria2", route);
  const std::string winner = "hysteria2://pw@127.0.0.1:" + live.portText() + "/?sni=x";
  store->Update([&](Settings& s) {
    // The first entry's port answers, but its scheme is not hysteria2, so it must be passed over;
    // the second refuses, which leaves the third. Its region " us " is stored trimmed and in
    // capitals as "US".
    s.Hy2Servers = {Hy2Server{"any", "KR", "anytls://127.0.0.1:" + live.portText()},
                    Hy2Server{"dead", "JP", "hysteria2://127.0.0.1:" + dead.portText()},
                    Hy2Server{"live", " us ", winner}};
  });
  script(kTunnelUp);
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  EXPECT_EQ(app->ProbeAuto(), "hysteria2");
  EXPECT_TRUE(eventually([&] { return store->Get().Hy2Node == winner; }, 5s));
  EXPECT_EQ(store->Get().Region, "US");
  // The second launch is awaited before the state, since "on" could still be that of the first
  // connection.
  EXPECT_TRUE(eventually([&] { return launched(2); }, 10s));
  EXPECT_TRUE(waitState("on"));
}

// Overlapping calls must both get the full answer; neither may come back empty because the other
// is running.
TEST_F(ProbeAutoTest, TwoProbesAtOnceBothAnswerOneResult) {
  TcpListener route(Kind::answering);
  setUpAuto("psiphon,route", route);
  auto a = std::async(std::launch::async, [&] { return app->ProbeAuto(); });
  auto b = std::async(std::launch::async, [&] { return app->ProbeAuto(); });
  ASSERT_EQ(a.wait_for(15s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(a.get(), "route");
  EXPECT_EQ(b.get(), "route");
  EXPECT_EQ(store->Get().AutoProbeMode, "route");
  EXPECT_EQ(store->Get().AutoProbeIP, "198.51.100.7");
}

}  // namespace
}  // namespace velmo::testing
