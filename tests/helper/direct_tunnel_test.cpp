// The Psiphon configuration form without an upstream: local HTTP and SOCKS5 proxies whose
// traffic leaves directly, with the notices the program follows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "in_process.h"

namespace velmo::test {
namespace {

constexpr std::uint64_t kBig = 32ull << 20;

class DirectTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.ok());
    std::string cfg = writeConfig(dir, psiphonConfig());
    ASSERT_TRUE(node.start({"-config", cfg, "-dataRootDirectory", dir.root(), "-serverList", dir.path("list"),
                            "-handshakeTimeout", "2"},
                           {{"VELMO_CHECK_URL", check.url()}}));
    httpPort = node.httpPort();
    socksPort = node.socksPort();
    ASSERT_GT(httpPort, 0);
    ASSERT_GT(socksPort, 0);
    ASSERT_TRUE(node.waitNotice("Tunnels", 30s, [](const Json& d) { return d.value("count", 0) == 1; }))
        << node.stderrText();
  }

  TempDir dir;
  CheckServer check;
  DataServer data;
  NodeProcess node;
  int httpPort = 0;
  int socksPort = 0;
};

TEST_F(DirectTunnel, ReportsTunnelOnlyAfterTheCheckPassed) {
  EXPECT_GE(check.hits(), 1);
  auto first = node.notices("Tunnels");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().value("count", -1), 1);
}

TEST_F(DirectTunnel, SocksCarriesLargeTransfersIntactBothWays) {
  int fd = socksConnect(socksPort, "127.0.0.1", data.port());
  ASSERT_GE(fd, 0);
  std::string err;
  EXPECT_TRUE(exchangeData(fd, kBig, kBig, &err)) << err;
  ::close(fd);
}

TEST_F(DirectTunnel, SocksAcceptsDomainAndIPv6Targets) {
  int fd = socksConnect(socksPort, "localhost", data.port());
  ASSERT_GE(fd, 0);
  std::string err;
  EXPECT_TRUE(exchangeData(fd, 1 << 20, 1 << 20, &err)) << err;
  ::close(fd);

  DataServer v6(true);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback";
  fd = socksConnect(socksPort, "::1", v6.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(exchangeData(fd, 1 << 20, 1 << 20, &err)) << err;
  ::close(fd);
}

TEST_F(DirectTunnel, SocksRefusalsCarryReplyCodes) {
  int reply = -1;
  EXPECT_LT(socksConnect(socksPort, "127.0.0.1", freePort(), &reply), 0);
  EXPECT_EQ(reply, 5);  // connection refused

  int fd = tcpConnect(socksPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, std::string("\x05\x01\x02", 3)));  // only user/password offered
  EXPECT_EQ(readAll(fd, 5s), std::string("\x05\xff", 2));
  ::close(fd);

  fd = tcpConnect(socksPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13)));  // BIND
  std::string got = readAll(fd, 5s);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[3], 7);  // command not supported
  ::close(fd);
}

TEST_F(DirectTunnel, HttpConnectCarriesLargeTransfers) {
  int status = 0;
  int fd = httpConnect(httpPort, "127.0.0.1", data.port(), &status);
  ASSERT_GE(fd, 0) << status;
  std::string err;
  EXPECT_TRUE(exchangeData(fd, kBig, kBig, &err)) << err;
  ::close(fd);
  EXPECT_LT(httpConnect(httpPort, "127.0.0.1", freePort(), &status), 0);
  EXPECT_EQ(status, 502);
}

TEST_F(DirectTunnel, BytesTransferredCountsTheTraffic) {
  int fd = socksConnect(socksPort, "127.0.0.1", data.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(exchangeData(fd, 3 << 20, 5 << 20));
  ::close(fd);
  auto [sent, received] = bytesTransferredReaching(node, 3u << 20, 5u << 20);
  for (const auto& n : node.notices("BytesTransferred")) EXPECT_GT(n.value("sent", 0ull) + n.value("received", 0ull), 0u);
  EXPECT_GE(sent, 3u << 20);
  EXPECT_GE(received, 5u << 20);
  EXPECT_LT(sent, (3u << 20) + 4096);
  EXPECT_LT(received, (5u << 20) + 4096);
}

// The reporter sleeps while no bytes move; every later connection, one that stays open and quiet
// for a while before it carries bytes, and bytes moving while another connection has stayed open
// and quiet all along (the program's keep-alive), are still counted exactly.
TEST_F(DirectTunnel, BytesTransferredAfterQuietSpells) {
  std::uint64_t sent = 0, received = 0;
  struct Round {
    const char* name;
    std::chrono::milliseconds quietBefore;  // open, before any byte moves
    std::uint64_t up, down;
    bool besideQuietOne = false;  // another connection opened before the quiet spell, kept open
  };
  int keptOpen = -1;
  for (const Round& round : {Round{"first", 0ms, 1u << 20, 2u << 20}, Round{"after all closed", 0ms, 3u << 10, 5u << 10},
                             Round{"open and quiet first", 2500ms, 7u << 10, 11u << 10},
                             Round{"beside a quiet open one", 0ms, 13u << 10, 17u << 10, true}}) {
    if (round.besideQuietOne) {
      keptOpen = socksConnect(socksPort, "127.0.0.1", data.port());
      ASSERT_GE(keptOpen, 0);
    }
    // Past the reporter's next second: with nothing moving it has gone to sleep.
    std::this_thread::sleep_for(1500ms);
    int fd = socksConnect(socksPort, "127.0.0.1", data.port());
    ASSERT_GE(fd, 0) << round.name;
    std::this_thread::sleep_for(round.quietBefore);
    ASSERT_TRUE(exchangeData(fd, round.up, round.down)) << round.name;
    ::close(fd);
    sent += round.up;
    received += round.down;
    auto [s, r] = bytesTransferredReaching(node, sent, received);
    // The SOCKS handshake adds a few bytes per connection.
    EXPECT_GE(s, sent) << round.name;
    EXPECT_GE(r, received) << round.name;
    EXPECT_LT(s, sent + 4096) << round.name;
    EXPECT_LT(r, received + 4096) << round.name;
  }
  ::close(keptOpen);
}

TEST_F(DirectTunnel, ForwardsAbsoluteFormRequestsWithKeepAlive) {
  EchoServer echo;
  int fd = tcpConnect(httpPort);
  ASSERT_GE(fd, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(echo.port());
  // Hop-by-hop fields and those named by Connection must not reach the origin.
  ASSERT_TRUE(sendAll(fd, "GET " + base + "/echo HTTP/1.1\r\nHost: ignored\r\nConnection: keep-alive, X-Hop\r\n"
                          "X-Hop: 1\r\nProxy-Authorization: Basic eDp5\r\nX-Keep: yes\r\n\r\n"));
  std::string r1 = readHttpResponse(fd);
  ASSERT_NE(r1.find("200 OK"), std::string::npos) << r1;
  EXPECT_NE(r1.find("X-Keep: yes"), std::string::npos);
  EXPECT_NE(r1.find("Host: 127.0.0.1:" + std::to_string(echo.port())), std::string::npos) << r1;
  EXPECT_EQ(r1.find("X-Hop"), std::string::npos);
  EXPECT_EQ(r1.find("Proxy-Authorization"), std::string::npos);

  // A chunked upload on the same connection, then a chunked download.
  ASSERT_TRUE(sendAll(fd, "POST " + base + "/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  std::string r2 = readHttpResponse(fd);
  EXPECT_NE(r2.find("hello world"), std::string::npos) << r2;

  ASSERT_TRUE(sendAll(fd, "GET " + base + "/chunked?n=1000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string r3 = readHttpResponse(fd);
  std::size_t count = 0;
  for (std::size_t p = 0; (p = r3.find("0123456789", p)) != std::string::npos; p += 10) ++count;
  EXPECT_EQ(count, 1000u);

  ASSERT_TRUE(sendAll(fd, "GET " + base + "/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string r4 = readHttpResponse(fd);
  EXPECT_NE(r4.find("200 OK"), std::string::npos);
  EXPECT_TRUE(closedByPeer(fd, 10s));
  ::close(fd);
}

// The listeners hand a connection over once its first bytes arrive; one whose client waits a
// while before speaking is still served, and one that never speaks is still closed.
TEST_F(DirectTunnel, SlowAndSilentClientsAreHandledAsBefore) {
  int slowSocks = tcpConnect(socksPort);
  int slowHttp = tcpConnect(httpPort);
  int silentSocks = tcpConnect(socksPort);
  int silentHttp = tcpConnect(httpPort);
  ASSERT_GE(slowSocks, 0);
  ASSERT_GE(slowHttp, 0);
  ASSERT_GE(silentSocks, 0);
  ASSERT_GE(silentHttp, 0);
  std::this_thread::sleep_for(1500ms);  // past the listeners' one-second deferral

  ASSERT_TRUE(sendAll(slowSocks, std::string("\x05\x01\x00", 3)));
  char method[2] = {};
  ASSERT_EQ(::recv(slowSocks, method, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(method, 2), std::string("\x05\x00", 2));
  ASSERT_TRUE(sendAll(slowHttp, "CONNECT 127.0.0.1:" + std::to_string(data.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(readHttpResponse(slowHttp).find(" 200 "), std::string::npos);

  EXPECT_TRUE(closedByPeer(silentSocks, 20s));
  EXPECT_TRUE(closedByPeer(silentHttp, 20s));
  for (int fd : {slowSocks, slowHttp, silentSocks, silentHttp}) ::close(fd);
}

TEST_F(DirectTunnel, BadClientsAreClosedWithoutHurtingOthers) {
  // A long transfer runs while the bad clients come and go.
  int good = socksConnect(socksPort, "127.0.0.1", data.port());
  ASSERT_GE(good, 0);
  std::string err;
  bool goodOk = false;
  std::thread transfer([&] { goodOk = exchangeData(good, 8 << 20, 8 << 20, &err); });

  int big = tcpConnect(httpPort);
  ASSERT_GE(big, 0);
  sendAll(big, "GET http://127.0.0.1/ HTTP/1.1\r\nX-Big: " + std::string(40 * 1024, 'a'));
  std::string r = readAll(big, 10s);
  EXPECT_NE(r.find("431"), std::string::npos) << r.substr(0, 100);
  ::close(big);

  int bad = tcpConnect(httpPort);
  ASSERT_GE(bad, 0);
  sendAll(bad, "NOT A REQUEST\r\n\r\n");
  EXPECT_NE(readAll(bad, 10s).find("400"), std::string::npos);
  ::close(bad);

  int origin = tcpConnect(httpPort);
  sendAll(origin, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // not a proxy request
  EXPECT_NE(readAll(origin, 10s).find("400"), std::string::npos);
  ::close(origin);

  // Half a head, then silence: closed after the handshake time (2 s here).
  int idle = tcpConnect(httpPort);
  sendAll(idle, "GET http://127.0.0.1/ HTTP/1.1\r\n");
  EXPECT_TRUE(closedByPeer(idle, 20s));
  ::close(idle);
  int idleSocks = tcpConnect(socksPort);
  sendAll(idleSocks, std::string("\x05", 1));
  EXPECT_TRUE(closedByPeer(idleSocks, 20s));
  ::close(idleSocks);
  int junk = tcpConnect(socksPort);
  sendAll(junk, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(closedByPeer(junk, 10s));
  ::close(junk);

  transfer.join();
  EXPECT_TRUE(goodOk) << err;
  ::close(good);
}

}  // namespace
}  // namespace velmo::test
