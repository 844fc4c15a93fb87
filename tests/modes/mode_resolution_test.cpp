#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "modes/mode.h"
#include "store/settings.h"

namespace velmo {
namespace {

TEST(NormalizeTunnelMode, Words) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  HySteria2 ", "hysteria2"}, {"", "psiphon"},    {"Psiphon2", "psiphon"},
      {"vpn", "psiphon"},            {"AUTO", "auto"},   {"free", "free"},
      {"\tRoute\n", "route"},        {"anytls", "anytls"}, {"psiphon", "psiphon"},
      {"fr ee", "psiphon"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeTunnelMode(c.in), c.out) << '"' << c.in << '"';
}

TEST(ModeUsesHelper, NodeClientModes) {
  EXPECT_TRUE(modeUsesHelper(" Hysteria2"));
  EXPECT_TRUE(modeUsesHelper("anytls"));
  EXPECT_TRUE(modeUsesHelper("FREE"));
  EXPECT_FALSE(modeUsesHelper("psiphon"));
  EXPECT_FALSE(modeUsesHelper("route"));
  EXPECT_FALSE(modeUsesHelper("auto"));
  EXPECT_FALSE(modeUsesHelper("whatever"));
}

TEST(AutoChain, Separators) {
  using V = std::vector<std::string>;
  struct Case {
    std::string order;
    V chain;
  } cases[] = {
      {"free\xEF\xBC\x8Croute, auto  hysteria2,free", V{"free", "route", "hysteria2"}},
      {"auto", V{"psiphon", "route"}},
      {" , \xEF\xBC\x8C ,", V{"psiphon", "route"}},
      {"", V{"psiphon", "route"}},
      {"route,unknown,psiphon", V{"route", "psiphon"}},
      {"free\troute", V{"psiphon"}},
      {"\tfree\t, route\n", V{"free", "route"}},
      {"HYSTERIA2", V{"hysteria2"}},
  };
  for (const Case& c : cases) {
    Settings s;
    s.AutoOrder = c.order;
    EXPECT_EQ(s.autoChain(), c.chain) << '"' << c.order << '"';
  }
}

TEST(ResolveMode, Table) {
  struct Case {
    const char* name;
    Settings s;
    std::string want;
  };
  auto make = [](auto f) {
    Settings s;
    f(s);
    return s;
  };
  std::vector<Case> cases = {
      {"concrete mode", make([](Settings& s) { s.TunnelMode = "route"; }), "route"},
      {"free_force wins over a concrete mode",
       make([](Settings& s) {
         s.TunnelMode = "hysteria2";
         s.FreeForce = true;
       }),
       "free"},
      {"auto direct",
       make([](Settings& s) {
         s.TunnelMode = "auto";
         s.AutoDirect = true;
         s.AutoDirectMode = "route";
         s.ClientIP = "203.0.113.5";
         s.AutoProbeIP = "203.0.113.5";
         s.AutoProbeMode = "free";
         s.AutoOrder = "free,route";
       }),
       "route"},
      {"auto direct with spaces only",
       make([](Settings& s) {
         s.TunnelMode = "auto";
         s.AutoDirect = true;
         s.AutoDirectMode = "  ";
       }),
       "psiphon"},
      {"auto direct auto",
       make([](Settings& s) {
         s.TunnelMode = "auto";
         s.AutoDirect = true;
         s.AutoDirectMode = "auto";
       }),
       "auto"},
      {"auto direct empty falls through",
       make([](Settings& s) {
         s.TunnelMode = "auto";
         s.AutoDirect = true;
         s.AutoOrder = "hysteria2";
       }),
       "hysteria2"},
      {"probe valid on this network",
       make([](Settings& s) {
         s.TunnelMode = "Auto";
         s.ClientIP = " 203.0.113.5 ";
         s.AutoProbeIP = "203.0.113.5";
         s.AutoProbeMode = "free";
         s.AutoOrder = "route,free";
       }),
       "free"},
      {"probe from another network",
       make([](Settings& s) {
         s.TunnelMode = "auto";
         s.ClientIP = "203.0.113.6";
         s.AutoProbeIP = "203.0.113.5";
         s.AutoProbeMode = "free";
         s.AutoOrder = "route,free";
       }),
       "route"},
      {"probed mode no longer in the chain",
       make([](Settings& s) {
         s.TunnelMode = "auto";
         s.ClientIP = "203.0.113.5";
         s.AutoProbeIP = "203.0.113.5";
         s.AutoProbeMode = "hysteria2";
         s.AutoOrder = "free,route";
       }),
       "free"},
      {"no probe yet", make([](Settings& s) { s.TunnelMode = "auto"; }), "psiphon"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.s.resolveMode(), c.want) << c.name;
}

TEST(ProbeKey, ClientIPWins) {
  Settings s;
  s.ClientIP = "  198.51.100.7\t";
  EXPECT_EQ(s.probeKey(), "198.51.100.7");
}

TEST(ProbeKey, FromTheMachineIsEmptyOrAnIPv4Address) {
  Settings s;
  std::string key = s.probeKey();
  in_addr a{};
  EXPECT_TRUE(key.empty() || inet_pton(AF_INET, key.c_str(), &a) == 1) << key;
}

// An interface list in getifaddrs form, built by hand.
class IfList {
 public:
  void add(const char* name, unsigned flags, const char* addr) {
    auto e = std::make_unique<Entry>();
    e->name = name;
    e->ifa.ifa_name = e->name.data();
    e->ifa.ifa_flags = flags;
    if (inet_pton(AF_INET, addr, &e->v4.sin_addr) == 1) {
      e->v4.sin_family = AF_INET;
      e->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e->v4);
    } else if (inet_pton(AF_INET6, addr, &e->v6.sin6_addr) == 1) {
      e->v6.sin6_family = AF_INET6;
      e->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e->v6);
    } else {
      e->packet.sa_family = AF_PACKET;
      e->ifa.ifa_addr = &e->packet;
    }
    if (!entries_.empty()) entries_.back()->ifa.ifa_next = &e->ifa;
    entries_.push_back(std::move(e));
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front()->ifa; }

 private:
  struct Entry {
    std::string name;
    ifaddrs ifa{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    sockaddr packet{};
  };
  std::vector<std::unique_ptr<Entry>> entries_;
};

TEST(ProbeKey, InterfaceOrderAndAddressKinds) {
  const unsigned up = IFF_UP;
  {
    // getifaddrs lists packet entries first, then IPv4, then IPv6 addresses: the interface
    // order is that of first appearance, not the order of the IPv4 entries.
    IfList l;
    l.add("lo", up | IFF_LOOPBACK, "packet");
    l.add("eth0", up, "packet");
    l.add("wlan0", up, "packet");
    l.add("lo", up | IFF_LOOPBACK, "127.0.0.1");
    l.add("wlan0", up, "192.168.1.20");
    l.add("eth0", up, "fe80::1");
    l.add("eth0", up, "::ffff:10.0.0.9");
    EXPECT_EQ(firstIPv4Address(l.head()), "10.0.0.9");
  }
  {
    IfList l;
    l.add("eth0", 0, "10.0.0.1");  // down
    l.add("eth1", up, "2001:db8::1");
    l.add("eth2", up, "172.16.0.3");
    EXPECT_EQ(firstIPv4Address(l.head()), "172.16.0.3");
  }
  {
    IfList l;
    l.add("lo", up | IFF_LOOPBACK, "127.0.0.1");
    l.add("eth0", up, "2001:db8::1");
    EXPECT_EQ(firstIPv4Address(l.head()), "");
  }
  EXPECT_EQ(firstIPv4Address(nullptr), "");
}

}  // namespace
}  // namespace velmo
