// What the route service and the backend receive from a tunnel: the selection bodies, the info
// fetch at every connect, and the reachability report 10 s (test clock) after a tunnel comes up.
#include <thread>

#include "route_service_fixture.h"

namespace velmo::testing {
namespace {

// The helper's HTTP port answers every request with `status`.
std::string upAnswering(int status) {
  return "pid\nanswer " + std::to_string(status) +
         "\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":1}}\nhang\n";
}

TEST_F(RouteServiceTest, SelectionBodiesExactlyAsSent) {
  tunnel->SelectRegion(" jp");
  ASSERT_TRUE(eventually([&] { return !routeRequests("/api/route/region").empty(); }));
  Json region = routeRequests("/api/route/region").back();
  EXPECT_EQ(region.value("method", ""), "POST");
  EXPECT_EQ(region.value("body", ""), R"({"region":"JP","client_ip":"","session_id":""})");

  // Quotes and line breaks inside the arguments still make valid JSON.
  tunnel->SelectRouteNode(" kr\n", " 10.0.0.\"1\nx ");
  ASSERT_TRUE(eventually([&] { return !routeRequests("/api/route/country").empty(); }));
  Json country = routeRequests("/api/route/country").back();
  EXPECT_EQ(country.value("body", ""), R"({"country":"KR","server_ip":"10.0.0.\"1\nx"})");
  EXPECT_EQ(store->Get().RouteNode, "10.0.0.\"1\nx");
}

TEST_F(RouteServiceTest, SelectRouteNodeRestartsARunningHelper) {
  script(kUp);
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  tunnel->SelectRouteNode("US", "127.0.2.10");
  EXPECT_TRUE(eventually([&] { return launches(paths) == 2; }));
  EXPECT_TRUE(waitState("on"));
  EXPECT_EQ(store->Get().Region, "US");
}

TEST_F(RouteServiceTest, InfoIsFetchedAtEveryConnect) {
  auto clock = std::make_shared<ManualClock>();  // the 10-minute refresh never comes round
  tunnel->setClock(clock);
  script(kUp);
  setCountries(Json::parse(R"([{"country":"jp"}])"));
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  ASSERT_TRUE(eventually([&] { return store->Get().RouteRegions == std::vector<std::string>{"JP"}; }));
  // The connect's own fetch, and the periodic refresh's first one when this process starts it.
  std::this_thread::sleep_for(500ms);
  size_t first = routeRequests("/api/route/info").size();
  ASSERT_GE(first, 1u);
  ASSERT_LE(first, 2u);
  tunnel->Disconnect();
  ASSERT_TRUE(waitState("off"));

  setCountries(Json::parse(R"([{"country":"de"},{"country":"us"}])"));
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  EXPECT_TRUE(eventually([&] {
    return store->Get().RouteRegions == std::vector<std::string>{"DE", "US"};
  }));
  EXPECT_EQ(routeRequests("/api/route/info").size(), first + 1);
}

TEST_F(RouteServiceTest, BadInfoKeepsTheRegions) {
  setCountries(Json::parse(R"([{"country":"jp"}])"));
  tunnel->refreshRouteRegionsOnce();
  ASSERT_EQ(store->Get().RouteRegions, std::vector<std::string>{"JP"});
  struct Case {
    const char* name;
    Json answer;
  } cases[] = {
      {"over 256 KiB", Json{{"path", "/api/route/info"}, {"oversize_bytes", 300000}, {"times", 1}}},
      {"not JSON", Json{{"path", "/api/route/info"}, {"body", "<html>"}, {"times", 1}}},
      {"countries not a list",
       Json{{"path", "/api/route/info"}, {"json", {{"countries", "US"}}}, {"times", 1}}},
      {"country not a string",
       Json{{"path", "/api/route/info"}, {"json", {{"countries", {{{"country", 1}}}}}}, {"times", 1}}},
  };
  for (const Case& c : cases) {
    control("POST", "/control/status", dumpJson(c.answer));
    tunnel->refreshRouteRegionsOnce();
    EXPECT_EQ(store->Get().RouteRegions, std::vector<std::string>{"JP"}) << c.name;
  }
}

class GoogleCheckTest : public RouteServiceTest {
 protected:
  void SetUp() override {
    RouteServiceTest::SetUp();
    // Plain HTTP through the helper's port: the scripted answer is the check's result.
    ::setenv("VELMO_CHECK_URL", "http://127.0.0.1:9/generate_204", 1);
    tunnel->setClock(clock);
    store->Update([](Settings& s) {
      s.TunnelMode = "psiphon";
      s.DeviceID = "dev-check-1";
    });
  }
  Json reports() { return control("GET", "/control/google-reports"); }
  // The check sleeps its 10 s on the test clock once the tunnel is up; `before` reports exist.
  void passTen(size_t before = 0) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers(std::chrono::seconds(10)) >= 1; }));
    clock->advance(std::chrono::seconds(9));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports().size(), before) << "reported before 10 s";
    clock->advance(std::chrono::seconds(1));
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(GoogleCheckTest, ReportsTheAnswerTenSecondsAfterOn) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{502, false}, {204, true}};
  size_t seen = 0;
  for (const Case& c : cases) {
    script(upAnswering(c.status));
    tunnel->Connect();
    ASSERT_TRUE(waitState("on"));
    passTen(seen);
    ASSERT_TRUE(eventually([&] { return reports().size() == seen + 1; })) << c.status;
    Json r = reports()[seen];
    EXPECT_EQ(r, (Json{{"device_id", "dev-check-1"}, {"ok", c.ok}})) << c.status;
    ++seen;
    tunnel->Disconnect();
    ASSERT_TRUE(waitState("off"));
  }
}

TEST_F(GoogleCheckTest, OnlyTheProcessStillRunningReports) {
  script(upAnswering(204), 1);
  script(upAnswering(502), 2);
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  ASSERT_TRUE(eventually([&] { return clock->sleepers(std::chrono::seconds(10)) == 1; }));
  tunnel->Restart();
  ASSERT_TRUE(eventually([&] { return launches(paths) == 2; }));
  ASSERT_TRUE(waitState("on"));
  // The first helper's check ended with it; only the second one's is waiting.
  ASSERT_TRUE(eventually([&] { return clock->sleepers(std::chrono::seconds(10)) == 1; }));
  clock->advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return reports().size() >= 1; }));
  std::this_thread::sleep_for(500ms);
  Json all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].value("ok", true), false);
}

// A disconnect before the 10 s ends the check's wait at once: quick reconnects leave no
// threads asleep behind them, and nothing is reported for the helper that went away.
TEST_F(GoogleCheckTest, ADisconnectEndsThePendingCheck) {
  for (int round = 0; round < 3; ++round) {
    script(upAnswering(204));
    tunnel->Connect();
    ASSERT_TRUE(waitState("on"));
    ASSERT_TRUE(eventually([&] { return clock->sleepers(std::chrono::seconds(10)) == 1; })) << round;
    tunnel->Disconnect();
    ASSERT_TRUE(waitState("off"));
    EXPECT_TRUE(eventually([&] { return clock->sleepers(std::chrono::seconds(10)) == 0; })) << round;
  }
  clock->advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reports().size(), 0u);
}

TEST_F(GoogleCheckTest, NoDeviceIdNoReport) {
  store->Update([](Settings& s) { s.DeviceID.clear(); });
  script(upAnswering(204));
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  passTen();
  ASSERT_TRUE(eventually([&] { return clock->sleepers(std::chrono::seconds(10)) == 0; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(reports().size(), 0u);
}

}  // namespace
}  // namespace velmo::testing
