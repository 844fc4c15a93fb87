// Connections through a trojan node (the trojan server itself) resume the node's TLS session: each
// connection after the first skips the certificate; a node that refuses resumption, or no longer
// knows the session, gets a full handshake with its certificate checked; and a session made
// without a check never stands for one.
#include "tls_session_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialer.h"
#include "egress.h"
#include "harness.h"
#include "in_process.h"
#include "http_fetch.h"

namespace velmo::node {
namespace {

using velmo::test::CheckServer;
using velmo::test::runUntil;
using velmo::TempDir;
using velmo::test::startTrojan;
using velmo::test::TrojanOptions;
using velmo::test::trustingContexts;

const std::string kPassword = "trojan secret";

Outbound trojanOut(int port, bool insecure = false) {
  Outbound o;
  o.type = OutboundType::Trojan;
  o.server = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(port);
  o.password = kPassword;
  o.serverName = "localhost";
  o.insecure = insecure;
  return o;
}

struct Fetched {
  int status = 0;  // 0: failed
  std::string error;
  bool resumed = false;  // the node's handshake
};

// Reads the status of the check server's /generate_204 over a stream `open` gives.
template <typename Open>
Fetched fetchOver(asio::io_context& io, const CheckServer& check, Open open) {
  Fetched f;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        DialResult r = co_await open();
        if (!r.ok()) {
          f.error = r.error;
        } else {
          if (auto tls = std::dynamic_pointer_cast<TlsStream>(r.stream)) f.resumed = tls->resumed();
          auto status = co_await fetchStatus(r.stream, *parseUrl(check.url()), trustingContexts());
          if (status) f.status = *status; else f.error = status.error();
          r.stream->close();
        }
        done = true;
      },
      asio::detached);
  EXPECT_TRUE(runUntil(io, [&] { return done; }));
  return f;
}

Fetched fetchVia(asio::io_context& io, const CheckServer& check, const Outbound& out, TlsSessionCache& cache) {
  return fetchOver(io, check, [&]() -> awaitable<DialResult> {
    DialEnv env;
    env.tls = &trustingContexts();
    env.sessions = &cache;
    co_return co_await dialVia(out, "127.0.0.1", static_cast<std::uint16_t>(check.port()), env);
  });
}

// A trojan server, the check server behind it, and the sessions kept for it.
class TrojanSessions : public ::testing::Test {
 protected:
  bool startServer(TrojanOptions options = {}) {
    trojan = startTrojan(dir, kPassword, options);
    return trojan.has_value();
  }
  Fetched fetch(const Outbound& out) { return fetchVia(io, check, out, cache); }
  // `n` requests in a row through `out`.
  std::vector<Fetched> fetchInTurn(int n, const Outbound& out) {
    std::vector<Fetched> all;
    for (int i = 0; i < n; ++i) all.push_back(fetch(out));
    return all;
  }
  std::shared_ptr<TlsSession> slot(bool verify) {
    return cache.slot("127.0.0.1", static_cast<std::uint16_t>(trojan->port), "localhost", verify);
  }

  TempDir dir;
  CheckServer check;
  TlsSessionCache cache;
  asio::io_context io;
  std::optional<velmo::test::Peer> trojan;
};

TEST_F(TrojanSessions, EachConnectionAfterTheFirstResumesTheNodesSession) {
  if (!startServer()) GTEST_SKIP() << "trojan not available";
  HelperConfig config;
  config.nodes.push_back(EgressNode{"tj", "trojan", trojanOut(trojan->port)});
  EgressTiming timing;
  timing.healthInterval = std::chrono::hours(1);
  Egress egress(io.get_executor(), config, trustingContexts(), *parseUrl(check.url()), timing);
  egress.start();
  ASSERT_TRUE(runUntil(io, [&] { return check.hits() >= 1; })) << "the node's check never arrived";
  auto viaEgress = [&] {
    return fetchOver(io, check, [&]() -> awaitable<DialResult> {
      co_return co_await egress.dial("127.0.0.1", static_cast<std::uint16_t>(check.port()), nullptr);
    });
  };
  Fetched first = viaEgress();
  EXPECT_EQ(first.status, 204) << first.error;
  for (int i = 0; i < 3; ++i) {
    Fetched next = viaEgress();
    EXPECT_EQ(next.status, 204) << next.error;
    EXPECT_TRUE(next.resumed) << "connection " << i + 2 << " made a full handshake";
  }
}

TEST_F(TrojanSessions, ANodeRefusingResumptionGetsFullHandshakes) {
  TrojanOptions refusing;
  refusing.resumable = false;
  if (!startServer(refusing)) GTEST_SKIP() << "trojan not available";
  for (const Fetched& f : fetchInTurn(3, trojanOut(trojan->port))) {
    EXPECT_EQ(f.status, 204) << f.error;
    EXPECT_FALSE(f.resumed);
  }
  EXPECT_EQ(check.hits(), 3);
}

TEST_F(TrojanSessions, ASessionTheServerNoLongerKnowsFallsBackToACheckedHandshake) {
  if (!startServer()) GTEST_SKIP() << "trojan not available";
  int port = trojan->port;
  for (const Fetched& f : fetchInTurn(2, trojanOut(port))) EXPECT_EQ(f.status, 204) << f.error;
  ASSERT_NE(slot(true)->get(), nullptr);

  // Another server on the same address, with a certificate nothing trusts: the session offered
  // is not its own, so it must show its certificate, which fails the check.
  trojan->process->kill();
  trojan->process->wait(std::chrono::seconds(10));
  TrojanOptions stranger;
  stranger.port = port;
  stranger.trusted = false;
  ASSERT_TRUE(startServer(stranger));
  Fetched f = fetch(trojanOut(port));
  EXPECT_EQ(f.status, 0) << "a certificate nothing trusts was accepted";
  EXPECT_NE(f.error.find("certificate"), std::string::npos) << f.error;
  EXPECT_EQ(slot(true)->get(), nullptr) << "the session the server refused is still offered";
  EXPECT_EQ(check.hits(), 2);
}

TEST_F(TrojanSessions, ASessionMadeWithoutACheckNeverStandsForOne) {
  TrojanOptions stranger;
  stranger.trusted = false;
  if (!startServer(stranger)) GTEST_SKIP() << "trojan not available";
  // The record that waives the check: carried, and resumed from its second connection on.
  auto waived = fetchInTurn(2, trojanOut(trojan->port, true));
  EXPECT_EQ(waived[0].status, 204) << waived[0].error;
  EXPECT_EQ(waived[1].status, 204) << waived[1].error;
  EXPECT_FALSE(waived[0].resumed);
  EXPECT_TRUE(waived[1].resumed);
  // A record for the same server that checks: its own slot, a full handshake, refused.
  Fetched checked = fetch(trojanOut(trojan->port));
  EXPECT_EQ(checked.status, 0) << "a certificate nothing trusts was accepted";
  EXPECT_NE(checked.error.find("certificate"), std::string::npos) << checked.error;

  // Even handed the unchecked connection's session, a checking connection does not offer it.
  auto unchecked = slot(false);
  ASSERT_NE(unchecked->get(), nullptr);
  Fetched handed = fetchOver(io, check, [&]() -> awaitable<DialResult> {
    DialEnv env;
    DialResult r;
    auto tcp = co_await connectTcp("127.0.0.1", static_cast<std::uint16_t>(trojan->port), env);
    if (!tcp) {
      r.error = tcp.error();
      co_return r;
    }
    auto tls = co_await TlsStream::connect(*tcp, trustingContexts(), "localhost", true, unchecked);
    if (tls) r.stream = *tls; else r.error = tls.error();
    co_return r;
  });
  EXPECT_EQ(handed.status, 0) << "a certificate nothing trusts was accepted";
  EXPECT_NE(handed.error.find("certificate"), std::string::npos) << handed.error;
  EXPECT_EQ(check.hits(), 2);
}

TEST(TlsSessionCache, OnePlacePerServerNameAndCheckBounded) {
  TlsSessionCache cache;
  auto a = cache.slot("127.0.0.1", 443, "a.example", true);
  EXPECT_EQ(cache.slot("127.0.0.1", 443, "a.example", true), a);
  EXPECT_NE(cache.slot("127.0.0.1", 443, "a.example", false), a);
  EXPECT_NE(cache.slot("127.0.0.1", 443, "b.example", true), a);
  EXPECT_NE(cache.slot("127.0.0.1", 444, "a.example", true), a);
  EXPECT_NE(cache.slot("127.0.0.2", 443, "a.example", true), a);
  // Asked for again, it stays while others come and go past the bound.
  for (std::size_t i = 0; i < 2 * TlsSessionCache::kSlots; ++i) {
    EXPECT_EQ(cache.slot("127.0.0.1", 443, "a.example", true), a);
    cache.slot("10.0.0." + std::to_string(i), 443, "", true);
  }
  auto first = cache.slot("10.0.0.0", 443, "", true);
  for (std::size_t i = 1; i <= TlsSessionCache::kSlots; ++i) cache.slot("10.0.1." + std::to_string(i), 443, "", true);
  EXPECT_NE(cache.slot("10.0.0.0", 443, "", true), first) << "the cache grew past its bound";
}

}  // namespace
}  // namespace velmo::node
