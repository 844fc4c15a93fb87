// The physical network's dialer, resolver and catalogue download, run on loopback: the dev
// override takes "lo" as the physical network, a test DNS server answers on 127.0.13.53.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "api/api_client.h"
#include "api/http_client.h"
#include "common/files.h"
#include "latency/direct_network.h"
#include "latency/dns_sources.h"
#include "latency/latency_monitor.h"
#include "test_support/dev_backend.h"
#include "test_support/dns_responder.h"
#include "test_support/tcp_listeners.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDnsAddress = "127.0.13.53";

directNetwork loopbackWithDns() {
  directNetwork n;
  n.Name = "lo";
  n.Index = n.IPv6Index = 1;
  n.IPv4 = IpAddress::parse("127.0.0.1");
  n.DNS = {*IpAddress::parse("::1"), *IpAddress::parse(kDnsAddress)};  // IPv6 server skipped: no IPv6 source
  return n;
}

// A listener on a chosen loopback address and port that accepts and keeps connections.
struct Acceptor {
  int fd = -1;
  Acceptor(const char* address, int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Acceptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string peerOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

TEST(DirectNetwork, LoopbackOverride) {
  ::setenv("VELMO_DIRECT_NETWORK", "lo", 1);
  auto n = currentDirectNetwork();
  ::unsetenv("VELMO_DIRECT_NETWORK");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->Name, "lo");
  EXPECT_EQ(n->IPv4->toString(), "127.0.0.1");
  EXPECT_EQ(n->Key.rfind(std::to_string(n->Index) + "/", 0), 0u);
  // Control binds to the adapter; an index of 0 is refused without touching the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(n->control("tcp4", fd).ok());
  directNetwork none;
  auto s = none.control("tcp6", fd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "physical interface is unavailable");
  ::close(fd);
}

// A system bus that accepts connections and never answers stands for a mute resolved: the DNS
// servers then come from resolv.conf, after the one-second limit, not never.
TEST(DirectNetwork, MuteResolvedFallsBackToResolvConf) {
  TempDir dir;
  const std::string sock = dir.path("bus");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
  auto got = dnsServersFor(1);
  // And a bus where nobody owns the resolver's name: the same fallback.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto none = dnsServersFor(1);
  if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::close(fd);
  const auto want = parseResolvConf(readFile("/etc/resolv.conf").valueOr(""));
  EXPECT_EQ(got, want);
  EXPECT_EQ(none, want);
}

TEST(DirectNetwork, ResolverAsksTheAdaptersServerAndFallsBackToTcp) {
  testing::DnsResponder dns(kDnsAddress);
  ASSERT_TRUE(dns.ok());
  dns.add("two.test", "127.0.0.2");
  dns.add("two.test", "127.0.0.3");
  dns.add("two.test", "2001:db8::3");
  const directNetwork n = loopbackWithDns();
  for (bool truncate : {false, true}) {
    dns.truncate = truncate;
    const int tcpBefore = dns.tcpQueries.load();
    auto got = n.resolve(Context::withTimeout(Context::background(), 5s), "two.test");
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::string> text;
    for (const auto& ip : *got) text.push_back(ip.toString());
    std::sort(text.begin(), text.end());
    EXPECT_EQ(text, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "2001:db8::3"}));
    if (truncate) {
      EXPECT_GT(dns.tcpQueries.load(), tcpBefore) << "a truncated answer is asked again over TCP";
    }
  }
  auto missing = n.resolve(Context::withTimeout(Context::background(), 5s), "none.test");
  EXPECT_FALSE(missing.ok());
}

TEST(DirectNetwork, DialGivesTheFirstAddressHalfTheTimeLeft) {
  testing::DnsResponder dns(kDnsAddress);
  ASSERT_TRUE(dns.ok());
  testing::TcpListener hole(testing::TcpListener::Kind::blackholed, "127.0.0.2");
  Acceptor second("127.0.0.3", hole.port());
  ASSERT_GE(second.fd, 0);
  dns.add("pair.test", "127.0.0.2");
  dns.add("pair.test", "127.0.0.3");
  const directNetwork n = loopbackWithDns();
  auto fd = n.dialTCP(Context::withTimeout(Context::background(), 2s), "pair.test", hole.port());
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(peerOf(*fd), "127.0.0.3");
  ::close(*fd);
  // A literal is dialled as it is; a closed port gives the system's refusal.
  testing::TcpListener closed(testing::TcpListener::Kind::refusing);
  auto refused = n.dialTCP(Context::withTimeout(Context::background(), 2s), "127.0.0.1", closed.port());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
}

TEST(DirectNetwork, CatalogueOverTheDialer) {
  TempDir state;
  testing::DevBackend backend(state.path("backend"));
  ASSERT_TRUE(backend.ok());
  testing::DnsResponder dns(kDnsAddress);
  ASSERT_TRUE(dns.ok());
  dns.add("api.test", "127.0.0.1");
  const directNetwork n = loopbackWithDns();
  backend.control("/control/catalogue",
                  Json::parse(R"({"free_nodes":[{"id":"a","name":"A","region":"US","out":{"type":"socks"}},
                                                 {"id":"b","enabled":false,"region":"US","out":{}},
                                                 {"id":"c","enabled":true,"region":"JP","out":null}]})"));
  HttpClient client(backend.caFile());
  int dials = 0;
  auto dial = [&](const std::string& host, int port) {
    ++dials;
    return n.dialTCP(Context::withTimeout(Context::background(), 5s), host, port);
  };
  // By address and by name: the certificate names 127.0.0.1 and localhost, so the name is
  // pinned to its address only through the dialer.
  const std::string base = backend.apiBase() + "/";
  auto nodes = fetchLatencyNodes(Context::withTimeout(Context::background(), 20s), client, base, dial);
  ASSERT_TRUE(nodes.ok()) << nodes.error();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].ID, "a");
  EXPECT_EQ((*nodes)[1].ID, "c");
  EXPECT_EQ(dials, 1);
  Json log = backend.requests();
  ASSERT_TRUE(log.is_array() && !log.empty());
  const Json& last = log.back();
  EXPECT_EQ(last.value("path", ""), "/api/v1/free/nodes");
  std::string headers = last["headers"].dump();
  EXPECT_NE(headers.find(apiUserAgent()), std::string::npos) << headers;
  EXPECT_NE(headers.find("no-cache, no-store"), std::string::npos) << headers;

  struct {
    const char* what;
    Json force;
    std::string want;
  } cases[] = {
      {"503", Json::parse(R"({"path":"/api/v1/free/nodes","status":503})"), "node catalog unavailable"},
      {"null nodes", Json::parse(R"({"path":"/api/v1/free/nodes","json":{"nodes":null}})"), "invalid node catalog"},
      {"not JSON", Json::parse(R"({"path":"/api/v1/free/nodes","body":"<html>"})"), "invalid node catalog"},
      {"over 4 MiB", Json::parse(R"({"path":"/api/v1/free/nodes","oversize_bytes":5000000})"), "invalid node catalog"},
      {"out not an object", Json::parse(R"({"path":"/api/v1/free/nodes","json":{"nodes":[{"id":"x","out":7}]}})"), ""},
  };
  for (const auto& c : cases) {
    backend.call("DELETE", "/control/status");
    backend.control("/control/status", c.force);
    auto r = fetchLatencyNodes(Context::withTimeout(Context::background(), 20s), client, base, dial);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_FALSE(freeProbeKey((*r)[0]).ok()) << "such a node is never measured";
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.want) << c.what;
    }
  }
  backend.call("DELETE", "/control/status");
  // A dial failure is the request's error as it is.
  auto failing = fetchLatencyNodes(Context::withTimeout(Context::background(), 5s), client, base,
                                   [](const std::string&, int) -> Result<int> { return makeError("no address on the physical network"); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), "no address on the physical network");
}

}  // namespace
}  // namespace velmo
