// The remote configuration: the derivation rules, the staleness rules, the summary, and the
// merge with its catalogue fetches against the dev backend.
#include "api/remote_config.h"
#include "api_fixture.h"
#include "store/settings_json_util.h"

namespace velmo {
namespace {

RemoteConfig read(const char* text) {
  auto c = readRemoteConfig(parseOrderedJson(text).value());
  EXPECT_TRUE(c) << text;
  return c.value_or(RemoteConfig{});
}

TEST(RemoteConfigRead, DerivesTheStoredValues) {
  struct Case {
    const char* body;
    const char* mode;
    const char* popup;
  } cases[] = {
      {R"({"announcement_popup":"Launch"})", "psiphon", "off"},
      {R"({"announcement_popup":"launch"})", "psiphon", "launch"},
      {R"({"announcement_popup":" home"})", "psiphon", "off"},
      {R"({"announcement_popup":"home","tunnel_mode":"Hysteria2"})", "hysteria2", "home"},
      {R"({"tunnel_mode":"v2ray"})", "psiphon", "off"},
      {R"({})", "psiphon", "off"},
      {R"({"tunnel_mode":null,"announcement_popup":null})", "psiphon", "off"},
      {R"({"tunnel_mode":"  AUTO ","auto_direct":true})", "route", "off"},
      {R"({"tunnel_mode":"  AUTO ","auto_direct":false})", "auto", "off"},
      {R"({"tunnel_mode":"auto","auto_direct":true,"auto_direct_mode":" Free "})", "free", "off"},
      {R"({"tunnel_mode":"auto","auto_direct":true,"auto_direct_mode":""})", "route", "off"},
      {R"({"tunnel_mode":" AnyTLS"})", "anytls", "off"},
  };
  for (const auto& c : cases) {
    RemoteConfig r = read(c.body);
    EXPECT_EQ(r.tunnelMode, c.mode) << c.body;
    EXPECT_EQ(r.announcementPopup, c.popup) << c.body;
  }
  RemoteConfig full = read(R"({"require_login":true,"kefu_url":"  https://k.example/ ",
      "force_backend_mode":true,"free_force":true,"auto_order":" free,route ","client_ip":" 10.0.0.2 ",
      "something_else":[1,2]})");
  EXPECT_TRUE(full.requireLogin);
  EXPECT_EQ(full.kefuURL, "https://k.example/");
  EXPECT_TRUE(full.forceBackendMode);
  EXPECT_TRUE(full.freeForce);
  EXPECT_EQ(full.autoDirectMode, "route");
  EXPECT_EQ(full.autoOrder, "free,route");
  EXPECT_EQ(full.clientIP, "10.0.0.2");
}

TEST(RemoteConfigRead, WrongTypesMakeTheWholeBodyUnreadable) {
  for (const char* body : {R"({"require_login":"yes"})", R"({"tunnel_mode":5})", R"({"free_force":1})",
                           R"({"kefu_url":{}})", R"({"client_ip":["1.2.3.4"]})", "[]", "null", "\"x\""}) {
    EXPECT_FALSE(readRemoteConfig(parseOrderedJson(body).value())) << body;
  }
}

TEST(RemoteConfigStale, EachWatchedChangeForgetsTheProbe) {
  Settings s;
  RemoteConfig c = read(R"({"client_ip":"10.0.0.2"})");
  applyRemoteConfig(s, c, false);
  EXPECT_FALSE(probeStale(s, c));
  RemoteConfig order = c;
  order.autoOrder = "route";
  EXPECT_TRUE(probeStale(s, order));
  RemoteConfig noIP = c;
  noIP.clientIP = "";
  EXPECT_FALSE(probeStale(s, noIP)) << "an empty address never counts as a change";
  s.AutoProbeMode = "route";
  s.AutoProbeIP = "192.168.1.5";
  applyRemoteConfig(s, noIP, false);
  EXPECT_EQ(s.ClientIP, "");
  EXPECT_EQ(s.AutoProbeMode, "route");
  for (auto change : std::vector<std::function<void(RemoteConfig&)>>{
           [](RemoteConfig& x) { x.clientIP = "10.9.9.9"; }, [](RemoteConfig& x) { x.forceBackendMode = true; },
           [](RemoteConfig& x) { x.freeForce = true; }, [](RemoteConfig& x) { x.tunnelMode = "route"; },
           [](RemoteConfig& x) { x.autoDirect = true; }, [](RemoteConfig& x) { x.autoDirectMode = "free"; }}) {
    RemoteConfig x = noIP;
    change(x);
    EXPECT_TRUE(probeStale(s, x));
  }
  applyRemoteConfig(s, noIP, true);
  EXPECT_EQ(s.AutoProbeMode, "");
  EXPECT_EQ(s.AutoProbeIP, "");
}

TEST(ConfigInfoSummary, FollowsTheStoredSettings) {
  Settings s;
  OrderedJson zero = configInfo(s, false);
  EXPECT_EQ(zero.dump(), R"({"require_login":false,"announcement_popup":"off","connect_grace":false,)"
                         R"("kefu_url":"","tunnel_mode":"psiphon","auto_pending":false,"probe_mode":""})");
  s.TunnelMode = "hysteria2";
  s.FreeForce = true;
  s.AnnouncementPopup = "bogus";
  EXPECT_EQ(configInfo(s, true)["tunnel_mode"], "free");
  EXPECT_EQ(configInfo(s, true)["connect_grace"], true);
  EXPECT_EQ(configInfo(s, true)["announcement_popup"], "off");
  s.FreeForce = false;
  s.TunnelMode = "auto";
  EXPECT_EQ(configInfo(s, false)["auto_pending"], true);
  EXPECT_EQ(configInfo(s, false)["probe_mode"], "");
  s.AutoDirect = true;
  EXPECT_EQ(configInfo(s, false)["auto_pending"], false);
}

class RefreshTest : public BackendFixture {
 protected:
  void refresh() {
    RefreshHooks hooks;
    hooks.emitSnapshot = [this] { ++snapshots_; };
    hooks.requestFreeLatency = [this] { ++latencyKicks_; };
    refreshRemoteConfig(*api_, *store_, hooks);
  }
  int countRequests(const std::string& path) {
    int n = 0;
    for (const auto& r : backend().requests()) n += r["path"] == path;
    return n;
  }
  int snapshots_ = 0;
  int latencyKicks_ = 0;
};

TEST_F(RefreshTest, MergesTheRecordAndForgetsAStaleProbe) {
  store_->Update([](Settings& s) {
    s.AutoProbeMode = "route";
    s.AutoProbeIP = "10.1.1.1";
  });
  backend().control("/control/config", {{"require_login", true}, {"announcement_popup", "home"},
                                        {"kefu_url", " https://kefu.example/ "}, {"tunnel_mode", "route"},
                                        {"auto_order", "route,psiphon"}, {"client_ip", "203.0.113.9"}});
  refresh();
  Settings s = store_->Get();
  EXPECT_TRUE(s.RequireLogin);
  EXPECT_EQ(s.AnnouncementPopup, "home");
  EXPECT_EQ(s.KefuURL, "https://kefu.example/");
  EXPECT_EQ(s.TunnelMode, "route");
  EXPECT_EQ(s.AutoDirectMode, "route");
  EXPECT_EQ(s.AutoOrder, "route,psiphon");
  EXPECT_EQ(s.ClientIP, "203.0.113.9");
  EXPECT_EQ(s.AutoProbeMode, "");
  EXPECT_EQ(snapshots_, 0) << "route does not use the node client";

  // The same record again changes nothing that matters to the probe.
  store_->Update([](Settings& st) {
    st.AutoProbeMode = "route";
    st.AutoProbeIP = "10.1.1.1";
  });
  refresh();
  EXPECT_EQ(store_->Get().AutoProbeMode, "route");
}

TEST_F(RefreshTest, FetchesTheCatalogueOfTheModeBeforeTheUpdate) {
  Json servers = Json::array({{{"name", "A"}, {"region", "jp"}, {"uri", "hysteria2://a@h:1"}},
                              {{"name", "B"}, {"region", "US"}, {"uri", "anytls://b@h:2"}}});
  backend().control("/control/catalogue", {{"hy2_servers", servers}});
  backend().control("/control/config", {{"tunnel_mode", "hysteria2"}});
  backend().clearRequests();
  refresh();
  EXPECT_EQ(countRequests("/api/v1/hy2/servers"), 0) << "the stored mode was psiphon";
  EXPECT_TRUE(store_->Get().Hy2Servers.empty());
  EXPECT_EQ(snapshots_, 1) << "the new mode uses the node client";
  refresh();
  EXPECT_EQ(countRequests("/api/v1/hy2/servers"), 1);
  EXPECT_EQ(countRequests("/api/v1/free/nodes"), 0);
  auto stored = store_->Get().Hy2Servers;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Region, "jp");
  EXPECT_EQ(stored[1].URI, "anytls://b@h:2");

  // An empty list, a failed fetch or a malformed answer keeps the stored servers.
  backend().control("/control/catalogue", {{"hy2_servers", Json::array()}});
  refresh();
  EXPECT_EQ(store_->Get().Hy2Servers.size(), 2u);
  forceAnswer({{"path", "/api/v1/hy2/servers"}, {"json", {{"servers", {{{"name", 5}}}}}}, {"times", 1}});
  refresh();
  EXPECT_EQ(store_->Get().Hy2Servers.size(), 2u);
}

TEST_F(RefreshTest, FreeNodesReplaceTheListEvenWhenEmpty) {
  store_->Update([](Settings& s) { s.TunnelMode = "free"; });
  Json nodes = Json::array({{{"id", "n1"}, {"name", "一号"}, {"region", "SG"},
                             {"out", {{"type", "shadowsocks"}, {"port", 8388}, {"nested", {1.5, "x"}}}}},
                            {{"enabled", false}, {"id", "n2"}, {"out", {}}},
                            {{"enabled", true}, {"id", "n3"}, {"region", "US"}, {"out", "opaque"}}});
  backend().control("/control/config", {{"tunnel_mode", "free"}});
  backend().control("/control/catalogue", {{"free_nodes", nodes}});
  refresh();
  auto stored = store_->Get().FreeNodes;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].ID, "n1");
  EXPECT_FALSE(stored[0].Enabled.has_value());
  EXPECT_FALSE(toJson(stored[0]).contains("enabled"));
  EXPECT_EQ(parseJson(stored[0].Out).value(), nodes[0]["out"]);
  EXPECT_EQ(stored[1].Enabled, std::optional<bool>(true));
  EXPECT_EQ(stored[1].Out, "\"opaque\"");
  EXPECT_EQ(snapshots_, 1);
  EXPECT_EQ(latencyKicks_, 1);

  // "nodes" null: no list at all, the stored one stays.
  backend().control("/control/catalogue", {{"free_nodes", nullptr}});
  refresh();
  EXPECT_EQ(store_->Get().FreeNodes.size(), 2u);

  // Every node disabled: the stored list becomes empty.
  backend().control("/control/catalogue", {{"free_nodes", Json::array({{{"enabled", false}, {"id", "x"}}})}});
  refresh();
  EXPECT_TRUE(store_->Get().FreeNodes.empty());
}

TEST_F(RefreshTest, FreeForceOverridesTheSummaryMode) {
  backend().control("/control/config", {{"tunnel_mode", "hysteria2"}, {"free_force", true}});
  refresh();
  EXPECT_EQ(configInfo(store_->Get(), false)["tunnel_mode"], "free");
  EXPECT_EQ(store_->Get().TunnelMode, "hysteria2");
}

TEST_F(RefreshTest, BadAnswersAndOfflineRefreshLeaveTheFileUntouched) {
  backend().control("/control/config", {{"require_login", true}, {"tunnel_mode", "route"}});
  refresh();
  const std::string before = settingsBytes();
  ASSERT_FALSE(before.empty());

  refreshRemoteConfig(*offlineClient(), *store_, {});
  EXPECT_EQ(settingsBytes(), before);

  std::vector<Json> bad = {
      {{"path", "/api/v1/config"}, {"status", 500}, {"json", {{"tunnel_mode", "free"}}}},
      {{"path", "/api/v1/config"}, {"status", 200}, {"body", "{\"tunnel_mode\":\"fr"}},
      {{"path", "/api/v1/config"}, {"status", 200}, {"body", ""}},
      {{"path", "/api/v1/config"}, {"status", 200}, {"body", "null"}},
      {{"path", "/api/v1/config"}, {"status", 200}, {"json", {{"require_login", "false"}}}},
      {{"path", "/api/v1/config"}, {"status", 200}, {"json", Json::array({1, 2})}},
      {{"path", "/api/v1/config"}, {"oversize_bytes", (4 << 20) + 10}},
  };
  for (auto o : bad) {
    o["times"] = 1;
    forceAnswer(o);
    refresh();
    EXPECT_EQ(settingsBytes(), before) << o.dump().substr(0, 200);
  }
  EXPECT_TRUE(store_->Get().RequireLogin);
}

}  // namespace
}  // namespace velmo
