#include <sys/stat.h>

#include "tunnel_fixture.h"

namespace velmo::testing {
namespace {

Json readJson(const std::string& path) {
  auto text = readFile(path);
  EXPECT_TRUE(text.ok());
  return parseJson(text.valueOr("")).value_or(Json());
}

TEST_F(TunnelTest, PsiphonConfigurationTable) {
  TunnelInputs in = inputs();
  in.baseConfig = R"({"UseIndistinguishableTLS":true,"SponsorId":"00AB","AdditionalParameters":"xyz",
                      "RemoteServerListURLs":[{"URL":"u","OnlyAfterAttempts":0,"SkipVerify":false}],
                      "EgressRegion":"XX","Big":12345678901234,"Ratio":0.5})";
  tunnel->setInputs(in);
  const std::string path = joinPath(paths.root, "tunnel-config.json");

  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    std::function<void(const Json&)> check;
  };
  std::vector<Case> cases = {
      {"psiphon",
       [](Settings& s) {
         s.TunnelMode = "psiphon";
         s.Region = "JP";
       },
       [](const Json& c) {
         EXPECT_EQ(c["EgressRegion"], "JP");
         EXPECT_FALSE(c.contains("DisableRemoteServerListFetcher"));
         EXPECT_FALSE(c.contains("UpstreamProxyUrl"));
       }},
      {"route",
       [](Settings& s) {
         s.TunnelMode = "route";
         s.Region = "JP";
       },
       [](const Json& c) {
         EXPECT_EQ(c["EgressRegion"], "");
         EXPECT_EQ(c["DisableRemoteServerListFetcher"], true);
       }},
      {"upstream disabled with host and port filled",
       [](Settings& s) {
         s.TunnelMode = "psiphon";
         s.Upstream = Upstream{false, "http", "proxy.example", 8080, "u", "p"};
       },
       [](const Json& c) { EXPECT_FALSE(c.contains("UpstreamProxyUrl")); }},
      {"upstream socks5 over IPv6",
       [](Settings& s) { s.Upstream = Upstream{true, "socks5", " 2001:db8::1 ", 1080, "", ""}; },
       [](const Json& c) { EXPECT_EQ(c["UpstreamProxyUrl"], "socks5://[2001:db8::1]:1080"); }},
      {"upstream with user information",
       [](Settings& s) { s.Upstream = Upstream{true, "http", "10.0.0.1", 3128, "a:b", "p@ss/?#"}; },
       [](const Json& c) {
         EXPECT_EQ(c["UpstreamProxyUrl"], "http://a%3Ab:p%40ss%2F%3F%23@10.0.0.1:3128");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->Update([&](Settings& s) {
      s = Settings();
      c.set(s);
    });
    ASSERT_TRUE(tunnel->writeConfig(path, 18080, 18081).ok());
    Json j = readJson(path);
    EXPECT_EQ(j["ListenInterface"], "");
    EXPECT_EQ(j["LocalHttpProxyPort"], 18080);
    EXPECT_TRUE(j["LocalHttpProxyPort"].is_number_integer());
    EXPECT_EQ(j["LocalSocksProxyPort"], 18081);
    EXPECT_EQ(j["EmitBytesTransferred"], true);
    EXPECT_EQ(j["ClientVersion"], "98");
    EXPECT_EQ(j["SponsorId"], "00AB");
    EXPECT_EQ(j["AdditionalParameters"], "xyz");
    EXPECT_TRUE(j["Big"].is_number_integer());
    EXPECT_EQ(j["Big"].get<long long>(), 12345678901234LL);
    EXPECT_EQ(j["Ratio"], 0.5);
    c.check(j);
  }

  // Keys in ascending byte order, two-space indent, mode 0600.
  auto text = readFile(path).valueOr("");
  size_t a = text.find("\"AdditionalParameters\"");
  size_t b = text.find("\"Big\"");
  size_t cv = text.find("\"ClientVersion\"");
  size_t e = text.find("\"EgressRegion\"");
  size_t u = text.find("\"UseIndistinguishableTLS\"");
  EXPECT_LT(a, b);
  EXPECT_LT(b, cv);
  EXPECT_LT(cv, e);
  EXPECT_LT(e, u);
  EXPECT_EQ(text.rfind("{\n  \"AdditionalParameters\"", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TunnelTest, BrokenBaseConfiguration) {
  for (const char* base : {"", "{", "[1,2]", "\"text\""}) {
    TunnelInputs in = inputs();
    in.baseConfig = base;
    tunnel->setInputs(in);
    Status s = tunnel->writeConfig(joinPath(paths.root, "tunnel-config.json"), 1, 2);
    EXPECT_FALSE(s.ok()) << base;
    EXPECT_EQ(s.error(), "隧道配置损坏");
  }
  tunnel->Connect();
  EXPECT_EQ(errorList(), std::vector<std::string>{"无法启动隧道：隧道配置损坏"});
  EXPECT_EQ(tunnel->Snapshot().state, "off");
}

TEST(Upstream, Validate) {
  struct Case {
    Upstream u;
    const char* error;  // empty: valid
  } cases[] = {
      {{false, "nonsense", "", 0, "", ""}, ""},
      {{true, "http", "proxy.example", 8080, "", ""}, ""},
      {{true, "socks5", "2001:db8::1", 1080, "", ""}, ""},
      {{true, "https", "proxy.example", 8080, "", ""}, "代理类型只能是 HTTP 或 SOCKS5"},
      {{true, "HTTP", "proxy.example", 8080, "", ""}, "代理类型只能是 HTTP 或 SOCKS5"},
      {{true, "http", "  ", 8080, "", ""}, "请填写正确的代理服务器地址"},
      {{true, "http", "user@host", 8080, "", ""}, "请填写正确的代理服务器地址"},
      {{true, "http", "a b", 8080, "", ""}, "请填写正确的代理服务器地址"},
      {{true, "http", "host/x", 8080, "", ""}, "请填写正确的代理服务器地址"},
      {{true, "http", "host?", 8080, "", ""}, "请填写正确的代理服务器地址"},
      {{true, "http", "host#", 8080, "", ""}, "请填写正确的代理服务器地址"},
      {{true, "http", " host ", 8080, "", ""}, ""},
      {{true, "http", "host", 0, "", ""}, "端口需为 1-65535"},
      {{true, "http", "host", 70000, "", ""}, "端口需为 1-65535"},
      {{true, "http", "host", 65535, "", ""}, ""},
      {{true, "bad", "", 0, "", ""}, "代理类型只能是 HTTP 或 SOCKS5"},
  };
  for (const Case& c : cases) {
    Status s = c.u.validate();
    if (*c.error) {
      EXPECT_EQ(s.error(), c.error) << c.u.Type << " " << c.u.Host << " " << c.u.Port;
    } else {
      EXPECT_TRUE(s.ok()) << c.u.Type << " " << c.u.Host << " " << c.u.Port << ": " << s.error();
    }
  }
}

TEST(Upstream, URLForms) {
  struct Case {
    Upstream u;
    const char* url;
  } cases[] = {
      {{false, "http", "host", 80, "u", "p"}, ""},
      {{true, "http", "host", 8080, "", "ignored"}, "http://host:8080"},
      {{true, "socks5", "2001:db8::1", 1080, "", ""}, "socks5://[2001:db8::1]:1080"},
      {{true, "socks5", "[2001:db8::1]", 1080, "", ""}, "socks5://[2001:db8::1]:1080"},
      {{true, "http", "host", 8080, "user", ""}, "http://user:@host:8080"},
      {{true, "http", "host", 8080, "user", "p@ss"}, "http://user:p%40ss@host:8080"},
      {{true, "http", "host", 8080, "us:er", "x"}, "http://us%3Aer:x@host:8080"},
      {{true, "http", "host", 8080, "a-b._~!$&'()*+,;=", "%"},
       "http://a-b._~!$&'()*+,;=:%25@host:8080"},
      {{true, "http", "host", 8080, "名", " "}, "http://%E5%90%8D:%20@host:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.u.URL(), c.url);
}

TEST(HostPort, Forms) {
  EXPECT_EQ(hostPort("example.com", 80), "example.com:80");
  EXPECT_EQ(hostPort("10.0.0.1", 3128), "10.0.0.1:3128");
  EXPECT_EQ(hostPort("::1", 1080), "[::1]:1080");
  EXPECT_EQ(hostPort("[::1]", 1080), "[::1]:1080");
}

TEST(RegionCode, Forms) {
  EXPECT_TRUE(isRegionCode("US"));
  EXPECT_FALSE(isRegionCode("us"));
  EXPECT_FALSE(isRegionCode("Us"));
  EXPECT_FALSE(isRegionCode("GBR"));
  EXPECT_FALSE(isRegionCode("U"));
  EXPECT_FALSE(isRegionCode("U1"));
  EXPECT_FALSE(isRegionCode(""));
}

TEST(PreferRouteEntry, PreferredLinesFirst) {
  // hex("127.0.2.10") and hex("127.0.2.11"): the development build's two route servers.
  const std::string r1 = "3132372e302e322e3130";
  const std::string r2 = "3132372e302e322e3131";
  std::string list = "aa\nbb\ncc" + r1 + "dd\n";
  EXPECT_EQ(preferRouteEntry(list, "route.example"), "cc" + r1 + "dd\naa\nbb\n");
  std::string both = "x" + r1 + "\ny" + r2 + "\nz";
  EXPECT_EQ(preferRouteEntry(both, "my-route2.example"), "y" + r2 + "\nx" + r1 + "\nz\n");
  EXPECT_EQ(preferRouteEntry("  aa\nbb  \n\n", "h"), "aa\nbb\n");
}

TEST_F(TunnelTest, SnapshotKeysRegionsAndOmissions) {
  store->Update([](Settings& s) {
    s.TunnelMode = "free";
    s.Region = "JP";
    s.FreeNodes = {FreeNode{std::nullopt, "a", "A", " us", "{}"}, FreeNode{true, "b", "B", "JP", "{}"},
                   FreeNode{false, "c", "C", "us", "{}"}, FreeNode{true, "d", "D", "  ", "{}"}};
    s.Hy2Servers = {Hy2Server{"n1", " us", "hy2://1"}, Hy2Server{"n2", "JP", "hy2://2"}};
    s.RouteRegions = {"SG", "DE", "US"};
    s.Regions = {"US", "DE"};
  });
  VPNSnapshot free = tunnel->Snapshot();
  EXPECT_EQ(free.regions, (std::vector<std::string>{"US", "JP"}));
  EXPECT_EQ(free.freeNodes.size(), 4u);
  EXPECT_TRUE(free.hy2Nodes.empty());
  EXPECT_EQ(free.tunnelMode, "free");

  store->Update([](Settings& s) { s.TunnelMode = "hysteria2"; });
  VPNSnapshot hy2 = tunnel->Snapshot();
  EXPECT_EQ(hy2.regions, (std::vector<std::string>{"JP", "US"}));
  EXPECT_EQ(hy2.hy2Nodes.size(), 2u);
  EXPECT_TRUE(hy2.freeNodes.empty());

  store->Update([](Settings& s) { s.TunnelMode = "route"; });
  EXPECT_EQ(tunnel->Snapshot().regions, (std::vector<std::string>{"DE", "SG", "US"}));
  store->Update([](Settings& s) { s.TunnelMode = "psiphon"; });
  EXPECT_EQ(tunnel->Snapshot().regions, (std::vector<std::string>{"US", "DE"}));

  store->Update([](Settings& s) {
    s = Settings();
    s.RouteHost = "";
  });
  OrderedJson j = toJson(tunnel->Snapshot());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"state",      "region",     "regions",      "connected_at",
                                   "sent",       "received",   "http_port",    "socks_port",
                                   "system_proxy", "proxy_on", "tunnel_mode",  "route_host"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["regions"].is_array());
  EXPECT_EQ(j["state"], "off");
  EXPECT_EQ(j["connected_at"], 0);
  EXPECT_EQ(j["tunnel_mode"], "psiphon");
  EXPECT_EQ(j["route_host"], store->routeHost());

  VPNSnapshot full;
  full.hy2Nodes = {Hy2Server{"n", "JP", "u"}};
  full.hy2Node = "u";
  full.freeNodes = {FreeNode{std::nullopt, "a", "A", "US", "{}"}};
  full.freeNode = "a";
  full.routeHost = "r";
  OrderedJson f = toJson(full);
  keys.clear();
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  want = {"state",      "region",   "regions",     "connected_at", "sent",      "received",
          "http_port",  "socks_port", "system_proxy", "proxy_on",  "tunnel_mode", "hy2_nodes",
          "hy2_node",   "free_nodes", "free_node",  "route_host"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(f["hy2_nodes"][0]["uri"], "u");
  EXPECT_EQ(f["free_nodes"][0]["id"], "a");
}

TEST_F(TunnelTest, NodeClientConfiguration) {
  const std::string path = joinPath(paths.root, "tunnel-config.json");
  store->Update([](Settings& s) {
    s.TunnelMode = "hysteria2";
    s.Region = "JP";
    s.Hy2Node = "hy2://2";
  });
  Status empty = tunnel->writeHy2Config(path, 1, 2);
  EXPECT_EQ(empty.error(), "还没获取到 Hysteria2 节点，请检查网络后重试");

  store->Update([](Settings& s) {
    s.Hy2Servers = {Hy2Server{"n1", "US", "hy2://1"}, Hy2Server{"n2", "JP", "hy2://2"}};
  });
  ASSERT_TRUE(tunnel->writeHy2Config(path, 18080, 18081).ok());
  std::string hy2 = readFile(path).valueOr("");
  store->Update([](Settings& s) { s.TunnelMode = "anytls"; });
  ASSERT_TRUE(tunnel->writeHy2Config(path, 18080, 18081).ok());
  EXPECT_EQ(readFile(path).valueOr(""), hy2);
  auto j = parseOrderedJson(hy2).value_or(OrderedJson());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client_version", "http_port", "node", "region",
                                            "servers", "socks_port"}));
  EXPECT_EQ(j["client_version"], "98");
  EXPECT_EQ(j["http_port"], 18080);
  EXPECT_EQ(j["servers"][1]["uri"], "hy2://2");

  store->Update([](Settings& s) {
    s.TunnelMode = "free";
    s.FreeNodes.clear();
  });
  EXPECT_EQ(tunnel->writeHy2Config(path, 1, 2).error(), "还没获取到自由节点，请检查网络后重试");
  store->Update([](Settings& s) {
    s.FreeNodes = {FreeNode{std::nullopt, "a", "A", "US", "{}"}, FreeNode{true, "b", "B", "US", "{}"}};
    s.FreeNode = "a";
    s.Region = "US";
  });
  EXPECT_EQ(tunnel->writeHy2Config(path, 1, 2).error(),
            "所选线路暂时没有有效测速结果，请等待后台检测完成后重试");
  tunnel->setFreeLatency([](const std::vector<FreeNode>&) {
    return std::map<std::string, int64_t>{{"b", 40}};
  });
  std::string seenRegion, seenPin;
  tunnel->setFreeRanking([&](const std::vector<FreeNode>& nodes, const std::string& region,
                             const std::string& pinned, const std::map<std::string, int64_t>& ms) {
    seenRegion = region;
    seenPin = pinned;
    std::vector<FreeNode> out;
    for (const auto& n : nodes) {
      if (ms.count(n.ID)) out.push_back(n);
    }
    return out;
  });
  ASSERT_TRUE(tunnel->writeHy2Config(path, 3, 4).ok());
  EXPECT_EQ(seenRegion, "US");
  EXPECT_EQ(seenPin, "a");
  auto f = parseOrderedJson(readFile(path).valueOr("")).value_or(OrderedJson());
  keys.clear();
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client_version", "free_nodes", "http_port",
                                            "manual_node", "mode", "node", "ordered", "region",
                                            "socks_port"}));
  EXPECT_EQ(f["node"], "b");
  EXPECT_EQ(f["manual_node"], "a");
  EXPECT_EQ(f["mode"], "free");
  EXPECT_EQ(f["ordered"], true);
  EXPECT_EQ(f["socks_port"], 4);
  ASSERT_EQ(f["free_nodes"].size(), 1u);
  EXPECT_EQ(f["free_nodes"][0]["id"], "b");
}

TEST_F(TunnelTest, NodeClientModeRunsTheNodePayloadWithItsOwnArguments) {
  store->Update([](Settings& s) {
    s.TunnelMode = "hysteria2";
    s.Hy2Servers = {Hy2Server{"n1", "US", "hy2://1"}};
  });
  script("pid\nprint {\"noticeType\":\"Tunnels\",\"data\":{\"count\":1}}\nhang\n");
  tunnel->Connect();
  ASSERT_TRUE(waitState("on"));
  auto argv = readFile(joinPath(paths.root, "fake-argv.1")).valueOr("");
  EXPECT_NE(argv.find("/velmo-hy2-"), std::string::npos);
  EXPECT_EQ(argv.find("-serverList"), std::string::npos);
  EXPECT_EQ(tunnel->Snapshot().tunnelMode, "hysteria2");
}

}  // namespace
}  // namespace velmo::testing
