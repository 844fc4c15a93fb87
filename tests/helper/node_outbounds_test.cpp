// The node-client form, mode "free": traffic through shadowsocks, trojan, SOCKS5 and HTTP nodes
// run by their reference servers, and failover between nodes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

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

Json ssOut(int port, const std::string& method, const std::string& password) {
  return Json{{"type", "shadowsocks"}, {"server", "127.0.0.1"}, {"server_port", port}, {"method", method},
              {"password", password}};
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
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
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
  int fd = socksConnect(node.socksPort(), "127.0.0.1", ntohs(a.sin_port));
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

TEST(Trojan, CarriesTrafficWithVerifiedOrWaivedCertificates) {
  TempDir dir;
  auto trojan = startTrojan(dir, "trojan secret");
  if (!trojan) GTEST_SKIP() << "trojan not available";
  CheckServer check;
  DataServer data;
  const auto& certs = testCerts();
  Json verified = {{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", trojan->port},
                   {"password", "trojan secret"}, {"tls", {{"enabled", true}, {"server_name", "localhost"}}}};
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

TEST(Trojan, UntrustedCertificateOrWrongPasswordNeverReportsTunnel) {
  TempDir dir;
  auto trojan = startTrojan(dir, "trojan secret");
  if (!trojan) GTEST_SKIP() << "trojan not available";
  CheckServer check;
  Json untrusted = {{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", trojan->port},
                    {"password", "trojan secret"}};
  Json wrongPassword = untrusted;
  wrongPassword["password"] = "guess";
  wrongPassword["insecure"] = true;
  for (const auto& out : {untrusted, wrongPassword}) {
    NodeProcess node;
    ASSERT_TRUE(startNode(node, dir, freeConfig({freeNode("tj", out)}), check));
    ASSERT_TRUE(node.waitNotice("Error", 40s)) << node.stderrText();
    EXPECT_FALSE(tunnelUp(node, 1s));
  }
  EXPECT_EQ(check.hits(), 0);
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
