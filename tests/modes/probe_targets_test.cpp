#include <gtest/gtest.h>

#include "common/hex.h"

#include <string>
#include <vector>

#include "common/build_config.h"
#include "modes/probe_targets.h"

namespace velmo {

bool operator==(const RaceTarget& a, const RaceTarget& b) {
  return a.host == b.host && a.port == b.port && a.label == b.label;
}
void PrintTo(const RaceTarget& t, std::ostream* os) {
  *os << "{" << t.host << ", " << t.port << ", " << t.label << "}";
}

namespace {

using Targets = std::vector<RaceTarget>;

// A server-list line: hex of "<ip> <port> <secret> <certificate> <json>".
std::string entry(const std::string& json) { return hexLower("10.0.0.1 22 00ff CERT " + json); }

TEST(RaceLimit, PerMode) {
  EXPECT_EQ(raceLimit("route").count(), 4000);
  EXPECT_EQ(raceLimit("psiphon").count(), 5000);
  EXPECT_EQ(raceLimit("free").count(), 4000);
  EXPECT_EQ(raceLimit("hysteria2").count(), 4000);
  EXPECT_EQ(raceLimit("anytls").count(), 4000);
}

TEST(RouteTargets, BuiltInServersThenTheHost) {
  const std::string r1 = build::kRouteServer;
  const std::string r2 = build::kRoute2Server;
  EXPECT_EQ(routeTargets("route.example", {}),
            (Targets{{r1, "443", "auto"}, {r2, "443", "auto"}, {"route.example", "443", "auto"}}));
  EXPECT_EQ(routeTargets("127.0.0.1:4443", {"JP", "US"}),
            (Targets{{r1, "443", "JP"}, {r2, "443", "JP"}, {"127.0.0.1", "4443", "JP"}}));
  EXPECT_EQ(routeTargets("[::1]:4443", {"KR"}).back(), (RaceTarget{"::1", "4443", "KR"}));
  // A port that is no port never becomes another one.
  EXPECT_EQ(routeTargets("h:99999", {}).back(), (RaceTarget{"h", "99999", "auto"}));
}

TEST(PsiphonTargets, Lines) {
  std::string good = entry(R"({"ipAddress":"1.2.3.4","region":"DE","meekServerPort":443,"sshObfuscatedPort":0,"sshPort":22})");
  struct Case {
    const char* name;
    std::string list;
    Targets want;
  } cases[] = {
      {"meek and ssh", good, {{"1.2.3.4", "443", "DE"}, {"1.2.3.4", "22", "DE"}}},
      {"obfuscated port wins over ssh",
       entry(R"({"ipAddress":"h","region":"US","sshObfuscatedPort":993,"sshPort":22})"),
       {{"h", "993", "US"}}},
      {"no ports", entry(R"({"ipAddress":"h","region":"US"})"), {}},
      {"empty ipAddress", entry(R"({"ipAddress":"","region":"US","sshPort":22})"), {}},
      {"empty region", entry(R"({"ipAddress":"h","region":"","sshPort":22})"), {}},
      {"wrong type", entry(R"({"ipAddress":"h","region":"US","sshPort":"22"})"), {}},
      {"not hex", "zz" + good, {}},
      {"odd length", good + "a", {}},
      {"no brace", hexLower("1.2.3.4 22 secret cert"), {}},
      {"trailing text", entry(R"({"ipAddress":"h","region":"US","sshPort":22} x)"), {}},
      {"blank lines and spaces", "\n  \n " + good + " \r\n\n", {{"1.2.3.4", "443", "DE"}, {"1.2.3.4", "22", "DE"}}},
      {"upper-case hex", [] {
         std::string s = entry(R"({"ipAddress":"h","region":"US","sshPort":22})");
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       {{"h", "22", "US"}}},
      {"binary line", std::string("\x00\xff\x01{", 4), {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(psiphonTargetsFrom(c.list), c.want) << c.name;
}

TEST(PsiphonTargets, EightLinesAtMostSoNineTargets) {
  std::string list;
  for (int i = 0; i < 12; ++i) {
    list += entry(R"({"ipAddress":"h)" + std::to_string(i) +
                  R"(","region":"US","meekServerPort":)" + std::to_string(i + 1) + "}") + "\n";
  }
  // Seven one-target lines, then one with two ports.
  std::string mixed;
  for (int i = 0; i < 7; ++i) {
    mixed += entry(R"({"ipAddress":"a","region":"US","sshPort":1})") + "\n";
  }
  mixed += entry(R"({"ipAddress":"b","region":"US","meekServerPort":2,"sshPort":3})") + "\n";
  mixed += entry(R"({"ipAddress":"c","region":"US","sshPort":4})") + "\n";
  EXPECT_EQ(psiphonTargetsFrom(list).size(), 8u);
  Targets t = psiphonTargetsFrom(mixed);
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t.back(), (RaceTarget{"b", "3", "US"}));
}

TEST(PsiphonTargets, MegabyteLines) {
  std::string huge(1 << 20, 'a');
  std::string binary(1 << 20, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131);
  std::string good = entry(R"({"ipAddress":"h","region":"US","sshPort":22})");
  EXPECT_EQ(psiphonTargetsFrom(huge + "\n" + binary + "\n" + good),
            (Targets{{"h", "22", "US"}}));
}

TEST(FreeNodeTargets, Nodes) {
  auto node = [](const std::string& id, const std::string& out) {
    return FreeNode{std::nullopt, id, id, "US", out};
  };
  std::vector<FreeNode> nodes = {
      node("empty-out", ""),
      node("no-server", R"({"server_port":1})"),
      node("port-0", R"({"server":"h","server_port":0})"),
      node("bad-json", "{"),
      node("string-port", R"({"server":"h","server_port":"1"})"),
      node("a", R"({"type":"socks","server":"ha","server_port":1080})"),
      FreeNode{false, "disabled", "d", "US", R"({"server":"hd","server_port":2})"},
      node("b", R"({"server":"hb","server_port":3})"),
      node("c", R"({"server":"hc","server_port":4})"),
      node("e", R"({"server":"he","server_port":5})"),
  };
  EXPECT_EQ(freeNodeTargets(nodes), (Targets{{"ha", "1080", "a"},
                                             {"hd", "2", "disabled"},
                                             {"hb", "3", "b"},
                                             {"hc", "4", "c"}}));
  EXPECT_TRUE(freeNodeTargets({}).empty());
}

TEST(NodeTargets, SchemeAndLimit) {
  auto server = [](const std::string& uri) { return Hy2Server{"n", "US", uri}; };
  std::vector<Hy2Server> servers = {
      server("anytls://pw@other.example:1"),  // another scheme: skipped, not counted
      server("hysteria2://user:pw@a.example/path?sni=x"),
      server("hysteria2://pw@b.example:20000-30000"),
      server("HYSTERIA2://c.example:1"),  // letter case as stored
      server("hysteria2://pw@[2001:db8::1]:8443"),
      server("hysteria2://@"),
      server("hysteria2://d.example:9"),
      server("hysteria2://e.example:10"),
  };
  EXPECT_EQ(nodeTargets(servers, "hysteria2"),
            (Targets{{"a.example", "443", "hysteria2://user:pw@a.example/path?sni=x"},
                     {"b.example", "443", "hysteria2://pw@b.example:20000-30000"},
                     {"2001:db8::1", "8443", "hysteria2://pw@[2001:db8::1]:8443"},
                     {"d.example", "9", "hysteria2://d.example:9"}}));
  EXPECT_EQ(nodeTargets(servers, "anytls"),
            (Targets{{"other.example", "1", "anytls://pw@other.example:1"}}));
}

}  // namespace
}  // namespace velmo
