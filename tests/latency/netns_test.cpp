// The physical network inside network namespaces: a VPN-style tun device "wg0" takes every
// address with two /1 routes, yet the adapter found is eth0 and dials bound to it leave there;
// IP_UNICAST_IF alone lets the VPN's routes win.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "latency/direct_network.h"
#include "latency/netns_fixture.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

using testing::txAttempts;

// Two dials go to one listener in the peer namespace: dialTCP, which must arrive over eth0, and a
// plain socket that sets only IP_UNICAST_IF, which must not. The count of accepted connections
// tells whether a dial arrived, and wg0's transmit counters tell which way it went, so each dial
// is checked from both sides.
TEST(Namespaces, BindingBeatsTheVpnsRoutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_TRUE(testing::enterNewNetwork());
  testing::PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(testing::veth(peer, "eth0", "192.0.2.2/24", "peer0", "192.0.2.1/24"));
  ASSERT_TRUE(testing::sh("ip route add default via 192.0.2.1 dev eth0 metric 100"));
  ASSERT_TRUE(peer.run("ip addr add 198.51.100.7/32 dev lo"));
  ASSERT_TRUE(testing::sh("ip tuntap add dev wg0 mode tun && ip addr add 10.9.0.2/24 dev wg0 && ip link set wg0 up"));
  ASSERT_TRUE(testing::sh("ip route add 0.0.0.0/1 dev wg0 && ip route add 128.0.0.0/1 dev wg0"));

  // The node the probes go to, in the peer namespace.
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  // 0 while the server thread is starting, 1 once it listens, -1 when bind or listen failed, so
  // the wait below ends early on either outcome.
  std::atomic<int> listening{0};
  std::thread server = peer.thread([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8443);
    ::inet_pton(AF_INET, "198.51.100.7", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      listening = -1;
      return;
    }
    listening = 1;
    while (!stop) {
      // The 50 ms limit lets the loop look at stop again; a blocking accept with no further
      // connection would leave join waiting for ever.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted;
          ::close(c);
        }
      }
    }
    ::close(fd);
  });
  // Waits at most 200 × 10 ms = 2 s. Dialling before the listener is up would be refused.
  for (int i = 0; i < 200 && listening == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(listening.load(), 1);

  auto n = currentDirectNetwork();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->Name, "eth0");
  ASSERT_TRUE(n->IPv4);
  EXPECT_EQ(n->IPv4->toString(), "192.0.2.2");
  EXPECT_NE(n->Key.find("|192.0.2.1"), std::string::npos) << n->Key;

  const long long before = txAttempts("wg0");
  // txAttempts gives -1 when it cannot read the link; without this check, two failed readings
  // would compare equal below and pass for a quiet wg0.
  ASSERT_GE(before, 0);
  auto fd = n->dialTCP(Context::withTimeout(Context::background(), 5s), "198.51.100.7", 8443);
  ASSERT_TRUE(fd.ok()) << fd.error();
  ::close(*fd);
  // The kernel completes the handshake before the server thread calls accept4, so a successful
  // dial can return while the count is still 0.
  for (int i = 0; i < 200 && accepted == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(txAttempts("wg0"), before) << "wg0 saw the dial";

  // IP_UNICAST_IF alone: the connect follows the /1 routes into wg0 and never arrives.
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // IP_UNICAST_IF takes the interface index in network byte order, unlike most options that carry
  // an index.
  uint32_t index = htonl(n->Index);
  ASSERT_EQ(::setsockopt(raw, IPPROTO_IP, 50 /* IP_UNICAST_IF */, &index, sizeof index), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(8443);
  ::inet_pton(AF_INET, "198.51.100.7", &dst.sin_addr);
  ::connect(raw, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  // The socket is non-blocking, so connect returns at once and its outcome is awaited here, for
  // 1.5 s at most.
  pollfd p{raw, POLLOUT, 0};
  ::poll(&p, 1, 1500);
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(raw, SOL_SOCKET, SO_ERROR, &err, &len);
  // POLLOUT is also raised when a connect fails, so it counts as connected only with SO_ERROR at
  // 0. On a timeout revents stays 0 and the result is false.
  const bool connected = (p.revents & POLLOUT) && err == 0;
  ::close(raw);
  EXPECT_FALSE(connected);
  EXPECT_EQ(accepted.load(), 1);
  // Dropped and failed packets count as well, so wg0 needs no reader for the attempt to show. Only
  // a rise is asked for, since the SYN may be sent again within the 1.5 s.
  EXPECT_GT(txAttempts("wg0"), before) << "the unbound-by-device dial went to wg0";

  stop = true;
  server.join();
}

// The choice rules against what the kernel really reports: each case in a fresh namespace of
// its own, links made with ip(8).
TEST(Namespaces, ChoiceFromRealLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  struct Case {
    const char* what;
    std::vector<std::string> setup;  // run here after the cables eth0 and eth1 exist
    std::string want;                // chosen link, or the error text
    std::string gateway = "";        // when given: the gateway the key ends in
  } cases[] = {
      {"metrics 200 and 100",
       {"ip route add default via 192.0.2.1 dev eth0 metric 200", "ip route add default via 198.51.100.1 dev eth1 metric 100"},
       "eth1"},
      {"equal metrics: listed first",
       {"ip route add default via 192.0.2.1 dev eth0 metric 100", "ip route append default via 198.51.100.1 dev eth1 metric 100"},
       "eth0"},
      {"no gateway on the better one",
       {"ip route add default dev eth1 metric 10", "ip route add default via 192.0.2.1 dev eth0 metric 100"}, "eth0"},
      {"VPN alias on an Ethernet-type link",
       {"ip link set eth1 alias WireGuard", "ip route add default via 198.51.100.1 dev eth1 metric 10",
        "ip route add default via 192.0.2.1 dev eth0 metric 100"},
       "eth0"},
      {"tun device with the lowest metric",
       {"ip tuntap add dev tun0 mode tun", "ip addr add 10.8.0.2/24 dev tun0", "ip link set tun0 up",
        "ip route add default via 192.0.2.1 dev eth0 metric 100", "ip route add default dev tun0 metric 1"},
       "eth0"},
      {"multipath default route, lower metric",
       {"ip route add default via 192.0.2.1 dev eth0 metric 100",
        "ip route add default metric 50 nexthop via 198.51.100.1 dev eth1 nexthop via 198.51.100.3 dev eth1"},
       "eth1", "198.51.100.1"},
      {"multipath default route across both links",
       {"ip route add default metric 100 nexthop via 192.0.2.1 dev eth0 nexthop via 198.51.100.1 dev eth1"}, "eth0",
       "192.0.2.1"},
      {"only a link-local address on the better one",
       {"ip addr flush dev eth1", "ip addr add 169.254.7.2/16 dev eth1", "ip route add default via 169.254.7.1 dev eth1 metric 10",
        "ip route add default via 192.0.2.1 dev eth0 metric 100"},
       "eth0"},
      {"none left", {}, "no physical network with a gateway"},
  };
  for (const auto& c : cases) {
    // The thread moves on to an empty namespace for each case, so the names eth0 and eth1 are free
    // again and no route of the case before takes part in the choice.
    ASSERT_TRUE(testing::enterNewNetwork()) << c.what;
    testing::PeerNamespace peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(testing::veth(peer, "eth0", "192.0.2.2/24", "p0", "192.0.2.1/24")) << c.what;
    ASSERT_TRUE(testing::veth(peer, "eth1", "198.51.100.2/24", "p1", "198.51.100.1/24")) << c.what;
    for (const auto& cmd : c.setup) ASSERT_TRUE(testing::sh(cmd)) << c.what << ": " << cmd;
    auto n = currentDirectNetwork();
    // A want starting with "eth" names the link to be chosen; anything else is the exact error
    // text.
    if (c.want.rfind("eth", 0) == 0) {
      ASSERT_TRUE(n.ok()) << c.what << ": " << n.error();
      EXPECT_EQ(n->Name, c.want) << c.what;
      if (!c.gateway.empty()) {
        EXPECT_TRUE(n->Key.ends_with("|" + c.gateway)) << c.what << ": " << n->Key;
      }
    } else {
      ASSERT_FALSE(n.ok()) << c.what << ": " << n->Name;
      EXPECT_EQ(n.error(), c.want) << c.what;
    }
  }
}

TEST(Namespaces, IPv6OnlyAdapter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_TRUE(testing::enterNewNetwork());
  testing::PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(testing::sh("ip link add eth0 type veth peer name p0 netns " + std::to_string(peer.pid())));
  // nodad skips duplicate detection, so the address is usable at once instead of staying tentative
  // while the adapter is looked up.
  ASSERT_TRUE(testing::sh("ip addr add 2001:db8::2/64 dev eth0 nodad && ip link set eth0 up"));
  ASSERT_TRUE(peer.run("ip addr add 2001:db8::1/64 dev p0 nodad && ip link set p0 up"));
  ASSERT_TRUE(testing::sh("ip -6 route add default via 2001:db8::1 dev eth0 metric 100"));
  auto n = currentDirectNetwork();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->Name, "eth0");
  EXPECT_FALSE(n->IPv4);
  ASSERT_TRUE(n->IPv6);
  EXPECT_EQ(n->IPv6->toString(), "2001:db8::2");
  // The missing IPv4 address keeps its place in the key as <nil>, ahead of the IPv6 address and
  // the gateway.
  EXPECT_NE(n->Key.find("|<nil>|2001:db8::2|"), std::string::npos) << n->Key;
  EXPECT_NE(n->Key.find("|2001:db8::1"), std::string::npos) << n->Key;
  auto v4 = n->dialTCP(Context::withTimeout(Context::background(), 2s), "198.51.100.7", 80);
  ASSERT_FALSE(v4.ok());
  // The exact text tells this refusal, for want of an IPv4 source address, from an
  // unreachable-network error of the kernel.
  EXPECT_EQ(v4.error(), "no address on the physical network");
}

// An address that failed duplicate detection cannot be bound: the other one is the source.
TEST(Namespaces, DuplicateAddressIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_TRUE(testing::enterNewNetwork());
  testing::PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(testing::sh("ip link add eth0 type veth peer name p0 netns " + std::to_string(peer.pid())));
  // The peer must hold ::2 on a link that is up before eth0 claims it, or nothing would answer the
  // detection and the copy would be accepted.
  ASSERT_TRUE(peer.run("ip addr add 2001:db8::1/64 dev p0 nodad && ip addr add 2001:db8::2/64 dev p0 nodad && ip link set p0 up"));
  ASSERT_TRUE(testing::sh("ip link set eth0 up && ip addr add 2001:db8::3/64 dev eth0 nodad"));
  // The peer already holds ::2, so this copy fails its detection; the newest is listed first,
  // so without the rule it would be the source.
  ASSERT_TRUE(testing::sh("ip addr add 2001:db8::2/64 dev eth0"));
  ASSERT_TRUE(testing::sh("ip -6 route add default via 2001:db8::1 dev eth0 metric 100"));
  bool failed = false;
  // Polls for about 10 s at most and stops at the first dadfailed flag.
  for (int i = 0; i < 100 && !failed; ++i) {  // detection takes a second or two
    failed = testing::sh("ip -6 addr show dev eth0 | grep -q dadfailed");
    if (!failed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(failed) << "the duplicate was never detected";
  // Checks the premise: were ::3 listed first, the expectation at the end would hold even if
  // failed addresses were not skipped.
  ASSERT_TRUE(testing::sh("ip -6 -o addr show dev eth0 scope global | head -n1 | grep -q 2001:db8::2/"))
      << "the failed address is listed first";
  auto n = currentDirectNetwork();
  ASSERT_TRUE(n.ok()) << n.error();
  ASSERT_TRUE(n->IPv6);
  EXPECT_EQ(n->IPv6->toString(), "2001:db8::3");
}

// IPv6 lists an equal-cost default route as one route with its next hops: each hop's link is a
// candidate with that hop's gateway.
TEST(Namespaces, IPv6MultipathDefaultRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_TRUE(testing::enterNewNetwork());
  testing::PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  const std::string pid = std::to_string(peer.pid());
  for (const char* link : {"eth0 p0 2001:db8::", "eth1 p1 2001:db8:1::"}) {
    std::string name, far, prefix;
    // Each string splits into the link here, its far end and a prefix: "eth1 p1 2001:db8:1::"
    // gives 2001:db8:1::2 to eth1 and 2001:db8:1::1 to p1.
    std::istringstream(link) >> name >> far >> prefix;
    ASSERT_TRUE(testing::sh("ip link add " + name + " type veth peer name " + far + " netns " + pid));
    ASSERT_TRUE(testing::sh("ip addr add " + prefix + "2/64 dev " + name + " nodad && ip link set " + name + " up"));
    ASSERT_TRUE(peer.run("ip addr add " + prefix + "1/64 dev " + far + " nodad && ip link set " + far + " up"));
  }
  // The eth1 hop is named first although eth0 is expected, so the order of the hops in the command
  // cannot be what decides.
  ASSERT_TRUE(testing::sh("ip -6 route add default metric 100 nexthop via 2001:db8:1::1 dev eth1 "
                          "nexthop via 2001:db8::1 dev eth0"));
  auto n = currentDirectNetwork();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->Name, "eth0") << "equal metrics: the link listed first";
  // This is the gateway of the second hop named, the one on eth0; taking the route's first gateway
  // for every link would give 2001:db8:1::1.
  EXPECT_TRUE(n->Key.ends_with("|2001:db8::1")) << n->Key;
}

}  // namespace
}  // namespace velmo
