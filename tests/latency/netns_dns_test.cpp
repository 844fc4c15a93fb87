// Where the physical adapter's DNS servers come from, inside namespaces with a resolv.conf of
// the test's own and a private system bus; and the resolver asking them over the adapter while a
// VPN-style tun takes every route.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <fstream>

#include "latency/direct_network.h"
#include "latency/fake_resolved.h"
#include "latency/netns_fixture.h"
#include "test_support/dns_responder.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// Junk and the local stub among the lines; the stub cannot be reached from a bound socket.
constexpr const char* kResolvConf =
    "# written by the test\n"
    "search example.test\n"
    "nameserver 127.0.0.53\n"
    "nameserver\n"
    "nameserver not-an-address\n"
    "options edns0 trust-ad\n"
    "nameserver 203.0.113.53\n"
    "  nameserver\t2001:db8::35   \n"
    "\xff\xfe garbage\n";

// Sets DBUS_SYSTEM_BUS_ADDRESS for one case and puts the old value back.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = v;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    if (old_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> texts(const std::vector<IpAddress>& list) {
  std::vector<std::string> out;
  for (const auto& ip : list) out.push_back(ip.toString());
  return out;
}

// The test's own resolv.conf, laid over /etc/resolv.conf once per process in a mount namespace
// of its own; each call rewrites it in place (the bind mount holds the file, not the name).
bool ownResolvConf(const std::string& text) {
  static TempDir dir;
  static const bool mounted = [] {
    std::ofstream(dir.path("resolv.conf")) << "";
    return testing::enterNewMounts() && testing::bindFile(dir.path("resolv.conf"), "/etc/resolv.conf");
  }();
  if (!mounted) return false;
  std::ofstream out(dir.path("resolv.conf"), std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

TEST(NamespaceDns, Sources) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  using Server = testing::FakeResolved::Server;
  enum class Bus { linkServers, globalServers, muteResolved, muteBus, none };
  const std::vector<std::string> fromFile = {"203.0.113.53", "2001:db8::35"};
  struct Case {
    const char* what;
    Bus bus;
    std::vector<std::string> want;
  } cases[] = {
      {"resolved knows the link's servers", Bus::linkServers, {"192.0.2.53", "2001:db8::53"}},
      {"resolved has only global servers", Bus::globalServers, {"198.51.100.53"}},
      {"resolved owns its name and never answers", Bus::muteResolved, fromFile},
      {"the bus never answers", Bus::muteBus, fromFile},
      {"no bus at all", Bus::none, fromFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CabledNetwork net(false, {});
    ASSERT_TRUE(net.ok());
    TempDir dir;
    ASSERT_TRUE(ownResolvConf(kResolvConf));
    const int eth0 = static_cast<int>(::if_nametoindex("eth0"));
    ASSERT_GT(eth0, 0);

    std::unique_ptr<testing::PrivateBus> bus;
    std::unique_ptr<testing::FakeResolved> resolved;
    int muteFd = -1;
    std::string address = "unix:path=" + dir.path("no-bus");
    if (c.bus == Bus::linkServers || c.bus == Bus::globalServers || c.bus == Bus::muteResolved) {
      bus = std::make_unique<testing::PrivateBus>();
      ASSERT_TRUE(bus->ok());
      address = bus->address();
      std::map<int, std::vector<Server>> links;
      if (c.bus == Bus::linkServers) {
        links[eth0] = {testing::FakeResolved::v4("192.0.2.53"), testing::FakeResolved::v4("127.0.0.53"),
                       testing::FakeResolved::v6("2001:db8::53")};
      } else {
        links[eth0] = {};
      }
      resolved = std::make_unique<testing::FakeResolved>(
          address, links, std::vector<Server>{testing::FakeResolved::v4("198.51.100.53")}, c.bus == Bus::muteResolved);
      ASSERT_TRUE(resolved->ok());
    } else if (c.bus == Bus::muteBus) {  // takes connections into its queue and says nothing
      muteFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", dir.path("mute").c_str());
      ASSERT_EQ(::bind(muteFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(muteFd, 8), 0);
      address = "unix:path=" + dir.path("mute");
    }
    BusAddress env(address);
    auto n = currentDirectNetwork();
    if (muteFd >= 0) ::close(muteFd);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n->Name, "eth0");
    EXPECT_EQ(texts(n->DNS), c.want);
    std::string list = "[";
    for (const auto& s : c.want) list += (list.size() > 1 ? " " : "") + s;
    EXPECT_NE(n->Key.find("|" + list + "]|"), std::string::npos) << n->Key;
  }
}

// The key follows the address, the DNS servers and the gateway of the real link.
TEST(NamespaceDns, KeyFollowsTheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  testing::CabledNetwork net(false, {});
  ASSERT_TRUE(net.ok());
  TempDir dir;
  ASSERT_TRUE(ownResolvConf("nameserver 203.0.113.53\n"));
  BusAddress env("unix:path=" + dir.path("no-bus"));
  auto first = currentDirectNetwork();
  ASSERT_TRUE(first.ok()) << first.error();
  struct Change {
    const char* what;
    std::string command;  // empty: resolv.conf gets the text below instead
    std::string resolvConf;
  } changes[] = {
      {"address", "ip addr add 192.0.2.3/24 dev eth0", ""},
      {"DNS", "", "nameserver 203.0.113.54\n"},
      {"gateway", "ip route replace default via 192.0.2.9 dev eth0 metric 100", ""},
  };
  std::string before = first->Key;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    if (!c.command.empty()) ASSERT_TRUE(testing::sh(c.command));
    else ASSERT_TRUE(ownResolvConf(c.resolvConf));
    auto now = currentDirectNetwork();
    ASSERT_TRUE(now.ok()) << now.error();
    EXPECT_NE(now->Key, before);
    before = now->Key;
  }
  EXPECT_NE(before.find("|192.0.2.3|<nil>|[203.0.113.54]|192.0.2.9"), std::string::npos) << before;
  auto again = currentDirectNetwork();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Key, before) << "nothing changed, nor did the key";
}

// The resolver's queries leave by eth0 although wg0 routes every address; an answer cut short
// over UDP is asked again over TCP, still by eth0.
TEST(NamespaceDns, ResolverLeavesByTheAdapter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  testing::CabledNetwork net(true, {"198.51.100.53"});
  ASSERT_TRUE(net.ok());
  auto dns = net.peer.make<testing::DnsResponder>("198.51.100.53");
  ASSERT_TRUE(dns && dns->ok());
  dns->add("two.test", "198.51.100.7");
  dns->add("two.test", "198.51.100.8");
  dns->add("two.test", "2001:db8::7");
  TempDir dir;
  // The IPv6 server is skipped: eth0 has no IPv6 address to ask it from.
  ASSERT_TRUE(ownResolvConf("nameserver 2001:db8::53\nnameserver 198.51.100.53\n"));
  BusAddress env("unix:path=" + dir.path("no-bus"));
  auto n = currentDirectNetwork();
  ASSERT_TRUE(n.ok()) << n.error();
  ASSERT_EQ(texts(n->DNS), (std::vector<std::string>{"2001:db8::53", "198.51.100.53"}));

  const long long wg0Before = testing::txAttempts("wg0");
  ASSERT_GE(wg0Before, 0);
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated over UDP" : "plain UDP");
    dns->truncate = truncate;
    const int tcpBefore = dns->tcpQueries.load();
    auto got = n->resolve(Context::withTimeout(Context::background(), 5s), "two.test");
    ASSERT_TRUE(got.ok()) << got.error();
    auto text = texts(*got);
    std::sort(text.begin(), text.end());
    EXPECT_EQ(text, (std::vector<std::string>{"198.51.100.7", "198.51.100.8", "2001:db8::7"}));
    if (truncate) EXPECT_GT(dns->tcpQueries.load(), tcpBefore) << "a truncated answer is asked again over TCP";
    else EXPECT_EQ(dns->tcpQueries.load(), tcpBefore);
  }
  dns->truncate = false;
  auto missing = n->resolve(Context::withTimeout(Context::background(), 5s), "none.test");
  EXPECT_FALSE(missing.ok());
  EXPECT_GT(dns->udpQueries.load(), 0);
  EXPECT_EQ(testing::txAttempts("wg0"), wg0Before) << "wg0 saw a query";
}

}  // namespace
}  // namespace velmo
