// Dials, probes, scans and the node catalogue inside namespaces, with everything they reach in
// the peer namespace and a VPN-style tun "wg0" routing every address elsewhere: only what is
// bound to eth0 gets there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "api/api_client.h"
#include "api/http_client.h"
#include "common/files.h"
#include "latency/latency_monitor.h"
#include "latency/netns_fixture.h"
#include "latency/url_probe_session.h"
#include "test_support/dev_backend.h"
#include "test_support/dns_responder.h"
#include "test_support/socks_nodes.h"
#include "test_support/tcp_listeners.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::SocksNodes;

constexpr const char* kFar = "198.51.100.7";      // nodes, web server, backend
constexpr const char* kHole = "198.51.100.8";     // a listener that never takes a connection
constexpr const char* kSecond = "198.51.100.9";   // the same port, answering
constexpr const char* kDns = "198.51.100.53";

// The adapter as currentDirectNetwork finds it, asking the peer's DNS server.
Result<directNetwork> eth0WithPeerDns() {
  auto n = currentDirectNetwork();
  if (n) n->DNS = {*IpAddress::parse(kDns)};
  return n;
}

FreeNode socksNode(const std::string& id, int port) {
  FreeNode n;
  n.ID = id;
  n.Region = "US";
  n.Out = R"({"type":"socks","server":")" + std::string(kFar) + R"(","server_port":)" + std::to_string(port) + "}";
  return n;
}

// SOCKS5 nodes and the probe target on the peer's far address, wg0 taking every route here.
struct NodeScene {
  testing::CabledNetwork net{true, {kFar}};
  std::unique_ptr<testing::Http204> target;
  std::unique_ptr<SocksNodes> nodes;
  explicit NodeScene(const std::vector<SocksNodes::Behaviour>& behaviours) {
    if (!net.ok()) return;
    target = net.peer.make<testing::Http204>(kFar);
    nodes = net.peer.make<SocksNodes>(kFar, behaviours);
  }
  bool ok() const { return net.ok() && target && target->port() > 0 && nodes && nodes->ok(); }
};

constexpr const char* kOwnProcess = "starts the prober: needs a test process of its own (as under ctest)";

std::string nodeImage() { return readFile(std::string(VELMO_BUILD_DIR) + "/velmo-node").valueOr(""); }

// Two addresses for one name, the first black-holed: the first gets half of the 2 s left and
// the second connects. Which one answered is asserted, never how long it took.
TEST(NamespaceDial, FirstCandidateBlackholedYieldsToTheSecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  testing::CabledNetwork net(true, {kHole, kSecond, kDns});
  ASSERT_TRUE(net.ok());
  auto dns = net.peer.make<testing::DnsResponder>(kDns);
  ASSERT_TRUE(dns && dns->ok());
  auto hole = net.peer.make<testing::TcpListener>(testing::TcpListener::Kind::blackholed, kHole);
  ASSERT_TRUE(hole && hole->port() > 0);
  auto second = net.peer.make<testing::Acceptor>(kSecond, hole->port());
  ASSERT_TRUE(second && second->fd >= 0);
  dns->add("pair.test", kHole);
  dns->add("pair.test", kSecond);
  auto n = eth0WithPeerDns();
  ASSERT_TRUE(n.ok()) << n.error();

  auto fd = n->dialTCP(Context::withTimeout(Context::background(), 2s), "pair.test", hole->port());
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(testing::peerOf(*fd), kSecond);
  ::close(*fd);
  // A literal is dialled as it is; a closed port gives the system's refusal.
  auto closed = net.peer.make<testing::TcpListener>(testing::TcpListener::Kind::refusing, kSecond);
  auto refused = n->dialTCP(Context::withTimeout(Context::background(), 2s), kSecond, closed->port());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
}

// The real node client, started from the build's image by the probe session, measures SOCKS5
// nodes in the peer namespace over eth0: one answering, one 300 ms late, a silent and a refusing
// one; wg0 sees none of it.
TEST(NamespaceProbe, RealProberOverTheAdapter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  NodeScene scene({{SocksNodes::Kind::answering, 0ms},
                   {SocksNodes::Kind::late, 300ms},
                   {SocksNodes::Kind::silent, 0ms},
                   {SocksNodes::Kind::refusing, 0ms}});
  ASSERT_TRUE(scene.ok());
  if (!testing::childrenStartHere()) GTEST_SKIP() << kOwnProcess;
  auto& nodes = scene.nodes;
  auto& target = scene.target;
  auto n = currentDirectNetwork();
  ASSERT_TRUE(n.ok()) << n.error();
  TempDir dir;
  const std::string image = nodeImage();
  ASSERT_FALSE(image.empty());
  auto s = startURLProbeSession(Context::background(), dir.path("bin"), image);
  ASSERT_TRUE(s.ok()) << s.error();
  const long long wg0Before = testing::txAttempts("wg0");

  struct Case {
    const char* what;
    size_t node;
    int64_t atLeast;  // 0: a failure (0 or less) is wanted
  } cases[] = {
      {"answering", 0, 1},
      {"300 ms late", 1, 300},
      {"silent", 2, 0},
      {"refusing", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = (*s)->measureTarget(Context::withTimeout(Context::background(), 3s), *n,
                                 socksNode(c.what, nodes->port(c.node)), target->url());
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.atLeast > 0) EXPECT_GE(*r, c.atLeast);
    else EXPECT_LE(*r, 0);
  }
  (*s)->Close();
  EXPECT_EQ(nodes->accepted(), 3) << "every listening node was reached";
  EXPECT_EQ(testing::txAttempts("wg0"), wg0Before) << "wg0 saw a probe";
}

// A real scan (the monitor's own prober, the real adapter) stops when eth0 gets another address
// midway: figures of two networks are never mixed.
TEST(NamespaceProbe, AddressChangeStopsTheScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  std::vector<SocksNodes::Behaviour> behaviours(12, {SocksNodes::Kind::late, 100ms});
  NodeScene scene(behaviours);
  ASSERT_TRUE(scene.ok());
  if (!testing::childrenStartHere()) GTEST_SKIP() << kOwnProcess;
  auto& nodes = scene.nodes;
  auto& target = scene.target;
  TempDir dir;
  const char* oldBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string savedBus = oldBus ? oldBus : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path("no-bus")).c_str(), 1);
  ::setenv("VELMO_PROBE_URL", target->url().c_str(), 1);
  const std::string image = nodeImage();
  ASSERT_FALSE(image.empty());
  auto m = newLatencyMonitor(dir.path("free-latency.json"));
  m->binDir = dir.path("bin");
  m->probeImage = image;
  std::atomic<bool> moved{false};
  m->onChange = [&] {
    bool measured = false;
    {
      std::lock_guard l(m->mu);
      measured = !m->cache.Samples.empty();
    }
    if (measured && !moved.exchange(true)) testing::sh("ip addr add 192.0.2.3/24 dev eth0");
  };
  auto before = currentDirectNetwork();
  ASSERT_TRUE(before.ok()) << before.error();
  std::vector<FreeNode> list;
  for (size_t i = 0; i < behaviours.size(); ++i) list.push_back(socksNode("n" + std::to_string(i), nodes->port(i)));
  ASSERT_TRUE(m->begin(Clock::TimePoint{}, true));
  m->scan(Context::background(), *before, list);
  ::unsetenv("VELMO_PROBE_URL");
  if (oldBus) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus.c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  EXPECT_TRUE(moved.load());
  std::lock_guard l(m->mu);
  EXPECT_EQ(m->cache.Network, before->Key);
  EXPECT_GE(m->cache.Samples.size(), 1u);
  EXPECT_LE(m->cache.Samples.size(), 3u) << "each worker stops before its next node";
  for (const auto& [key, sample] : m->cache.Samples) EXPECT_GE(sample.Milliseconds, 100) << key;
  EXPECT_FALSE(m->checking);
}

// The catalogue from the real dev backend listening on the peer's address, fetched over eth0
// with the dialer while wg0 routes every address.
TEST(NamespaceCatalogue, OverTheAdapter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  testing::CabledNetwork net(true, {kFar});
  ASSERT_TRUE(net.ok());
  TempDir state;
  auto backend = net.peer.make<testing::DevBackend>(state.path("backend"), false, std::vector<std::string>{"--listen", kFar});
  ASSERT_TRUE(backend && backend->ok());
  // Control calls from the peer namespace: from here they would follow wg0's routes.
  auto inPeer = [&](const std::function<void()>& fn) { net.peer.thread(fn).join(); };
  inPeer([&] {
    backend->control("/control/catalogue",
                     Json::parse(R"({"free_nodes":[{"id":"a","name":"A","region":"US","out":{"type":"socks"}},
                                                    {"id":"b","enabled":false,"region":"US","out":{}},
                                                    {"id":"c","enabled":true,"region":"JP","out":null}]})"));
  });
  auto n = currentDirectNetwork();
  ASSERT_TRUE(n.ok()) << n.error();
  HttpClient client(backend->caFile());
  int dials = 0;
  auto dial = [&](const std::string& host, int port) {
    ++dials;
    return n->dialTCP(Context::withTimeout(Context::background(), 5s), host, port);
  };
  const std::string base = backend->apiBase() + "/";
  ASSERT_NE(base.find(kFar), std::string::npos) << base;
  const long long wg0Before = testing::txAttempts("wg0");
  auto nodes = fetchLatencyNodes(Context::withTimeout(Context::background(), 20s), client, base, dial);
  ASSERT_TRUE(nodes.ok()) << nodes.error();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].ID, "a");
  EXPECT_EQ((*nodes)[1].ID, "c");
  EXPECT_EQ(dials, 1);
  Json log;
  inPeer([&] { log = backend->requests(); });
  ASSERT_TRUE(log.is_array() && !log.empty());
  const Json& last = log.back();
  EXPECT_EQ(last.value("path", ""), "/api/v1/free/nodes");
  const std::string headers = last["headers"].dump();
  EXPECT_NE(headers.find(apiUserAgent()), std::string::npos) << headers;
  EXPECT_NE(headers.find("no-cache, no-store"), std::string::npos) << headers;

  struct {
    const char* what;
    Json force;
    std::string want;  // empty: one node that is never measured
  } cases[] = {
      {"503", Json::parse(R"({"path":"/api/v1/free/nodes","status":503})"), "node catalog unavailable"},
      {"null nodes", Json::parse(R"({"path":"/api/v1/free/nodes","json":{"nodes":null}})"), "invalid node catalog"},
      {"not JSON", Json::parse(R"({"path":"/api/v1/free/nodes","body":"<html>"})"), "invalid node catalog"},
      {"over 4 MiB", Json::parse(R"({"path":"/api/v1/free/nodes","oversize_bytes":5000000})"), "invalid node catalog"},
      {"out not an object", Json::parse(R"({"path":"/api/v1/free/nodes","json":{"nodes":[{"id":"x","out":7}]}})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inPeer([&] {
      backend->call("DELETE", "/control/status");
      backend->control("/control/status", c.force);
    });
    auto r = fetchLatencyNodes(Context::withTimeout(Context::background(), 20s), client, base, dial);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_FALSE(freeProbeKey((*r)[0]).ok()) << "such a node is never measured";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
    }
  }
  EXPECT_EQ(testing::txAttempts("wg0"), wg0Before) << "wg0 saw the download";
  // A dial failure is the request's error as it is.
  auto failing = fetchLatencyNodes(Context::withTimeout(Context::background(), 5s), client, base,
                                   [](const std::string&, int) -> Result<int> { return makeError("no address on the physical network"); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), "no address on the physical network");
}

}  // namespace
}  // namespace velmo
