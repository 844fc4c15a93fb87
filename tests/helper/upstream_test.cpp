// The Psiphon configuration form with "UpstreamProxyUrl": traffic chained through microsocks
// (socks5) or tinyproxy (http), and "UpstreamProxyError" when the upstream fails us.
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"

namespace velmo::test {
namespace {

TEST(Upstream, ChainsThroughSocks5AndHttpProxiesWithCredentials) {
  TempDir dir;
  auto socks = startMicrosocks("u ser", "p@ss:word");
  auto http = startTinyproxy(dir, "bob", "pa55");
  if (!socks || !http) GTEST_SKIP() << "microsocks or tinyproxy not available";
  CheckServer check;
  DataServer data;
  std::string urls[] = {"socks5://u%20ser:p%40ss%3Aword@127.0.0.1:" + std::to_string(socks->port),
                        "http://bob:pa55@127.0.0.1:" + std::to_string(http->port)};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    NodeProcess node;
    ASSERT_TRUE(node.start({"-config", writeConfig(dir, psiphonConfig(url))}, {{"VELMO_CHECK_URL", check.url()}}));
    ASSERT_TRUE(node.waitNotice("Tunnels", 30s, [](const Json& d) { return d.value("count", 0) == 1; }))
        << node.stderrText();
    int fd = httpConnect(node.httpPort(), "127.0.0.1", data.port());
    ASSERT_GE(fd, 0);
    std::string err;
    EXPECT_TRUE(exchangeData(fd, 8 << 20, 8 << 20, &err)) << err;
    ::close(fd);
    EXPECT_TRUE(node.notices("UpstreamProxyError").empty());
  }
}

TEST(Upstream, RefusalOrUnreachableReportsUpstreamProxyError) {
  TempDir dir;
  auto socks = startMicrosocks("alice", "right");
  auto http = startTinyproxy(dir, "bob", "right");
  if (!socks || !http) GTEST_SKIP() << "microsocks or tinyproxy not available";
  CheckServer check;
  std::string urls[] = {"socks5://alice:wrong@127.0.0.1:" + std::to_string(socks->port),
                        "http://bob:wrong@127.0.0.1:" + std::to_string(http->port),
                        "http://127.0.0.1:" + std::to_string(freePort())};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    NodeProcess node;
    ASSERT_TRUE(node.start({"-config", writeConfig(dir, psiphonConfig(url))}, {{"VELMO_CHECK_URL", check.url()}}));
    EXPECT_TRUE(node.waitNotice("UpstreamProxyError", 30s)) << node.stderrText();
    EXPECT_TRUE(node.notices("Tunnels").empty());
    // The local proxies still answer, with a failure.
    int reply = -1;
    EXPECT_LT(socksConnect(node.socksPort(), "127.0.0.1", check.port(), &reply), 0);
  }
  EXPECT_EQ(check.hits(), 0);
}

}  // namespace
}  // namespace velmo::test
