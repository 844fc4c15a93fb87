// The node-client form, mode "free": traffic through shadowsocks, trojan, SOCKS5 and HTTP nodes
// run by their reference servers, and failover between nodes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "in_process.h"

namespace velmo::test {
namespace {

constexpr std::uint64_t kBig = 32ull << 20;

bool tunnelUp(NodeProcess& node, std::chrono::milliseconds timeout = 30s) {
  return node.waitNotice("Tunnels", timeout, [](const Json& d) { return d.value("count", 0) == 1; }).has_value();
}

bool startNode(NodeProcess& node, const TempDir& dir, const Json& config, const CheckServer& check,
               std::map<std::string, std::string> env = {}) {
  env["VELMO_CHECK_URL"] = check.url();
  return node.start({"-config", writeConfig(dir, config)}, env);
}

// A listening socket on 127.0.0.1 at a free port; -1 on failure.
int loopbackListener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

Json ssOut(int port, const std::string& method, const std::string& password) {
  return Json{{"type", "shadowsocks"}, {"server", "127.0.0.1"}, {"server_port", port}, {"method", method},
              {"password", password}};
}

// A record for the tests' trojan server, its certificate checked for "localhost".
Json trojanOut(int port) {
  return Json{{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", port},
              {"password", "trojan secret"}, {"tls", {{"enabled", true}, {"server_name", "localhost"}}}};
}

class Shadowsocks : public ::testing::TestWithParam<std::string> {};

TEST_P(Shadowsocks, CarriesLargeTransfersThroughSsServer) {
  auto ss = startSsServer(GetParam(), "correct horse");
  if (!ss) GTEST_SKIP() << "ss-server not available";
  TempDir dir;
  CheckServer check;
  DataServer data;
  NodeProcess node;
  ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("ss", ssOut(ss->port, GetParam(), "correct horse"))}), check));
  ASSERT_TRUE(tunnelUp(node)) << node.stderrText();
  int fd = socksConnect(node.socksPort(), "127.0.0.1", data.port());
  ASSERT_GE(fd, 0);
  std::string err;
  EXPECT_TRUE(exchangeData(fd, kBig, kBig, &err)) << err;
  ::close(fd);
  fd = httpConnect(node.httpPort(), "localhost", data.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(exchangeData(fd, 1 << 20, 3 << 20, &err)) << err;
  ::close(fd);
}

// The target address normally waits for the client's first bytes; a server that speaks first
// (SMTP, SSH) must still be reached when the client sends nothing.
TEST_P(Shadowsocks, ReachesAServerThatSpeaksFirst) {
  auto ss = startSsServer(GetParam(), "correct horse");
  if (!ss) GTEST_SKIP() << "ss-server not available";
  int lport = 0;
  int lfd = loopbackListener(lport);
  ASSERT_GE(lfd, 0);
  std::thread greeter([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    sendAll(c, "220 ready\r\n");
    ::close(c);
  });
  TempDir dir;
  CheckServer check;
  NodeProcess node;
  ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("ss", ssOut(ss->port, GetParam(), "correct horse"))}), check));
  ASSERT_TRUE(tunnelUp(node)) << node.stderrText();
  int fd = socksConnect(node.socksPort(), "127.0.0.1", lport);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(readAll(fd), "220 ready\r\n");
    ::close(fd);
  }
  ::shutdown(lfd, SHUT_RDWR);
  greeter.join();
  ::close(lfd);
}

TEST_P(Shadowsocks, WrongPasswordNeverReportsTunnel) {
  auto ss = startSsServer(GetParam(), "right");
  if (!ss) GTEST_SKIP() << "ss-server not available";
  TempDir dir;
  CheckServer check;
  NodeProcess node;
  ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("ss", ssOut(ss->port, GetParam(), "wrong"))}), check));
  auto err = node.waitNotice("Error", 40s);
  ASSERT_TRUE(err) << node.stderrText();
  EXPECT_NE(err->value("message", "").find("free node ss"), std::string::npos);
  EXPECT_FALSE(tunnelUp(node, 2s));
  EXPECT_EQ(check.hits(), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, Shadowsocks,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The tests' trojan server, with a check server and a data server behind it.
class Trojan : public ::testing::Test {
 protected:
  void SetUp() override {
    trojan = startTrojan(dir, "trojan secret");
    if (!trojan) GTEST_SKIP() << "trojan not available";
  }
  TempDir dir;
  std::optional<Peer> trojan;
  CheckServer check;
  DataServer data;
};

TEST_F(Trojan, CarriesTrafficWithVerifiedOrWaivedCertificates) {
  const auto& certs = testCerts();
  Json verified = trojanOut(trojan->port);
  Json waived = verified;
  waived["tls"]["insecure"] = true;
  struct Case {
    const char* name;
    Json out;
    std::map<std::string, std::string> env;
  } cases[] = {{"ca", verified, {{"VELMO_EXTRA_CA", certs.caCert}}}, {"insecure", waived, {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProcess node;
    ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("tj", c.out)}), check, c.env));
    ASSERT_TRUE(tunnelUp(node)) << node.stderrText();
    int fd = socksConnect(node.socksPort(), "127.0.0.1", data.port());
    ASSERT_GE(fd, 0);
    std::string err;
    EXPECT_TRUE(exchangeData(fd, kBig, kBig, &err)) << err;
    ::close(fd);
  }
}

TEST_F(Trojan, UntrustedCertificateOrWrongPasswordNeverReportsTunnel) {
  Json untrusted = {{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", trojan->port},
                    {"password", "trojan secret"}};
  Json wrongPassword = untrusted;
  wrongPassword["password"] = "guess";
  wrongPassword["insecure"] = true;
  for (const auto& out : {untrusted, wrongPassword}) {
    NodeProcess node;
    // No extra CA, whatever this process's environment holds: a test that trusts the test CA in
    // process sets it here for the rest of the run.
    ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("tj", out)}), check, {{"VELMO_EXTRA_CA", ""}}));
    ASSERT_TRUE(node.waitNotice("Error", 40s)) << node.stderrText();
    EXPECT_FALSE(tunnelUp(node, 1s));
  }
  EXPECT_EQ(check.hits(), 0);
}

// Connections after the first resume the node's TLS session; each one's bytes are counted
// exactly, the trojan request and TLS's own bytes not among them.
TEST_F(Trojan, CountsEachConnectionsBytesExactly) {
  NodeProcess node;
  ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("tj", trojanOut(trojan->port))}), check,
                        {{"VELMO_EXTRA_CA", testCerts().caCert}}));
  ASSERT_TRUE(tunnelUp(node)) << node.stderrText();
  std::uint64_t sent = 0, received = 0;
  for (auto [up, down] : {std::pair{1u << 20, 2u << 20}, {3u << 10, 5u << 10}, {7u, 11u}, {13u << 10, 0u}}) {
    int fd = socksConnect(node.socksPort(), "127.0.0.1", data.port());
    ASSERT_GE(fd, 0);
    std::string err;
    ASSERT_TRUE(exchangeData(fd, up, down, &err)) << err;
    ::close(fd);
    // The data server's protocol: a 16-byte head up, the SHA-256 of the up bytes down.
    sent += 16 + up;
    received += down + 32;
  }
  auto [s, r] = bytesTransferredReaching(node, sent, received);
  EXPECT_EQ(s, sent);
  EXPECT_EQ(r, received);
}

TEST(ProxyNodes, MicrosocksAndTinyproxyAsOutbounds) {
  TempDir dir;
  auto socks = startMicrosocks("alice", "s3cret");
  auto http = startTinyproxy(dir, "bob", "pa55");
  if (!socks || !http) GTEST_SKIP() << "microsocks or tinyproxy not available";
  CheckServer check;
  DataServer data;
  Json outs[] = {
      {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", socks->port}, {"username", "alice"}, {"password", "s3cret"}},
      {{"type", "http"}, {"server", "127.0.0.1"}, {"server_port", http->port}, {"username", "bob"}, {"password", "pa55"}},
  };
  for (const auto& out : outs) {
    SCOPED_TRACE(out.dump());
    NodeProcess node;
    ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("p", out)}), check));
    ASSERT_TRUE(tunnelUp(node)) << node.stderrText();
    int fd = socksConnect(node.socksPort(), "127.0.0.1", data.port());
    ASSERT_GE(fd, 0);
    std::string err;
    EXPECT_TRUE(exchangeData(fd, 8 << 20, 8 << 20, &err)) << err;
    ::close(fd);
  }
}

TEST(Failover, MovesToTheNextNodeWhenTheFirstDies) {
  auto first = startSsServer("aes-256-gcm", "pw");
  auto second = startMicrosocks();
  if (!first || !second) GTEST_SKIP() << "ss-server or microsocks not available";
  TempDir dir;
  CheckServer check;
  DataServer data;
  NodeProcess node;
  Json second_out = {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", second->port}};
  ASSERT_TRUE(startNode(node, dir,
                        freeConfig({freeNode("a", ssOut(first->port, "aes-256-gcm", "pw")), freeNode("b", second_out)}),
                        check));
  ASSERT_TRUE(tunnelUp(node)) << node.stderrText();
  first->process->kill();
  first->process->wait(10s);
  // The next connection finds node a gone and is carried by node b at once; the helper then
  // reports the loss and takes node b for good.
  int fd = socksConnect(node.socksPort(), "127.0.0.1", data.port());
  ASSERT_GE(fd, 0) << node.stderrText();
  std::string err;
  EXPECT_TRUE(exchangeData(fd, 1 << 20, 1 << 20, &err)) << err;
  ::close(fd);
  ASSERT_TRUE(node.waitNotice("Tunnels", 30s, [](const Json& d) { return d.value("count", -1) == 0; }))
      << node.stderrText();
  auto ups = [&] {
    int n = 0;
    for (const auto& t : node.notices("Tunnels")) n += t.value("count", 0) == 1;
    return n;
  };
  for (int i = 0; i < 300 && ups() < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ups(), 2) << node.stderrText();
  fd = socksConnect(node.socksPort(), "127.0.0.1", data.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(exchangeData(fd, 1 << 20, 1 << 20, &err)) << err;
  ::close(fd);
}

// Takes the next connection within `timeout` and reads `n` bytes from it; -1 when either fails.
int acceptAndRead(int listener, std::size_t n, std::string& got, int timeoutMs = 10000) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return -1;
  int c = ::accept(listener, nullptr, nullptr);
  if (c < 0) return -1;
  timeval tv{timeoutMs / 1000, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  got.assign(n, '\0');
  if (n > 0 && ::recv(c, got.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) {
    ::close(c);
    return -1;
  }
  return c;
}

// The node's server is known before the SOCKS request is: its connection opens while the client
// is still sending the request, and the request then goes through that same connection.
TEST(EarlyConnect, NodeConnectionOpensBeforeTheRequestAndCarriesIt) {
  int nodePort = 0;
  int node = loopbackListener(nodePort);
  ASSERT_GE(node, 0);
  TempDir dir;
  CheckServer check;
  NodeProcess helper;
  Json out = {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", nodePort}};
  ASSERT_TRUE(startNode(helper, dir, freeConfig({freeNode("s", out)}), check));

  // The connectivity check comes first, before any client; it is left waiting.
  std::string greeting;
  int checkConn = acceptAndRead(node, 3, greeting);
  ASSERT_GE(checkConn, 0);

  int client = tcpConnect(helper.socksPort());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sendAll(client, std::string("\x05\x01\x00", 3)));
  char method[2] = {};
  ASSERT_EQ(::recv(client, method, 2, MSG_WAITALL), 2);
  std::string none;
  int early = acceptAndRead(node, 0, none);
  ASSERT_GE(early, 0) << "no connection to the node before the request";

  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10);
  ASSERT_TRUE(sendAll(client, request));
  greeting.assign(3, '\0');
  ASSERT_EQ(::recv(early, greeting.data(), 3, MSG_WAITALL), 3);
  EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3));
  for (int fd : {client, early, checkConn, node}) ::close(fd);
}

TEST(UnsupportedNodes, AreSkippedWithAnError) {
  TempDir dir;
  CheckServer check;
  NodeProcess node;
  Json vmess = {{"type", "vmess"}, {"server", "127.0.0.1"}, {"server_port", 1}};
  ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("v", vmess), freeNode("d", Json{{"type", "direct"}})}), check));
  auto err = node.waitNotice("Error", 20s);
  ASSERT_TRUE(err);
  EXPECT_NE(err->value("message", "").find("vmess"), std::string::npos);
  EXPECT_TRUE(tunnelUp(node)) << node.stderrText();
}

}  // namespace
}  // namespace velmo::test
