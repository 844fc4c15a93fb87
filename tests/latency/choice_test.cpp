// The rules that pick the physical network out of what the system reports.
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <net/if.h>

#include "latency/direct_network.h"
#include "latency/dns_sources.h"

namespace velmo {
namespace {

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

constexpr unsigned kUp = IFF_UP | kLinkLowerUp | IFF_RUNNING;

linkInfo ethernet(const char* name, uint32_t index, const char* address, uint32_t metric) {
  linkInfo l;
  l.name = name;
  l.kind = "veth";
  l.index = index;
  l.flags = kUp;
  l.operstate = 6;
  l.hwType = ARPHRD_ETHER;
  l.addresses = {{ip(address), false}};
  l.defaultRoutes4 = {{ip("192.0.2.1"), metric}};
  l.dns = {ip("192.0.2.53")};
  return l;
}

Result<directNetwork> choose(const std::vector<linkInfo>& links) {
  std::vector<choice> cs;
  for (const auto& l : links) {
    if (auto c = linkChoice(l)) cs.push_back(*c);
  }
  return pickNetwork(cs);
}

struct ChoiceCase {
  const char* what;
  std::vector<linkInfo> links;
  std::string wantName;  // empty: the choice fails
  std::string wantError;
};

std::vector<ChoiceCase> choiceCases() {
  std::vector<ChoiceCase> cases;
  cases.push_back({"lower metric wins",
                   {ethernet("eth0", 2, "192.0.2.10", 200), ethernet("eth1", 3, "198.51.100.10", 100)}, "eth1", ""});
  cases.push_back({"equal metrics: the system's order",
                   {ethernet("eth0", 2, "192.0.2.10", 100), ethernet("eth1", 3, "198.51.100.10", 100)}, "eth0", ""});
  {
    linkInfo tun = ethernet("tun0", 4, "10.8.0.2", 0);
    tun.kind = "tun";
    tun.hwType = ARPHRD_NONE;
    linkInfo wg = ethernet("wg0", 5, "10.9.0.2", 0);
    wg.kind = "wireguard";
    wg.hwType = ARPHRD_NONE;
    cases.push_back({"tun and wireguard devices never", {tun, wg, ethernet("eth0", 2, "192.0.2.10", 500)}, "eth0", ""});
  }
  {
    linkInfo vpn = ethernet("vpn0", 4, "10.8.0.2", 0);
    linkInfo aliased = ethernet("eth9", 5, "10.9.0.2", 0);
    aliased.alias = "WireGuard bridge";
    cases.push_back({"VPN words on Ethernet-type links", {vpn, aliased, ethernet("eth0", 2, "192.0.2.10", 500)}, "eth0", ""});
  }
  {
    linkInfo noGw = ethernet("eth1", 3, "198.51.100.10", 0);
    noGw.defaultRoutes4.clear();
    cases.push_back({"no gateway", {noGw, ethernet("eth0", 2, "192.0.2.10", 500)}, "eth0", ""});
  }
  {
    linkInfo ll = ethernet("eth1", 3, "169.254.3.4", 0);
    ll.addresses.push_back({ip("fe80::1"), false});
    cases.push_back({"link-local only", {ll, ethernet("eth0", 2, "192.0.2.10", 500)}, "eth0", ""});
  }
  {
    linkInfo tentative = ethernet("eth1", 3, "2001:db8::5", 0);
    tentative.addresses[0].tentative = true;
    cases.push_back({"tentative address only", {tentative, ethernet("eth0", 2, "192.0.2.10", 500)}, "eth0", ""});
  }
  {
    linkInfo down = ethernet("eth1", 3, "198.51.100.10", 0);
    down.operstate = 2;  // down
    linkInfo ppp = ethernet("ppp0", 4, "203.0.113.7", 300);
    ppp.hwType = ARPHRD_PPP;
    ppp.kind = "";
    ppp.operstate = 0;  // unknown, as PPP reports
    ppp.flags = IFF_UP | kLinkLowerUp | IFF_POINTOPOINT;
    ppp.defaultRoutes4 = {{std::nullopt, 300}};
    ppp.peer = ip("203.0.113.1");
    cases.push_back({"down link skipped, PPP taken", {down, ppp}, "ppp0", ""});
  }
  {
    linkInfo wifi = ethernet("wlan0", 3, "198.51.100.10", 50);
    wifi.wireless = true;
    cases.push_back({"Wi-Fi counts", {wifi, ethernet("eth0", 2, "192.0.2.10", 100)}, "wlan0", ""});
  }
  cases.push_back({"none left", {}, "", "no physical network with a gateway"});
  return cases;
}

TEST(Choice, Table) {
  for (const ChoiceCase& c : choiceCases()) {
    auto got = choose(c.links);
    if (c.wantName.empty()) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error(), c.wantError) << c.what;
    } else {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
      EXPECT_EQ(got->Name, c.wantName) << c.what;
    }
  }
}

TEST(Choice, SourcesDnsAndKey) {
  linkInfo l = ethernet("eth0", 7, "192.0.2.10", 100);
  l.addresses.push_back({ip("2001:db8::10"), false});
  l.addresses.push_back({ip("192.0.2.11"), false});  // the last IPv4 wins
  l.addresses.push_back({ip("2001:db8::11"), false});  // the first IPv6 wins
  l.defaultRoutes6 = {{ip("fe80::1"), 100}};
  l.dns = {ip("192.0.2.53"), ip("127.0.0.53"), ip("2001:db8::53")};
  auto c = linkChoice(l);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->network.IPv4->toString(), "192.0.2.11");
  EXPECT_EQ(c->network.IPv6->toString(), "2001:db8::10");
  EXPECT_EQ(c->network.Index, 7u);
  EXPECT_EQ(c->network.IPv6Index, 7u);
  EXPECT_EQ(c->network.Key, "7/7|192.0.2.11|2001:db8::10|[192.0.2.53 2001:db8::53]|192.0.2.1");

  // The key follows the address, the DNS servers and the gateway.
  const std::string base = c->network.Key;
  linkInfo other = l;
  other.addresses.push_back({ip("192.0.2.12"), false});
  EXPECT_NE(linkChoice(other)->network.Key, base);
  other = l;
  other.dns = {ip("192.0.2.54")};
  EXPECT_NE(linkChoice(other)->network.Key, base);
  other = l;
  other.defaultRoutes4 = {{ip("192.0.2.254"), 100}};
  EXPECT_NE(linkChoice(other)->network.Key, base);
}

TEST(Choice, IPv6OnlyAndNoDns) {
  linkInfo l = ethernet("eth0", 2, "2001:db8::10", 100);
  l.defaultRoutes4.clear();
  l.defaultRoutes6 = {{ip("fe80::1"), 100}};
  l.dns.clear();
  auto c = linkChoice(l);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->network.IPv4);
  EXPECT_EQ(c->network.Key, "2/2|<nil>|2001:db8::10|[]|fe80::1");
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(2));
  auto v4 = c->network.dialTCP(ctx, "192.0.2.80", 80);
  ASSERT_FALSE(v4.ok());
  EXPECT_EQ(v4.error(), "no address on the physical network");
  auto named = c->network.dialTCP(ctx, "nodes.example", 443);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), "physical network has no DNS server");
}

TEST(Choice, ForcedLinkKeepsLoopback) {
  linkInfo lo;
  lo.name = "lo";
  lo.index = 1;
  lo.flags = IFF_UP | IFF_LOOPBACK;
  lo.hwType = ARPHRD_LOOPBACK;
  lo.addresses = {{ip("127.0.0.1"), false}, {ip("::1"), false}};
  EXPECT_FALSE(linkChoice(lo));
  auto c = linkChoice(lo, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->network.IPv4->toString(), "127.0.0.1");
  EXPECT_EQ(c->network.Key, "1/1|127.0.0.1|::1|[]|<nil>");
}

TEST(Choice, PhysicalAdapterWords) {
  struct {
    int type;
    const char* name;
    bool want;
  } cases[] = {{6, "veth eth0", true},       {71, " wlan0", true},         {23, " ppp0", true},
               {6, "veth  OpenVPN-1", false}, {6, " My VPN", false},        {6, "  Tunnel 3", false},
               {6, "tailscale0", false},      {6, "zerotier one", false},   {6, "wintun x", false},
               {6, "tap-windows x", false},   {24, " lo", false},           {0, "tun tun0", false}};
  for (const auto& c : cases) EXPECT_EQ(physicalAdapter(c.type, c.name), c.want) << c.name;
}

TEST(Choice, ResolvConfJunk) {
  auto got = parseResolvConf(
      "# comment\nnameserver 192.0.2.53\nnameserver\nnameserver not-an-address\n\x01\xff garbage\n"
      "search example\n  nameserver   2001:db8::53  \nnameserver fe80::1%eth0\noptions ndots:2");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].toString(), "192.0.2.53");
  EXPECT_EQ(got[1].toString(), "2001:db8::53");
  EXPECT_EQ(got[2].toString(), "fe80::1");
  EXPECT_TRUE(parseResolvConf(std::string(100000, 'x')).empty());
}

}  // namespace
}  // namespace velmo
