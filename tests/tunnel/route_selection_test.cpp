#include <cstdlib>

#include "common/process.h"
#include "route_service_fixture.h"

namespace velmo::testing {
namespace {

TEST_F(TunnelTest, SelectRegionIgnoresCodesThatAreNotTwoLetters) {
  store->Update([](Settings& s) {
    s.TunnelMode = "psiphon";
    s.Region = "JP";
  });
  for (const char* bad : {"usa", "U1", "u", "1"}) {
    tunnel->SelectRegion(bad);
    EXPECT_EQ(store->Get().Region, "JP") << bad;
  }
  tunnel->SelectRegion(" us ");
  EXPECT_EQ(store->Get().Region, "US");
  tunnel->SelectRegion("");
  EXPECT_EQ(store->Get().Region, "");
}

TEST_F(TunnelTest, SelectRegionRestartsARunningTunnelOnlyOnChange) {
  store->Update([](Settings& s) {
    s.TunnelMode = "psiphon";
    s.Region = "JP";
  });
  script(kUp);
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  size_t before = snapshots().size();
  tunnel->SelectRegion("jp");
  EXPECT_EQ(snapshots().size(), before);  // the same region: nothing happens
  tunnel->SelectRegion("US");
  EXPECT_EQ(store->Get().Region, "US");
  ASSERT_TRUE(eventually([&] { return launches(paths) == 2; }));
  ASSERT_TRUE(waitState("on"));
  auto config = parseJson(readFile(joinPath(paths.root, "tunnel-config.json")).valueOr(""));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["EgressRegion"], "US");
  EXPECT_TRUE(errorList().empty());
}

TEST_F(TunnelTest, SelectRegionInFreeModeUnpinsTheNode) {
  store->Update([](Settings& s) {
    s.TunnelMode = "free";
    s.Region = "JP";
    s.FreeNode = "n1";
    s.FreeNodes = {FreeNode{std::nullopt, "n1", "A", "JP", "{}"}};
  });
  tunnel->SelectRegion("JP");
  EXPECT_EQ(store->Get().FreeNode, "");
  EXPECT_EQ(store->Get().Region, "JP");
  ASSERT_EQ(snapshots().size(), 1u);  // restartForNewTarget always emits
}

TEST_F(TunnelTest, SelectHy2NodeTable) {
  store->Update([](Settings& s) {
    s.TunnelMode = "hysteria2";
    s.Region = "JP";
    s.Hy2Node = "hy2://jp";
    s.Hy2Servers = {Hy2Server{"jp", " jp ", "hy2://jp"}, Hy2Server{"x", "", "hy2://none"},
                    Hy2Server{"us", "US", "hy2://us"}};
  });
  tunnel->SelectHy2Node("hy2://none");  // a server without a region
  tunnel->SelectHy2Node("hy2://missing");
  tunnel->SelectHy2Node(" hy2://jp ");  // already chosen
  EXPECT_TRUE(snapshots().empty());
  EXPECT_EQ(store->Get().Hy2Node, "hy2://jp");

  tunnel->SelectHy2Node("hy2://us");
  EXPECT_EQ(store->Get().Hy2Node, "hy2://us");
  EXPECT_EQ(store->Get().Region, "US");
  tunnel->SelectHy2Node("");
  EXPECT_EQ(store->Get().Hy2Node, "");
  EXPECT_EQ(store->Get().Region, "");
  EXPECT_EQ(snapshots().size(), 2u);

  store->Update([](Settings& s) {
    s.TunnelMode = "free";
    s.FreeNodes = {FreeNode{true, "f1", "F", "sg", "{}"}};
  });
  tunnel->SelectHy2Node("f1");
  EXPECT_EQ(store->Get().FreeNode, "f1");
  EXPECT_EQ(store->Get().Region, "SG");

  store->Update([](Settings& s) { s.TunnelMode = "psiphon"; });
  tunnel->SelectHy2Node("f1");
  EXPECT_EQ(snapshots().size(), 3u);  // not a node-client mode: ignored
}

TEST_F(RouteServiceTest, RefreshStoresTheCountriesAndTheSnapshotSortsThem) {
  setCountries(Json::parse(R"([{"country":" us"},{"country":"jp"},{"country":""},{"x":1},{"country":"US"}])"));
  tunnel->refreshRouteRegionsOnce();
  EXPECT_EQ(store->Get().RouteRegions, (std::vector<std::string>{"US", "JP", "US"}));
  EXPECT_EQ(tunnel->Snapshot().regions, (std::vector<std::string>{"JP", "US", "US"}));
  ASSERT_FALSE(snapshots().empty());

  // Not in route mode: nothing is asked.
  store->Update([](Settings& s) { s.TunnelMode = "psiphon"; });
  setCountries(Json::array());
  tunnel->refreshRouteRegionsOnce();
  EXPECT_EQ(store->Get().RouteRegions.size(), 3u);
  store->Update([](Settings& s) { s.TunnelMode = "route"; });
  tunnel->refreshRouteRegionsOnce();
  EXPECT_TRUE(store->Get().RouteRegions.empty());
}

TEST_F(RouteServiceTest, RegionAndNodeChoicesReachTheRouteService) {
  tunnel->SelectRegion("de");
  EXPECT_EQ(store->Get().Region, "DE");
  EXPECT_TRUE(eventually([&] { return selection().value("country", "") == "DE"; }));

  store->Update([](Settings& s) { s.Hy2Node = "x"; });
  tunnel->SelectRouteNode(" sg ", " 192.0.2.10 ");
  Settings s = store->Get();
  EXPECT_EQ(s.Region, "SG");
  EXPECT_EQ(s.RouteNode, "192.0.2.10");
  EXPECT_EQ(s.Hy2Node, "");
  EXPECT_TRUE(eventually([&] {
    Json sel = selection();
    return sel.value("country", "") == "SG" && sel.value("server_ip", "") == "192.0.2.10";
  }));
}

TEST_F(RouteServiceTest, RouteRegionChangeKeepsTheHelperRunning) {
  script(kUp);
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  tunnel->SelectRegion("FR");
  EXPECT_TRUE(eventually([&] { return selection().value("country", "") == "FR"; }));
  EXPECT_EQ(launches(paths), 1);
  EXPECT_EQ(tunnel->Snapshot().state, "on");
  EXPECT_EQ(store->Get().RouteNode, "");
}

}  // namespace
}  // namespace velmo::testing
